// The routes that manage files at or below an entry: new folder, rename or
// move, mode change, the removal of a directory with its content, and the
// download of a directory as a tar.gz.
#include "server/devops/apis/machine_file.hpp"

#include "base/biz/assert.hpp"
#include "base/ctx/path_ids.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/httpx/request.hpp"
#include "base/utils/str_utils.hpp"
#include "server/devops/apis/form/machine_file.hpp"
#include "server/devops/application/file_mode.hpp"
#include "server/devops/application/machine_file_app.hpp"
#include "server/devops/application/tar_download.hpp"

#include <boost/json.hpp>

namespace apis {

namespace {

// MakeDir, Rename and ChangeMode start here: the body is bound to the form and an empty path is
// refused before the application is reached. The fields To and Mode may still be empty on return,
// so a route that needs one checks it itself.
form::MachineFileOpForm opForm(ctx::ReqCtx& rc) {
  form::MachineFileOpForm f;
  httpx::BindJsonAndValid(*rc.HttpCtx, f);
  biz::NotEmpty(f.Path, "路径不能为空");
  return f;
}

}  // namespace

void MachineFile::MakeDir(ctx::ReqCtx& rc) {
  const auto fid = GetMachineFileId(*rc.HttpCtx);
  const auto f = opForm(rc);
  MachineFileApp->MakeDir(fid, f.Path);
  rc.ReqParam = "path: " + f.Path;
}

void MachineFile::Rename(ctx::ReqCtx& rc) {
  const auto fid = GetMachineFileId(*rc.HttpCtx);
  const auto f = opForm(rc);
  biz::NotEmpty(f.To, "新路径不能为空");
  MachineFileApp->Rename(fid, f.Path, f.To);
  rc.ReqParam = "path: " + f.Path + " -> " + f.To;
}

void MachineFile::ChangeMode(ctx::ReqCtx& rc) {
  const auto fid = GetMachineFileId(*rc.HttpCtx);
  const auto f = opForm(rc);
  // A mode that does not parse comes back empty and must be refused before it is dereferenced. The
  // text "755" is read as octal, which is 493 in decimal; the request's parameters keep the text
  // as it was typed.
  const auto mode = application::ParseMode(f.Mode);
  biz::IsTrue(mode.has_value(), "权限格式错误，应为三或四位八进制数字，如 755");
  MachineFileApp->ChangeMode(fid, f.Path, *mode);
  rc.ReqParam = "path: " + f.Path + " mode: " + f.Mode;
}

void MachineFile::CountTree(ctx::ReqCtx& rc) {
  auto& g = *rc.HttpCtx;
  const auto fid = GetMachineFileId(g);
  const auto path = g.Query("path");
  biz::NotEmpty(path, "路径不能为空");
  rc.ResData = boost::json::object{{"count", MachineFileApp->CountTree(fid, path)}};
}

void MachineFile::RemoveTree(ctx::ReqCtx& rc) {
  auto& g = *rc.HttpCtx;
  const auto fid = GetMachineFileId(g);
  const auto path = g.Query("path");
  biz::NotEmpty(path, "路径不能为空");
  const auto count = utils::ParseInt(g.Query("count"));
  // Zero is accepted, since a directory may hold nothing. Negative counts are refused before the
  // cast, which would turn -1 into 18446744073709551615.
  biz::IsTrue(count.has_value() && *count >= 0, "请先确认要删除的条目数");
  MachineFileApp->RemoveTree(fid, path, static_cast<std::uint64_t>(*count));
  rc.ReqParam = "path: " + path + " entries: " + std::to_string(*count);
}

void MachineFile::DownloadTree(ctx::ReqCtx& rc) {
  auto& g = *rc.HttpCtx;
  const auto fid = GetMachineFileId(g);
  const auto path = g.Query("path");
  biz::NotEmpty(path, "路径不能为空");
  auto tree = MachineFileApp->OpenTree(fid, path);
  // The last path segment names the archive and its top folder: "/var/log" has its last slash at
  // 4, which leaves "log" and "log.tar.gz". A path without a slash is used whole, and "/" leaves
  // nothing, so "root" stands in.
  const auto slash = tree.Path.find_last_of('/');
  std::string root = slash == std::string::npos ? tree.Path : tree.Path.substr(slash + 1);
  if (root.empty()) root = "root";
  rc.ReqParam = "path: " + tree.Path;
  // Only Sftp is moved out of tree, because the same call still reads its Path. root serves both
  // arguments and must not be moved, as their evaluation order is not fixed.
  rc.Download(std::make_shared<application::TarGzDownload>(std::move(tree.Sftp), tree.Path, root), root + ".tar.gz");
}

}  // namespace apis
