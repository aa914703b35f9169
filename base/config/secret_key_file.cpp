/*
 * Fills an unset server key from a key file, making the file first when nothing is at that path.
 * Creation and reading are separate steps: whichever process creates the file, the key in use is
 * the one read back from it, so processes sharing the path get the same key. Exceptions from
 * either step become one log line in UseSecretKeyFile and do not reach its caller.
 */
#include "base/config/secret_key_file.hpp"

#include "base/config/config.hpp"
#include "base/global/global.hpp"
#include "base/logger/logger.hpp"
#include "base/utils/secret_box.hpp"
#include "base/utils/str_utils.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace config {

namespace {

// Reads errno, so callers must restore the failing call's value first when close or unlink ran in
// between, as createKey does.
std::runtime_error sysError(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Writes a new key into a private temporary file and links it in place, so
// the key file is either absent or complete, and a file made meanwhile by
// another process is kept. Returns false when the file existed.
bool createKey(const std::string& path) {
  std::string tmp = path + ".XXXXXX";
  const int fd = mkstemp(tmp.data());  // mode 0600
  if (fd < 0) throw sysError("cannot create", tmp);
  const std::string key = utils::NewKeyHex() + "\n";
  const bool written = write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && fsync(fd) == 0;
  const int writeErrno = errno;
  close(fd);
  if (!written) {
    unlink(tmp.c_str());
    errno = writeErrno;
    throw sysError("cannot write", tmp);
  }
  // link fails with EEXIST where rename would replace the file, so a key that may already be
  // sealing secrets is not overwritten.
  const bool linked = link(tmp.c_str(), path.c_str()) == 0;
  const int linkErrno = errno;
  unlink(tmp.c_str());
  if (linked) return true;
  errno = linkErrno;
  if (linkErrno == EEXIST) return false;
  throw sysError("cannot create", path);
}

}  // namespace

std::string ReadSecretKeyFile(const std::string& path) {
  if (!std::filesystem::is_regular_file(path)) throw std::runtime_error(path + " is not a regular file");
  std::ifstream in(path);
  if (!in) throw sysError("cannot read", path);
  std::ostringstream text;
  text << in.rdbuf();
  auto key = utils::StrTrim(text.str(), " \t\r\n");
  if (key.empty()) throw std::runtime_error(path + " is empty");
  return key;
}

void UseSecretKeyFile(Server& server, const CmdConfigParam& startConfigParam) {
  if (!server.SecretKey.empty()) return;
  const std::string path = startConfigParam.BesideConfigFile("secret_key");
  try {
    // When createKey returns false another process made the file in between: no warning is logged
    // and that process's key is read below.
    if (access(path.c_str(), F_OK) != 0 && createKey(path)) {
      global::Log->Warn("server.secret-key 未配置, 已生成密钥文件 " + path +
                        " (权限 0600): 机器密码用它加密保存, 请妥善保管并备份, 丢失后已保存的机器密码无法解密");
    }
    server.SecretKey = ReadSecretKeyFile(path);
    server.SecretKeyFile = path;
  } catch (const std::exception& e) {
    global::Log->Error(std::string("server.secret-key 未配置, 密钥文件不可用: ") + e.what());
  }
}

}  // namespace config
