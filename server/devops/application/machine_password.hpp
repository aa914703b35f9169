#pragma once
// SSH passwords, private keys and passphrases at rest: sealed with AES-256-GCM under server.secret-key (or
// the key file used when it is not set).
//
// A stored password is a sealed text (utils::Encrypt, a fresh nonce each
// time) or, in rows written by earlier versions, the plain password; both
// log in, and a plain one is sealed on the machine's next save. Passwords
// are opened only to connect and never logged.
#include <string>
#include <string_view>

namespace application {

/// The stored form of a typed password. Throws utils::SecretError when
/// server.secret-key is missing or malformed.
std::string SealMachinePassword(std::string_view plain);
/// The password to log in with: a sealed text opened, a plain one as it is.
/// Throws utils::SecretError when a sealed text does not open.
std::string OpenMachinePassword(std::string_view stored);
/// Start-up check, once the console's database is open: throws
/// std::runtime_error when server.secret-key is malformed, or when it is
/// missing or does not open the sealed passwords of t_machine. Without a key
/// and without sealed rows it only warns: machines cannot be saved then.
void CheckMachinePasswordKey();

}  // namespace application
