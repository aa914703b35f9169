#include "server/devops/application/machine_app.hpp"

#include "base/biz/assert.hpp"
#include "base/biz/must_write.hpp"
#include "base/utils/secret_box.hpp"
#include "server/devops/application/machine_password.hpp"
#include "server/devops/domain/repository/machine.hpp"
#include "server/devops/infrastructure/machine/cli_cache.hpp"

namespace application {

std::shared_ptr<IMachine> Machine;

namespace {

machine::ConnInfo connInfoOf(const entity::Machine& m, std::string password) {
  return machine::ConnInfo{m.Id, m.Name, m.Ip, m.Port, m.Username, std::move(password)};
}

/// The row as an update leaves it: the stored values under the non-empty
/// fields of the change.
entity::Machine updated(entity::Machine stored, const entity::Machine& change) {
  if (!change.Name.empty()) stored.Name = change.Name;
  if (!change.Ip.empty()) stored.Ip = change.Ip;
  if (!change.Username.empty()) stored.Username = change.Username;
  if (change.Port != 0) stored.Port = change.Port;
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

  void Save(entity::Machine& m) override {
    std::optional<entity::Machine> stored;
    if (m.Id != 0) {
      stored = machineRepo->GetById(m.Id, {});
      biz::IsTrue(stored.has_value(), "机器不存在");
    }
    const entity::Machine target = stored ? updated(*stored, m) : m;
    biz::IsTrue(target.Port >= 1 && target.Port <= 65535, "端口错误");
    // The password to log in with: the one typed, else the stored one, which
    // goes only to the address, port and user it was stored for.
    std::string password = m.Password;
    if (stored && password.empty()) {
      biz::IsTrue(sameLogin(target, *stored), "修改地址、端口或用户名时需要重新输入密码");
    }
    MustWrite("该机器无法连接", [&] {
      if (stored && password.empty()) password = OpenMachinePassword(stored->Password);
      machine::TestConn(connInfoOf(target, password), machine::KnownHostsFile());
    });
    MustWrite("保存机器信息失败", [&] {
      if (!m.Password.empty() || (stored && !utils::IsEncrypted(stored->Password) && !password.empty())) {
        m.Password = SealMachinePassword(password);
      }
      if (stored) {
        machineRepo->UpdateById(m);
      } else {
        machineRepo->Create(m);
      }
    });
    // The cached client holds the old address and login: the next request
    // dials with the saved ones. Open terminals go on on the old connection.
    if (stored) machine::DropCli(m.Id, machine::OpenTerminals::Keep);
  }

  std::shared_ptr<machine::Cli> GetCli(std::uint64_t id) override {
    std::shared_ptr<machine::Cli> cli;
    MustWrite("获取客户端错误", [&] { cli = Connect(id); });
    return cli;
  }

  std::shared_ptr<machine::Cli> Connect(std::uint64_t id) override {
    return machine::GetCli(id, [this](std::uint64_t machineId) -> std::optional<machine::ConnInfo> {
      const auto m = GetById(machineId, {});
      if (!m) return std::nullopt;
      return connInfoOf(*m, OpenMachinePassword(m->Password));
    });
  }

  void Delete(std::uint64_t id) override {
    std::optional<entity::Machine> stored;
    MustWrite("删除机器失败", [&] { stored = machineRepo->GetById(id, {"Id"}); });
    biz::IsTrue(stored.has_value(), "机器不存在");
    MustWrite("删除机器失败", [&] { machineRepo->Delete(id); });
    // After the row is gone: a Cli being dialled meanwhile from the old row
    // is closed as its dial completes. Open terminals on it end.
    machine::DropCli(id, machine::OpenTerminals::End);
  }

 private:
  std::shared_ptr<repository::Machine> machineRepo;
};

}  // namespace

std::shared_ptr<IMachine> NewMachineApp(std::shared_ptr<repository::Machine> machineRepo) {
  return std::make_shared<machineApp>(std::move(machineRepo));
}

}  // namespace application
