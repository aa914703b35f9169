#include "server/devops/apis/machine_file.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/biz/assert.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/global/global.hpp"
#include "base/httpx/request.hpp"
#include "base/logger/logger.hpp"
#include "base/utils/struct_copy.hpp"
#include "server/devops/application/file_download.hpp"
#include "server/devops/apis/form/machine_file.hpp"
#include "base/ctx/path_ids.hpp"
#include "server/devops/application/file_mode.hpp"
#include "server/devops/application/file_path.hpp"
#include "server/devops/application/file_view.hpp"
#include "server/devops/application/machine_file_app.hpp"
#include "server/devops/application/upload_stream.hpp"

namespace apis {

namespace {

std::string pathParam(const std::string& path) { return "path: " + path; }

/// The value of the form's first field called name.
std::optional<std::string> firstField(const httpx::MultipartForm& form, const std::string& name) {
  for (const auto& [field, value] : form.Fields)
    if (field == name) return value;
  return std::nullopt;
}

/// The outcome of one upload's transfer, which runs on after the answer:
/// its first failure is logged, and nothing once it succeeded.
class UploadLog {
 public:
  UploadLog(std::shared_ptr<application::IMachineFile> app, std::uint64_t fid, std::string path, std::string filename)
      : app_(std::move(app)), fid_(fid), path_(std::move(path)), filename_(std::move(filename)) {}

  void Succeeded() {
    std::lock_guard lock(mu_);
    told_ = true;
  }

  void Failed(const std::string& cause) {
    std::lock_guard lock(mu_);
    if (told_) return;
    told_ = true;
    std::uint64_t machineId = 0;
    try {
      if (const auto entry = app_->GetById(fid_, {"machine_id"})) machineId = entry->MachineId;
    } catch (...) {
    }
    global::Log->Error(fmt::format("文件上传失败 machine: {}, fileId: {}, path: {}, file: {}: {}", machineId,
                                   static_cast<std::int64_t>(fid_), path_, filename_, cause));
  }

 private:
  std::shared_ptr<application::IMachineFile> app_;
  std::uint64_t fid_;
  std::string path_, filename_;
  std::mutex mu_;
  bool told_ = false;
};

}  // namespace

void MachineFile::MachineFiles(ctx::ReqCtx& rc) {
  entity::MachineFile condition;
  condition.MachineId = GetMachineId(*rc.HttpCtx);
  std::vector<vo::MachineFileVO> list;
  rc.ResData = utils::ToJson(MachineFileApp->GetPageList(condition, httpx::GetPageParam(*rc.HttpCtx), list, {}));
}

void MachineFile::SaveMachineFiles(ctx::ReqCtx& rc) {
  form::MachineFileForm f;
  httpx::BindJsonAndValid(*rc.HttpCtx, f);
  entity::MachineFile entity;
  utils::Copy(&entity, f);
  entity.SetBaseInfo(rc.Account());
  MachineFileApp->Save(entity);
}

void MachineFile::DeleteFile(ctx::ReqCtx& rc) { MachineFileApp->Delete(GetMachineFileId(*rc.HttpCtx)); }

void MachineFile::ReadFileContent(ctx::ReqCtx& rc) {
  auto& g = *rc.HttpCtx;
  const auto fid = GetMachineFileId(g);
  const auto path = g.Query("path");
  const bool download = g.Query("type") == "1";
  auto reader = MachineFileApp->ReadFile(fid, path);
  // The size is known from the open file's attributes: a file too large to
  // view is refused before anything is read.
  if (!download) application::CheckViewable(*reader);
  if (download) {
    rc.ReqParam = pathParam(path);
    rc.Download(std::make_shared<application::FileDownload>(std::move(reader)),
                path.substr(path.find_last_of('/') + 1));
    return;
  }
  const auto content = application::ReadForView(*reader);
  rc.ReqParam = pathParam(path);
  rc.ResData = content;
}

void MachineFile::GetDirEntry(ctx::ReqCtx& rc) {
  auto& g = *rc.HttpCtx;
  const auto fid = GetMachineFileId(g);
  const auto dir = application::DirPath(g.Query("path"));
  boost::json::array list;
  const auto typeText = [](machine::FileType t) { return t == machine::FileType::Directory ? "d" : "-"; };
  for (const auto& [e, link, linkTo] : MachineFileApp->ReadDir(fid, dir)) {
    vo::MachineFileInfo info;
    info.Name = e.Name;
    info.Path = dir + e.Name;
    info.Size = static_cast<std::int64_t>(e.Size);
    info.Type = typeText(e.Type);
    info.Mode = application::ModeText(e.Mode);
    info.Mtime = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(e.MTime));
    info.Owner = e.Owner.empty() ? std::to_string(e.Uid) : e.Owner;
    info.Group = e.Group.empty() ? std::to_string(e.Gid) : e.Group;
    if (e.Type == machine::FileType::Symlink) {
      info.Link = link;
      if (linkTo) info.LinkType = typeText(*linkTo);
    }
    list.push_back(utils::ToJson(info));
  }
  rc.ResData = std::move(list);
  rc.ReqParam = pathParam(dir);
}

