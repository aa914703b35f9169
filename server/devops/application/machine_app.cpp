#include "server/devops/application/machine_app.hpp"

#include "base/biz/assert.hpp"
#include "base/biz/must_write.hpp"
#include "base/global/global.hpp"
#include "base/logger/logger.hpp"
#include "base/utils/secret_box.hpp"
#include "server/devops/application/machine_password.hpp"
#include "server/devops/application/must_connect.hpp"
#include "server/devops/domain/repository/machine.hpp"
#include "server/devops/infrastructure/machine/cli_cache.hpp"
#include "server/devops/infrastructure/machine/host_key.hpp"
#include "server/devops/infrastructure/machine/machine.hpp"

namespace application {

std::shared_ptr<IMachine> Machine;

namespace {

/// The machine's settings with its secrets opened.
machine::ConnInfo connInfoOf(const entity::Machine& m) {
  return machine::ConnInfo{m.Id,
                           m.Name,
                           m.Ip,
                           m.Port,
                           m.Username,
                           OpenMachinePassword(m.Password),
                           OpenMachinePassword(m.PrivateKey),
                           OpenMachinePassword(m.Passphrase)};
}

/// Where the machine is, without its secrets (enough to look at its host key).
machine::ConnInfo addressOf(const entity::Machine& m) {
  machine::ConnInfo info;
  info.Id = m.Id;
  info.Name = m.Name;
  info.Ip = m.Ip;
  info.Port = m.Port;
  info.Username = m.Username;
  return info;
}

/// A secret as stored: sealed, or empty for none.
std::string sealed(const std::string& plain) { return plain.empty() ? std::string() : SealMachinePassword(plain); }

/// The row as an update leaves it: the stored values under the non-empty
/// fields of the change.
entity::Machine updated(entity::Machine stored, const entity::Machine& change) {
  if (!change.Name.empty()) stored.Name = change.Name;
  if (!change.Ip.empty()) stored.Ip = change.Ip;
  if (!change.Username.empty()) stored.Username = change.Username;
  if (change.Port != 0) stored.Port = change.Port;
  if (!change.Tag.empty()) stored.Tag = change.Tag;
  return stored;
}

/// Whether both log in to the same account: address, port and user name.
bool sameLogin(const entity::Machine& a, const entity::Machine& b) {
  return a.Ip == b.Ip && a.Port == b.Port && a.Username == b.Username;
}

class machineApp final : public IMachine {
 public:
  explicit machineApp(std::shared_ptr<repository::Machine> repo) : machineRepo(std::move(repo)) {}

  model::PageJson GetMachineList(const entity::Machine& condition, const model::PageParam& pageParam,
                                   const model::OrderBy& orderBy) override {
    return machineRepo->GetMachineList(condition, pageParam, orderBy);
  }

  void GetMachine(entity::Machine& condition, const model::Columns& cols) override {
    machineRepo->GetMachine(condition, cols);
  }

  std::optional<entity::Machine> GetById(std::uint64_t id, const model::Columns& cols) override {
    return machineRepo->GetById(id, cols);
  }

