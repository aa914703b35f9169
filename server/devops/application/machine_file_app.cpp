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
#include "server/devops/infrastructure/machine/cli_cache.hpp"
#include "server/devops/infrastructure/machine/machine.hpp"

namespace application {

std::shared_ptr<IMachineFile> MachineFile;

namespace {

const std::string kRefused = "无权访问该目录或文件";
const std::string kChangedMeanwhile = "文件已被修改，请重新打开后再编辑";

// The most entries a tree count or removal walks.
constexpr std::uint64_t kMaxTreeEntries = 100000;

/// The path the machine makes of path: symbolic links followed as far as the
/// path exists, the missing rest appended. A segment that exists but does not
/// resolve (a link whose target lies below a missing directory) could lead
/// anywhere: refused. A path the machine does not let its user look at
/// raises the SFTP error, as opening it would.
std::string resolved(machine::SftpCli& sftp, std::string path) {
  std::string rest;
  for (;;) {
    try {
      auto real = sftp.RealPath(path);
      if (rest.empty()) return real;
      if (real != "/") real += '/';
      return real += rest;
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
    if (rest.empty()) {
      rest = name;
    } else {
      rest.insert(0, name + '/');
    }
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
  machineFileApp(std::shared_ptr<repository::MachineFile> fileRepo, std::shared_ptr<repository::Machine> machines,
                 std::shared_ptr<IMachine> clients)
      : machineFileRepo(std::move(fileRepo)), machineRepo(std::move(machines)), machineApp(std::move(clients)) {}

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

  std::vector<ListedFile> ReadDir(std::uint64_t fid, const std::string& path) override {
    const auto mid = checkAndReturnPathMid(fid, path);
    const auto sftp = getSftpCli(mid.MachineId);
    return sftpCall("读取目录失败: %s", [&] {
      stayInside(*sftp, mid.EntryPath, mid.Path);
      const auto dir = DirPath(mid.Path);
      std::vector<ListedFile> out;
      for (auto& info : sftp->ReadDir(dir)) {
        ListedFile f{std::move(info), {}, std::nullopt};
        if (f.Info.Type == machine::FileType::Symlink) {
          // Only looked at: the attributes of the target, never its content.
          try {
            f.Link = sftp->ReadLink(dir + f.Info.Name);
            f.LinkTo = sftp->Stat(dir + f.Info.Name).Type;
          } catch (const machine::SftpError&) {
          }
        }
        out.push_back(std::move(f));
      }
      return out;
    });
  }

  std::shared_ptr<machine::SftpReader> ReadFile(std::uint64_t fileId, const std::string& path) override {
    const auto mid = checkAndReturnPathMid(fileId, path);
    const auto sftp = machineApp->GetBulkSftp(mid.MachineId);
    return sftpCall("打开文件失败：%s", [&] {
      stayInside(*sftp, mid.EntryPath, mid.Path);
      try {
        return machine::WithLease(sftp, sftp->OpenReader(mid.Path));
      } catch (const machine::SftpError& e) {
        biz::IsTrue(e.Operation() != machine::SftpError::Op::IsDirectory, "该文件为目录");
        throw;
      }
    });
  }

  void WriteFileContent(std::uint64_t fileId, const std::string& path, std::string_view content,
                        const std::optional<std::string>& original) override {
    const auto mid = checkAndReturnPathMid(fileId, path);
    const auto sftp = getSftpCli(mid.MachineId);
    const auto writer = sftpCall("打开文件失败: %s", [&] {
      // An empty path is not the entry's path here: it names no file, and
      // the open below fails.
      if (!path.empty()) stayInside(*sftp, mid.EntryPath, mid.Path);
      if (original) biz::IsTrue(stillHolds(*sftp, mid.Path, *original), kChangedMeanwhile);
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

  std::unique_ptr<RemoteUpload> OpenUpload(std::uint64_t fileId, const std::string& path,
                                           const std::string& filename) override {
    const auto mid = checkAndReturnPathMid(fileId, path);
    const auto name = uploadName(filename);
    if (name.empty()) biz::ErrIsNilAppendErr("not a file name: \"" + filename + "\"", "创建文件失败: %s");
    auto sftp = machineApp->GetBulkSftp(mid.MachineId);
    const auto target = DirPath(mid.Path) + name;
    sftpCall("创建文件失败: %s", [&] { stayInside(*sftp, mid.EntryPath, target); });
    return std::make_unique<RemoteUpload>(std::move(sftp), target);
  }

  void UploadFile(std::uint64_t fileId, const std::string& path, const std::string& filename,
                  const std::string& localFile, const std::stop_token& stop) override {
    PutFile(*OpenUpload(fileId, path, filename), localFile, stop);
  }

  void MakeDir(std::uint64_t fileId, const std::string& path) override {
    const auto mid = checkAndReturnPathMid(fileId, path);
    const auto sftp = getSftpCli(mid.MachineId);
    sftpCall("创建文件夹失败: %s", [&] {
      stayInside(*sftp, mid.EntryPath, mid.Path);
      sftp->Mkdir(mid.Path);
    });
  }

  void Rename(std::uint64_t fileId, const std::string& from, const std::string& to) override {
    const auto src = checkAndReturnPathMid(fileId, from);
    const auto dst = checkAndReturnPathMid(fileId, to);
    biz::IsTrue(src.Path != src.EntryPath && dst.Path != dst.EntryPath, "不能移动文件配置的根目录");
    const auto sftp = getSftpCli(src.MachineId);
    sftpCall("重命名失败: %s", [&] {
      stayInsideParent(*sftp, src.EntryPath, src.Path);
      stayInside(*sftp, dst.EntryPath, dst.Path);
      // Never over an existing entry: the rename would replace a file.
      bool exists = true;
      try {
        sftp->Lstat(dst.Path);
      } catch (const machine::SftpError& e) {
        if (e.Code() != SSH_FX_NO_SUCH_FILE) throw;
        exists = false;
      }
      if (exists) biz::ErrIsNilAppendErr(dst.Path + ": already exists", "重命名失败: %s");
      sftp->Rename(src.Path, dst.Path);
    });
  }

  void ChangeMode(std::uint64_t fileId, const std::string& path, std::uint32_t mode) override {
    const auto mid = checkAndReturnPathMid(fileId, path);
    const auto sftp = getSftpCli(mid.MachineId);
    sftpCall("修改权限失败: %s", [&] {
      stayInside(*sftp, mid.EntryPath, mid.Path);
      biz::IsTrue(sftp->Lstat(mid.Path).Type != machine::FileType::Symlink, "符号链接不能修改权限");
      sftp->Chmod(mid.Path, mode);
    });
  }

  std::uint64_t CountTree(std::uint64_t fileId, const std::string& path) override {
    const auto mid = checkAndReturnPathMid(fileId, path);
    const auto sftp = getSftpCli(mid.MachineId);
    return sftpCall("读取目录失败: %s", [&] {
      stayInside(*sftp, mid.EntryPath, mid.Path);
      requireDirectory(*sftp, mid.Path);
      std::uint64_t n = 0;
      walkTree(*sftp, mid.Path, [&n](const std::string&, const machine::FileInfo&) { ++n; });
      return n;
    });
  }

  TreeAt OpenTree(std::uint64_t fileId, const std::string& path) override {
    const auto mid = checkAndReturnPathMid(fileId, path);
    auto sftp = machineApp->GetBulkSftp(mid.MachineId);
    sftpCall("读取目录失败: %s", [&] {
      stayInside(*sftp, mid.EntryPath, mid.Path);
      requireDirectory(*sftp, mid.Path);
    });
    return {std::move(sftp), mid.Path};
  }

  void RemoveTree(std::uint64_t fileId, const std::string& path, std::uint64_t confirmedCount) override {
    const auto mid = checkAndReturnPathMid(fileId, path);
    biz::IsTrue(mid.Path != mid.EntryPath, "不能删除文件配置的根目录");
    const auto sftp = getSftpCli(mid.MachineId);
    sftpCall("删除文件失败: %s", [&] {
      stayInsideParent(*sftp, mid.EntryPath, mid.Path);
      requireDirectory(*sftp, mid.Path);
      std::vector<std::pair<std::string, machine::FileInfo>> entries;
      walkTree(*sftp, mid.Path, [&entries](const std::string& p, const machine::FileInfo& info) {
        entries.emplace_back(p, info);
      });
      biz::IsTrue(entries.size() == confirmedCount, "目录内容已变化，请重新确认删除");
      // Deepest first: a directory is empty by the time its turn comes.
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->second.Type == machine::FileType::Directory) {
          sftp->RemoveDir(it->first);
        } else {
          sftp->Remove(it->first);
        }
      }
      sftp->RemoveDir(mid.Path);
    });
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

  /// For operations on an entry itself (a link as a link): the directory it
  /// lies in must stay inside the entry; the entry may lead anywhere.
  static void stayInsideParent(machine::SftpCli& sftp, const std::string& entryPath, const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    stayInside(sftp, entryPath, PathWithin(entryPath, parent) ? parent : path);
  }

  /// path must be a directory itself, not a link to one.
  static void requireDirectory(machine::SftpCli& sftp, const std::string& path) {
    biz::IsTrue(sftp.Lstat(path).Type == machine::FileType::Directory, "该路径不是目录");
  }

  /// Calls visit(path, info) for every entry below the directory dir, a
  /// directory before what it holds. Listings report entries as they are
  /// (lstat), so a link is visited and never entered; a directory is looked
  /// at again just before it is listed, so one replaced by a link meanwhile
  /// is not entered either. Stops at kMaxTreeEntries.
  /// Whether the file at path holds exactly the bytes of expected (read no
  /// further than one byte past them).
  static bool stillHolds(machine::SftpCli& sftp, const std::string& path, const std::string& expected) {
    const auto reader = sftp.OpenReader(path, 0, expected.size() + 1);
    std::string now(expected.size() + 1, '\0');
    std::size_t have = 0;
    while (have < now.size()) {
      const auto n = reader->Read(now.data() + have, now.size() - have);
      if (n == 0) break;
      have += n;
    }
    now.resize(have);
    return now == expected;
  }

  template <class Visit>
  static void walkTree(machine::SftpCli& sftp, const std::string& dir, Visit visit) {
    std::vector<std::string> pending{dir};
    std::uint64_t seen = 0;
    while (!pending.empty()) {
      const std::string current = pending.back();
      pending.pop_back();
      if (current != dir && sftp.Lstat(current).Type != machine::FileType::Directory) continue;
      for (const auto& info : sftp.ReadDir(DirPath(current))) {
        biz::IsTrue(++seen <= kMaxTreeEntries, "目录条目超过" + std::to_string(kMaxTreeEntries) + "个，请分批删除");
        const std::string p = DirPath(current) + info.Name;
        visit(p, info);
        if (info.Type == machine::FileType::Directory) pending.push_back(p);
      }
    }
  }

  /// The machine's SFTP client, holding a lease of its Cli while it is held.
  std::shared_ptr<machine::SftpCli> getSftpCli(std::uint64_t machineId) {
    return machine::LeasedSftp(machineApp->GetCli(machineId));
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
