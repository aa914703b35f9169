#include "server/devops/application/machine_file_app.hpp"

#include <libssh/sftp.h>

#include "base/biz/assert.hpp"
#include "base/biz/biz_error.hpp"
#include "server/devops/application/file_path.hpp"
#include "server/devops/application/file_upload.hpp"
#include "server/devops/application/machine_app.hpp"
#include "server/devops/domain/repository/machine.hpp"
#include "server/devops/domain/repository/machine_file.hpp"
#include "base/biz/must_write.hpp"
#include "server/devops/infrastructure/machine/machine.hpp"

namespace application {

std::shared_ptr<IMachineFile> MachineFile;

namespace {

const std::string kRefused = "无权访问该目录或文件";

/// The path the machine makes of path: symbolic links followed as far as the
/// path exists, the missing rest appended. A segment that exists but does not
/// resolve (a link whose target lies below a missing directory) could lead
/// anywhere: refused. A path the machine does not let its user look at
/// raises the SFTP error, as opening it would.
std::string resolved(machine::SftpCli& sftp, std::string path) {
  std::string rest;
  for (;;) {
    try {
      const auto real = sftp.RealPath(path);
      if (rest.empty()) return real;
      return real == "/" ? "/" + rest : real + "/" + rest;
    } catch (const machine::SftpError& e) {
      if (e.Code() != SSH_FX_NO_SUCH_FILE) throw;
      if (path == "/" || path == ".") biz::RaiseBizErr(kRefused);
    }
    try {
      sftp.Lstat(path);
      biz::RaiseBizErr(kRefused);
    } catch (const machine::SftpError& e) {
      if (e.Code() != SSH_FX_NO_SUCH_FILE) throw;
    }
    const auto slash = path.find_last_of('/');
    const auto name = slash == std::string::npos ? path : path.substr(slash + 1);
    rest = rest.empty() ? name : name + "/" + rest;
    path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
}

/// Runs fn; an SSH or SFTP failure raises msg filled with its text.
template <class F>
auto sftpCall(const std::string& msg, F fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const machine::SshError&) {
    biz::ErrIsNilAppendErr(std::current_exception(), msg);
    throw;
  }
}

/// The name an upload is stored under: the last path segment of the name the
/// client gave; empty when that is no file name (empty, "." or "..").
std::string uploadName(const std::string& filename) {
  const auto slash = filename.find_last_of('/');
  auto name = slash == std::string::npos ? filename : filename.substr(slash + 1);
  if (name == "." || name == "..") name.clear();
  return name;
}

/// What the path rule leaves to work on.
struct PathMid {
  std::string Path;       // the path to work on
  std::uint64_t MachineId = 0;
  std::string EntryPath;  // the entry's path, reduced
};

class machineFileApp final : public IMachineFile {
 public:
  machineFileApp(std::shared_ptr<repository::MachineFile> fileRepo, std::shared_ptr<repository::Machine> machineRepo,
                 std::shared_ptr<IMachine> machineApp)
      : machineFileRepo(std::move(fileRepo)), machineRepo(std::move(machineRepo)), machineApp(std::move(machineApp)) {}

  model::PageResult GetPageList(const entity::MachineFile& condition, const model::PageParam& pageParam,
                                std::vector<vo::MachineFileVO>& toEntity, const model::OrderBy& orderBy) override {
    return machineFileRepo->GetPageList(condition, pageParam, toEntity, orderBy);
  }

  void GetMachineFile(entity::MachineFile& condition, const model::Columns& cols) override {
    machineFileRepo->GetMachineFile(condition, cols);
  }

  std::optional<entity::MachineFile> GetById(std::uint64_t id, const model::Columns& cols) override {
    return machineFileRepo->GetById(id, cols);
  }

  void Save(entity::MachineFile& entity) override {
    biz::IsTrue(machineRepo->GetById(entity.MachineId, {"name"}).has_value(), "该机器不存在");
    MustWrite("保存机器文件配置失败", [&] {
      if (entity.Id != 0) {
        machineFileRepo->UpdateById(entity);
      } else {
        machineFileRepo->Create(entity);
      }
    });
  }

  void Delete(std::uint64_t id) override { machineFileRepo->Delete(id); }

  std::vector<machine::FileInfo> ReadDir(std::uint64_t fid, const std::string& path) override {
    const auto mid = checkAndReturnPathMid(fid, path);
    const auto sftp = getSftpCli(mid.MachineId);
    return sftpCall("读取目录失败: %s", [&] {
      stayInside(*sftp, mid.EntryPath, mid.Path);
      return sftp->ReadDir(DirPath(mid.Path));
    });
  }