void MachineFile::WriteFileContent(ctx::ReqCtx& rc) {
  const auto fid = GetMachineFileId(*rc.HttpCtx);
  form::MachineFileUpdateForm f;
  httpx::BindJsonAndValid(*rc.HttpCtx, f);
  MachineFileApp->WriteFileContent(fid, f.Path, f.Content, f.Original);
  rc.ReqParam = pathParam(f.Path);
}

std::shared_ptr<httpx::PartSink> MachineFile::TakeUploadPart(httpx::HttpCtx& g, const httpx::MultipartForm& soFar,
                                                             const httpx::UploadedFile& part) {
  // The first part "file" with a name, once the target's path has come.
  if (part.FieldName != "file" || part.FileName.empty() || soFar.File("file") != nullptr) return nullptr;
  const auto path = firstField(soFar, "path");
  if (!path) return nullptr;
  try {
    const auto fid = GetMachineFileId(g);
    auto upload = MachineFileApp->OpenUpload(fid, *path, part.FileName);
    const auto log = std::make_shared<UploadLog>(MachineFileApp, fid, *path, part.FileName);
    return application::UploadStream::Start(
        std::move(upload),
        [log](const std::optional<std::string>& failure) { failure ? log->Failed(*failure) : log->Succeeded(); },
        [&g](std::function<void(std::stop_token)> work, std::function<void()> cut) {
          g.RunInBackground(std::move(work), std::move(cut));
        });
  } catch (...) {
    // Spooled instead: the transfer after the answer meets the same refusal
    // and tells it as every failure of an upload's transfer.
    return nullptr;
  }
}

void MachineFile::UploadFile(ctx::ReqCtx& rc) {
  auto& g = *rc.HttpCtx;
  const auto fid = GetMachineFileId(g);
  const auto& form = g.Req().Form;
  if (!form) biz::ErrIsNilAppendErr("request Content-Type isn't multipart/form-data", "读取文件失败: %s");
  if (!form->Error.empty()) biz::ErrIsNilAppendErr(form->Error, "读取文件失败: %s");
  const auto* file = form->File("file");
  if (!file || !(file->File || file->Sink)) biz::ErrIsNilAppendErr("no file part named \"file\"", "读取文件失败: %s");
  const auto path = firstField(*form, "path").value_or(std::string());
  const auto filename = file->FileName;  // the service keeps its last segment
  if (filename.empty()) biz::ErrIsNilAppendErr("the file part has an empty file name", "读取文件失败: %s");
  rc.ReqParam = pathParam(path);
  if (file->Sink) {
    // Written to the machine as it arrived (TakeUploadPart made the sink).
    std::static_pointer_cast<application::UploadStream>(file->Sink)->Commit();
    return;
  }
  // The transfer owns the spooled file until it is done: the spool is
  // removed when the last reference goes. A graceful stop waits for it; a
  // transfer the stop cuts is logged once, by the transfer as it gives up or
  // else by the stop itself.
  const auto log = std::make_shared<UploadLog>(MachineFileApp, fid, path, filename);
  g.RunInBackground(
      [app = MachineFileApp, fid, path, filename, spool = file->File, log](const std::stop_token& stop) {
        try {
          app->UploadFile(fid, path, filename, spool->Path(), stop);
          log->Succeeded();
        } catch (...) {
          log->Failed(biz::ErrorText(std::current_exception()));
        }
      },
      [log] { log->Failed(application::StoppedFailure()); });
}

void MachineFile::RemoveFile(ctx::ReqCtx& rc) {
  auto& g = *rc.HttpCtx;
  const auto fid = GetMachineFileId(g);
  const auto path = g.Query("path");
  MachineFileApp->RemoveFile(fid, path);
  rc.ReqParam = pathParam(path);
}

}  // namespace apis
