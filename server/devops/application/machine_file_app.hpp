#pragma once
// The file entries of machines and the SFTP operations at or below them.
#include "base/model/operations.hpp"
#include "base/model/result.hpp"
#include "server/devops/apis/vo/machine_file.hpp"
#include "server/devops/domain/entity/machine_file.hpp"
#include "server/devops/infrastructure/machine/sftp_cli.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace repository {
class Machine;
class MachineFile;
}  // namespace repository

namespace application {

class IMachine;
class RemoteUpload;

/// One entry of a listing, with what a symbolic link points to.
struct ListedFile {
  machine::FileInfo Info;                 // the entry itself (a link as a link)
  std::string Link;                       // a link's target as it holds it; empty for other entries
  std::optional<machine::FileType> LinkTo;  // the type of what a link leads to; nothing when dangling
};

/// A directory to walk on a machine.
struct TreeAt {
  std::shared_ptr<machine::SftpCli> Sftp;  // holds a lease of the machine's connection
  std::string Path;  // as the entry's rule reduced it
};

/// Every file operation names an entry by its id and a path that must lie at
/// or below the entry's path, both as written (lexically reduced) and as the
/// machine resolves it (symbolic links followed): "无权访问该目录或文件"
/// otherwise. An id of 0 raises "文件id不能为空", a missing entry "文件不存在".
class IMachineFile {
 public:
  virtual ~IMachineFile() = default;

  virtual model::PageResult GetPageList(const entity::MachineFile& condition, const model::PageParam& pageParam,
                                        std::vector<vo::MachineFileVO>& toEntity, const model::OrderBy& orderBy) = 0;
  virtual void GetMachineFile(entity::MachineFile& condition, const model::Columns& cols) = 0;
  virtual std::optional<entity::MachineFile> GetById(std::uint64_t id, const model::Columns& cols) = 0;
  /// Inserts the entry, or updates its non-empty fields when it has an id.
  /// Raises "该机器不存在" when its machine is not registered.
  virtual void Save(entity::MachineFile& entity) = 0;
  /// Deletes the entry record; nothing on the machine changes.
  virtual void Delete(std::uint64_t id) = 0;

  /// The entries of the directory in the server's order, without "." and "..".
  /// Links are listed, not followed (what they lead to is only looked at).
  virtual std::vector<ListedFile> ReadDir(std::uint64_t fid, const std::string& path) = 0;
  /// The file opened for reading (an empty path: the entry's own path); the
  /// caller takes its bytes. The reader holds a lease of the machine's
  /// connection while it is held. Raises "打开文件失败：%s" and "该文件为目录".
  virtual std::shared_ptr<machine::SftpReader> ReadFile(std::uint64_t fileId, const std::string& path) = 0;
  /// Creates or empties the file at path and writes content. An empty path
  /// names no file. With original, the file must still hold exactly those
  /// bytes (what the editor opened), else nothing is written and
  /// "文件已被修改，请重新打开后再编辑" is raised. Raises "打开文件失败: %s",
  /// "该路径不是文件" and "写入文件失败: %s".
  virtual void WriteFileContent(std::uint64_t fileId, const std::string& path, std::string_view content,
                                const std::optional<std::string>& original) = 0;
  /// After the path rule and the checks of the target: the file filename
  /// (its last segment) in the directory path, on its way (RemoteUpload: the
  /// bytes under a temporary name until it is finished). Raises
  /// "创建文件失败: %s".
  virtual std::unique_ptr<RemoteUpload> OpenUpload(std::uint64_t fileId, const std::string& path,
                                                   const std::string& filename) = 0;
  /// Writes the local file localFile as filename (its last segment) into the
  /// directory path, replacing a file of that name whole once every byte is
  /// there (OpenUpload, PutFile); a stop requested on stop cuts the transfer.
  /// Raises "创建文件失败: %s" and "写入文件失败: %s".
  virtual void UploadFile(std::uint64_t fileId, const std::string& path, const std::string& filename,
                          const std::string& localFile, const std::stop_token& stop) = 0;
  /// Removes a file, a symbolic link (not what it points to), or an empty
  /// directory. Raises "打开文件失败: %s" and "删除文件失败: %s".
  virtual void RemoveFile(std::uint64_t fileId, const std::string& path) = 0;
  /// Creates the directory path (mode 0755). Raises "创建文件夹失败: %s".
  virtual void MakeDir(std::uint64_t fileId, const std::string& path) = 0;
  /// Renames or moves from to to, both within the entry; never replaces
  /// what is at to. The entry's own path is not moved. Raises "重命名失败: %s".
  virtual void Rename(std::uint64_t fileId, const std::string& from, const std::string& to) = 0;
  /// Sets the permission bits of path (a symbolic link is refused: the
  /// server would change what it points to). Raises "修改权限失败: %s".
  virtual void ChangeMode(std::uint64_t fileId, const std::string& path, std::uint32_t mode) = 0;
  /// The number of entries below the directory path, at every depth
  /// (symbolic links counted, not followed). Raises "读取目录失败: %s".
  virtual std::uint64_t CountTree(std::uint64_t fileId, const std::string& path) = 0;
  /// The directory path, checked as every path is and required to be a
  /// directory itself (not a link to one), with the SFTP client to walk it
  /// by. Raises "读取目录失败: %s" and "该路径不是目录".
  virtual TreeAt OpenTree(std::uint64_t fileId, const std::string& path) = 0;
  /// Removes the directory path with everything below it, links removed as
  /// links, provided it still holds the count of entries the operator
  /// confirmed ("目录内容已变化，请重新确认删除" otherwise). The entry's own
  /// path is not removed. Raises "删除文件失败: %s".
  virtual void RemoveTree(std::uint64_t fileId, const std::string& path, std::uint64_t confirmedCount) = 0;
};

std::shared_ptr<IMachineFile> NewMachineFileApp(std::shared_ptr<repository::MachineFile> machineFileRepo,
                                                std::shared_ptr<repository::Machine> machineRepo,
                                                std::shared_ptr<IMachine> machineApp);

/// The process-wide machine file service, created at start-up.
extern std::shared_ptr<IMachineFile> MachineFile;

}  // namespace application