  std::unique_ptr<machine::SftpReader> ReadFile(std::uint64_t fileId, const std::string& path) override {
    const auto mid = checkAndReturnPathMid(fileId, path);
    const auto sftp = getSftpCli(mid.MachineId);
    return sftpCall("打开文件失败：%s", [&] {
      stayInside(*sftp, mid.EntryPath, mid.Path);
      try {
        return sftp->OpenReader(mid.Path);
      } catch (const machine::SftpError& e) {
        biz::IsTrue(e.Operation() != machine::SftpError::Op::IsDirectory, "该文件为目录");
        throw;
      }
    });
  }

  void WriteFileContent(std::uint64_t fileId, const std::string& path, std::string_view content) override {
    const auto mid = checkAndReturnPathMid(fileId, path);
    const auto sftp = getSftpCli(mid.MachineId);
    const auto writer = sftpCall("打开文件失败: %s", [&] {
      // An empty path is not the entry's path here: it names no file, and
      // the open below fails.
      if (!path.empty()) stayInside(*sftp, mid.EntryPath, mid.Path);
      try {
        return sftp->OpenWriter(path.empty() ? path : mid.Path);
      } catch (const machine::SftpError& e) {
        if (e.Operation() == machine::SftpError::Op::IsDirectory) biz::ErrIsNilAppendErr(e.what(), "该路径不是文件");
        throw;
      }
    });
    try {
      writer->Write(content);
      writer->Close();
    } catch (const std::exception& e) {
      biz::ErrIsNilAppendErr(*e.what() ? e.what() : "failure", "写入文件失败: %s");
    }
  }

  void UploadFile(std::uint64_t fileId, const std::string& path, const std::string& filename,
                  const std::string& localFile, const std::stop_token& stop) override {
    const auto mid = checkAndReturnPathMid(fileId, path);
    const auto name = uploadName(filename);
    if (name.empty()) biz::ErrIsNilAppendErr("not a file name: \"" + filename + "\"", "创建文件失败: %s");
    const auto sftp = getSftpCli(mid.MachineId);
    const auto target = DirPath(mid.Path) + name;
    sftpCall("创建文件失败: %s", [&] { stayInside(*sftp, mid.EntryPath, target); });
    PutFile(*sftp, target, localFile, stop);
  }

  void RemoveFile(std::uint64_t fileId, const std::string& path) override {
    const auto mid = checkAndReturnPathMid(fileId, path);
    const auto sftp = getSftpCli(mid.MachineId);
    // The entry itself, not what a symbolic link points to: a link is
    // removed as a file, whatever it points to.
    const auto info = sftpCall("打开文件失败: %s", [&] {
      stayInside(*sftp, mid.EntryPath, mid.Path);
      return sftp->Lstat(mid.Path);
    });
    sftpCall("删除文件失败: %s", [&] {
      if (info.Type == machine::FileType::Directory) {
        sftp->RemoveDir(mid.Path);
      } else {
        sftp->Remove(mid.Path);
      }
    });
  }

 private:
  /// The path rule: the entry must exist and the reduced path lie at or below
  /// the entry's path; an empty path is the entry's own path.
  PathMid checkAndReturnPathMid(std::uint64_t fid, const std::string& inputPath) {
    biz::IsTrue(fid != 0, "文件id不能为空");
    const auto entry = machineFileRepo->GetById(fid, {});
    biz::IsTrue(entry.has_value(), "文件不存在");
    PathMid mid{entry->Path, entry->MachineId, CleanPath(entry->Path)};
    if (inputPath.empty()) {
      mid.Path = mid.EntryPath;
      return mid;
    }
    mid.Path = CleanPath(inputPath);
    biz::IsTrue(PathWithin(mid.EntryPath, mid.Path), kRefused);
    return mid;
  }

  /// The lexical rule cannot see symbolic links: the path as the machine
  /// resolves it must stay inside the entry as the machine resolves it.
  static void stayInside(machine::SftpCli& sftp, const std::string& entryPath, const std::string& path) {
    if (entryPath == "/") return;
    biz::IsTrue(PathWithin(resolved(sftp, entryPath), resolved(sftp, path)), kRefused);
  }

  std::shared_ptr<machine::SftpCli> getSftpCli(std::uint64_t machineId) {
    return machineApp->GetCli(machineId)->GetSftpCli();
  }

  std::shared_ptr<repository::MachineFile> machineFileRepo;
  std::shared_ptr<repository::Machine> machineRepo;
  std::shared_ptr<IMachine> machineApp;
};

}  // namespace

std::shared_ptr<IMachineFile> NewMachineFileApp(std::shared_ptr<repository::MachineFile> machineFileRepo,
                                                std::shared_ptr<repository::Machine> machineRepo,
                                                std::shared_ptr<IMachine> machineApp) {
  return std::make_shared<machineFileApp>(std::move(machineFileRepo), std::move(machineRepo), std::move(machineApp));
}

}  // namespace application