  void Save(entity::Machine& m, bool removeKey) override {
    std::optional<entity::Machine> stored;
    if (m.Id != 0) {
      stored = machineRepo->GetById(m.Id, {});
      biz::IsTrue(stored.has_value(), "机器不存在");
    }
    const entity::Machine target = stored ? updated(*stored, m) : m;
    biz::IsTrue(target.Port >= 1 && target.Port <= 65535, "端口错误");
    // The secrets to log in with: the ones typed, else the stored ones,
    // which go only to the address, port and user they were stored for. A
    // changed login needs a secret typed anew; stored ones not typed again
    // are dropped then.
    const bool typed = !m.Password.empty() || !m.PrivateKey.empty();
    const bool keepStored = stored && sameLogin(target, *stored);
    if (stored && !keepStored) biz::IsTrue(typed, "修改地址、端口或用户名时需要重新输入密码");
    machine::ConnInfo login;
    MustConnect("该机器无法连接", [&] {
      const machine::ConnInfo kept = keepStored ? connInfoOf(*stored) : machine::ConnInfo{};
      login = connInfoOf(target);
      login.Password = !m.Password.empty() ? m.Password : kept.Password;
      login.PrivateKey = !m.PrivateKey.empty() ? m.PrivateKey : removeKey ? "" : kept.PrivateKey;
      login.Passphrase = !m.PrivateKey.empty() ? m.Passphrase : login.PrivateKey.empty() ? "" : kept.Passphrase;
      machine::TestConn(login, machine::KnownHostsFile());
    });
    MustWrite("保存机器信息失败", [&] {
      // A secret reused as stored keeps its sealed text; one typed, or kept
      // from a plain row of an earlier version, is sealed now.
      const auto storedForm = [](const std::string& plain, bool typedNow, const std::string& storedValue) {
        if (plain.empty()) return std::string();
        return !typedNow && utils::IsEncrypted(storedValue) ? storedValue : sealed(plain);
      };
      const bool newKey = !m.PrivateKey.empty();
      m.Password = storedForm(login.Password, !m.Password.empty(), stored ? stored->Password : "");
      m.PrivateKey = storedForm(login.PrivateKey, newKey, stored ? stored->PrivateKey : "");
      m.Passphrase = storedForm(login.Passphrase, newKey, stored ? stored->Passphrase : "");
      if (stored) {
        machineRepo->UpdateById(m);
        machineRepo->SetSecrets(m);
      } else {
        machineRepo->Create(m);
      }
    });
    // The current client holds the old address and login: the next request
    // dials with the saved ones. What runs on the old connection goes on.
    if (stored) machine::RenewCli(m.Id);
  }

  std::shared_ptr<machine::Cli> GetCli(std::uint64_t id) override {
    std::shared_ptr<machine::Cli> cli;
    MustConnect("获取客户端错误", [&] { cli = Connect(id); });
    return cli;
  }

  std::shared_ptr<machine::SftpCli> GetBulkSftp(std::uint64_t id) override {
    return machine::GetBulkSftp(id, GetCli(id), loader());
  }

  std::shared_ptr<machine::Cli> Connect(std::uint64_t id) override { return machine::GetCli(id, loader()); }

  machine::Top Top(std::uint64_t id) override { return GetCli(id)->GetTop(); }

  machine::HostKeyState HostKey(std::uint64_t id) override {
    const auto m = machineRepo->GetById(id, {"id", "name", "ip", "port", "username"});
    biz::IsTrue(m.has_value(), "机器不存在");
    machine::HostKeyState state;
    MustConnect("获取主机密钥失败", [&] { state = machine::InspectHostKey(addressOf(*m), machine::KnownHostsFile()); });
    return state;
  }

  void AcceptHostKey(std::uint64_t id, const std::string& confirmed) override {
    const auto m = machineRepo->GetById(id, {"id", "name", "ip", "port", "username"});
    biz::IsTrue(m.has_value(), "机器不存在");
    MustConnect("接受主机密钥失败", [&] {
      try {
        machine::AcceptHostKey(addressOf(*m), machine::KnownHostsFile(), confirmed);
      } catch (const machine::HostKeyChanged& e) {
        global::Log->Warn(e.what());
        biz::RaiseBizErr("主机密钥与确认的不一致，请重新查看");
      }
    });
    // The next request dials and meets the accepted key.
    machine::RenewCli(id);
  }

  void Delete(std::uint64_t id) override {
    std::optional<entity::Machine> stored;
    MustWrite("删除机器失败", [&] { stored = machineRepo->GetById(id, {"Id"}); });
    biz::IsTrue(stored.has_value(), "机器不存在");
    MustWrite("删除机器失败", [&] { machineRepo->Delete(id); });
    // After the row is gone: a Cli being dialled meanwhile from the old row
    // is not taken. Everything open on the machine's Clis ends.
    machine::EndClis(id);
  }

 private:
  /// The connection settings of a stored machine, for the client cache.
  machine::MachineLoader loader() {
    return [this](std::uint64_t machineId) -> std::optional<machine::ConnInfo> {
      const auto m = GetById(machineId, {});
      if (!m) return std::nullopt;
      return connInfoOf(*m);
    };
  }

  std::shared_ptr<repository::Machine> machineRepo;
};

}  // namespace

std::shared_ptr<IMachine> NewMachineApp(std::shared_ptr<repository::Machine> machineRepo) {
  return std::make_shared<machineApp>(std::move(machineRepo));
}

}  // namespace application
