#include "server/devops/apis/machine_file.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <mutex>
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

namespace apis {

namespace {

std::string pathParam(const std::string& path) { return "path: " + path; }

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

void MachineFile::UploadFile(ctx::ReqCtx& rc) {
  auto& g = *rc.HttpCtx;
  const auto fid = GetMachineFileId(g);
  const auto& form = g.Req().Form;
  if (!form) biz::ErrIsNilAppendErr("request Content-Type isn't multipart/form-data", "读取文件失败: %s");
  if (!form->Error.empty()) biz::ErrIsNilAppendErr(form->Error, "读取文件失败: %s");
  const auto* file = form->File("file");
  if (!file || !file->File) biz::ErrIsNilAppendErr("no file part named \"file\"", "读取文件失败: %s");
  std::string path;
  for (const auto& [name, value] : form->Fields) {
    if (name == "path") {
      path = value;
      break;
    }
  }
  const auto filename = file->FileName;  // the service keeps its last segment
  if (filename.empty()) biz::ErrIsNilAppendErr("the file part has an empty file name", "读取文件失败: %s");
  // The transfer owns the spooled file until it is done: the spool is
  // removed when the last reference goes. A graceful stop waits for it; a
  // transfer the stop cuts is logged once, by the transfer as it gives up or
  // else by the stop itself.
  struct Outcome {
    std::mutex mu;
    bool logged = false;
  };
  auto outcome = std::make_shared<Outcome>();
  auto logFailure = [app = MachineFileApp, fid, path, filename, outcome](const std::string& cause) {
    std::lock_guard lock(outcome->mu);
    if (outcome->logged) return;
    outcome->logged = true;
    std::uint64_t machineId = 0;
    try {
      if (const auto entry = app->GetById(fid, {"machine_id"})) machineId = entry->MachineId;
    } catch (...) {
    }
    global::Log->Error(fmt::format("文件上传失败 machine: {}, fileId: {}, path: {}, file: {}: {}", machineId,
                                   static_cast<std::int64_t>(fid), path, filename, cause));
  };
  g.RunInBackground(
      [app = MachineFileApp, fid, path, filename, spool = file->File, logFailure, outcome](const std::stop_token& stop) {
        try {
          app->UploadFile(fid, path, filename, spool->Path(), stop);
          std::lock_guard lock(outcome->mu);
          outcome->logged = true;  // done: nothing to tell
        } catch (...) {
          logFailure(biz::ErrorText(std::current_exception()));
        }
      },
      [logFailure] { logFailure("写入文件失败: the server stopped before the transfer was done"); });
  rc.ReqParam = pathParam(path);
}

void MachineFile::RemoveFile(ctx::ReqCtx& rc) {
  auto& g = *rc.HttpCtx;
  const auto fid = GetMachineFileId(g);
  const auto path = g.Query("path");
  MachineFileApp->RemoveFile(fid, path);
  rc.ReqParam = pathParam(path);
}

}  // namespace apis
