#pragma once
// The key that seals stored secrets when server.secret-key is not set: the
// file "secret_key" beside the configuration file, made once with a fresh
// random key.
#include <string>

namespace config {

struct CmdConfigParam;
struct Server;

/// Leaves an explicit server.secret-key as it is. Otherwise reads the key
/// file (creating it, mode 0600, when there is none; its creation is logged
/// as a warning, since losing it loses the sealed passwords) and sets
/// SecretKey and SecretKeyFile. A file that can be neither read nor created
/// is logged as an error and SecretKey stays empty.
void UseSecretKeyFile(Server& server, const CmdConfigParam& startConfigParam);

/// The key in the file at path, without surrounding blanks; throws
/// std::runtime_error when it is not a regular file, cannot be read or is empty.
std::string ReadSecretKeyFile(const std::string& path);

}  // namespace config
