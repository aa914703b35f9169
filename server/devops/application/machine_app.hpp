#pragma once
// Registered machines and the way to their SSH client.
#include "base/model/operations.hpp"
#include "base/model/result.hpp"
#include "server/devops/apis/vo/machine.hpp"
#include "server/devops/domain/entity/machine.hpp"
#include "server/devops/infrastructure/machine/host_key.hpp"
#include "server/devops/infrastructure/machine/sftp_cli.hpp"
#include "server/devops/infrastructure/machine/status.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace machine { class Cli; }
namespace repository { class Machine; }

namespace application {

class IMachine {
 public:
  virtual ~IMachine() = default;

  virtual model::PageJson GetMachineList(const entity::Machine& condition, const model::PageParam& pageParam,
                                           const model::OrderBy& orderBy) = 0;
  /// See repository::Machine::GetMachine.
  virtual void GetMachine(entity::Machine& condition, const model::Columns& cols) = 0;
  /// The stored machine (password as stored), or nothing.
  virtual std::optional<entity::Machine> GetById(std::uint64_t id, const model::Columns& cols) = 0;
  /// Saves a machine whose Password, PrivateKey and Passphrase are plain as
  /// typed. An update (Id set) keeps the stored value of every empty field,
  /// the secrets included, except: with removeKey the stored key goes, and an
  /// update that changes address, port or user name must carry a password or
  /// a key ("修改地址、端口或用户名时需要重新输入密码") and drops the stored
  /// secrets it does not carry anew. First the connection is tested with the
  /// values the row will hold; when that fails nothing is stored and the
  /// business error "该机器无法连接" is raised, with the cause
  /// (machine::DialCause). The secrets are stored sealed (a plain password
  /// from an earlier version is sealed now as well). Raises "机器不存在" for
  /// an update of a machine that is not there and "保存机器信息失败" when the
  /// write fails; causes are logged, secrets never. A saved update renews the
  /// machine's client (machine::RenewCli), so that the next request uses the
  /// new settings; what runs on the old one goes on.
  virtual void Save(entity::Machine& machine, bool removeKey = false) = 0;
  /// A lease of the machine's shared SSH client (machine::GetCli), to be held
  /// for as long as it is used; raises the business
  /// error "获取客户端错误" when none can be had (the cause is logged, and
  /// answered as the error's cause when the dial failed).
  virtual std::shared_ptr<machine::Cli> GetCli(std::uint64_t id) = 0;
  /// The SFTP client for one download, upload or archive of the machine
  /// (machine::GetBulkSftp on a lease from GetCli, whose errors it raises):
  /// transfers at once may go on extra connections to the machine.
  virtual std::shared_ptr<machine::SftpCli> GetBulkSftp(std::uint64_t id) = 0;
  /// The same client as GetCli, but a failure throws its cause as it is
  /// (std::runtime_error "机器不存在", the SshError of the dial).
  virtual std::shared_ptr<machine::Cli> Connect(std::uint64_t id) = 0;
  /// The machine's current top reading (connecting as GetCli does).
  virtual machine::Top Top(std::uint64_t id) = 0;
  /// Removes the machine with its file entries and scripts, then closes every
  /// SSH client of it (machine::EndClis: open terminals, runs and transfers
  /// on them end). Nothing on the machine
  /// itself changes. Raises "机器不存在" and "删除机器失败".
  virtual void Delete(std::uint64_t id) = 0;
  /// The fingerprints of the key recorded for the machine and of the key it
  /// presents now (machine::InspectHostKey). Raises "机器不存在" and
  /// "获取主机密钥失败" (with the dial's cause).
  virtual machine::HostKeyState HostKey(std::uint64_t id) = 0;
  /// Records the key the machine presents now in place of the old one, when
  /// its fingerprint is confirmed; drops the cached client. Raises
  /// "机器不存在", "主机密钥与确认的不一致，请重新查看" and "接受主机密钥失败".
  virtual void AcceptHostKey(std::uint64_t id, const std::string& confirmed) = 0;
};

std::shared_ptr<IMachine> NewMachineApp(std::shared_ptr<repository::Machine> machineRepo);

/// The process-wide machine service, created at start-up.
extern std::shared_ptr<IMachine> Machine;

}  // namespace application
