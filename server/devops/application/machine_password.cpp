/*
 * Seals and opens the SSH login secrets of machines with the one key held in the global
 * configuration, and checks at start-up that this key still opens what the database holds. Sealing
 * and opening fetch the key at each call, so global::Config must be loaded before either is used.
 * The start-up check also needs the database and the logger, and turns a key problem into a
 * refused start instead of a failure at the first connection.
 */
#include "server/devops/application/machine_password.hpp"

#include <stdexcept>
#include <vector>

#include "base/config/config.hpp"
#include "base/global/global.hpp"
#include "base/logger/logger.hpp"
#include "base/model/operations.hpp"
#include "base/starter/refused_start.hpp"
#include "base/utils/secret_box.hpp"
#include "server/devops/domain/entity/machine.hpp"

namespace application {

namespace {

const std::string& secretKey() { return global::Config->Server->SecretKey; }

// How messages name the key: the setting, or the key file used in its place.
std::string keyName() {
  const auto& file = global::Config->Server->SecretKeyFile;
  return file.empty() ? "server.secret-key" : "密钥文件 " + file;
}

// A refusal of a key that does not open what was sealed, and what to do.
starter::RefusedStart refused(const std::string& why) {
  return starter::RefusedStart(why +
                               ": restore the secret key the machine passwords were sealed with (a rotation that "
                               "stopped half-way: run korvane-setup --rotate-secret-key again), or empty the sealed "
                               "passwords and save the machines again (README, \"Machines\")");
}

}  // namespace

// An empty key is refused before Encrypt is reached, so a password is never handed back unsealed
// for storing.
std::string SealMachinePassword(std::string_view plain) {
  if (secretKey().empty()) throw utils::SecretError("server.secret-key is not set: SSH passwords cannot be sealed");
  return utils::Encrypt(secretKey(), plain);
}

std::string OpenMachinePassword(std::string_view stored) {
  // Plain text is returned before the key is looked at, so rows holding a plain password still log
  // in when no key is configured.
  if (!utils::IsEncrypted(stored)) return std::string(stored);
  if (secretKey().empty()) throw utils::SecretError("server.secret-key is not set: the SSH password cannot be opened");
  return utils::Decrypt(secretKey(), stored);
}

void CheckMachinePasswordKey() {
  const std::string& key = secretKey();
  if (!key.empty()) {
    try {
      // A trial run whose result is dropped: only the throw on a malformed key matters. It comes
      // before the query, so a bad key stops the start even when no row is sealed yet.
      utils::Encrypt(key, "");
    } catch (const utils::SecretError& e) {
      throw refused(keyName() + " 无效 (" + e.what() + "), 拒绝启动");
    }
  }
  const std::string& table = model::TableName<entity::Machine>();
  std::vector<entity::Machine> sealed;
  // Only the sealed row with the lowest id is fetched, which keeps the check to one decryption
  // however many machines there are.
  model::GetListBySql2Model("SELECT `id`, `password` FROM `" + table +
                                "` WHERE `password` LIKE 'enc:%' ORDER BY `id` LIMIT 1",
                            sealed);
  if (sealed.empty() || !utils::IsEncrypted(sealed.front().Password)) {
    if (key.empty()) global::Log->Warn("server.secret-key 未配置, 也没有可用的密钥文件: 机器无法保存 (密码须加密保存)");
    return;
  }
  const std::string row = table + " id " + std::to_string(sealed.front().Id);
  if (key.empty()) {
    throw refused("server.secret-key 未配置, 也没有可用的密钥文件, 但 " + row + " 等机器的密码已加密保存, 无法连接这些机器, 拒绝启动");
  }
  try {
    // The opened text is discarded. AES-GCM authenticates what it decrypts, so a different key
    // throws here rather than yielding garbage, and the refusal names the table and row id but not
    // the password.
    utils::Decrypt(key, sealed.front().Password);
  } catch (const utils::SecretError&) {
    throw refused(keyName() + " 打不开已加密保存的机器密码 (" + row + "), 密钥与保存时的不同, 拒绝启动");
  }
}

}  // namespace application
