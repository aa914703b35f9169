/*
 * Maps the file routes of a machine to one shared handler that works with both the file and the
 * machine services. The routes sit in the "machines" group, and all but the listing and adding of
 * file configurations also name a fileId. Those that change something carry a log text and a
 * permission code of their own, so each right can be granted separately. Upload differs from the
 * rest, as it takes a multipart body and a callback for its parts.
 */
#include "server/devops/routers/machine_file.hpp"

#include "server/devops/apis/machine_file.hpp"
#include "server/devops/application/machine_app.hpp"
#include "server/devops/application/machine_file_app.hpp"
#include "base/ctx/route.hpp"

namespace routers {

void InitMachineFileRouter(const httpx::RouterGroup& router) {
  auto f = std::make_shared<apis::MachineFile>(application::MachineFile, application::Machine);
  const auto machines = router.Group("machines");
  using Api = apis::MachineFile;
  Route(machines, "GET", ":machineId/files", f, &Api::MachineFiles);
  Route(machines, "POST", ":machineId/files", f, &Api::SaveMachineFiles,
        {ctx::NewLogInfo("新增机器文件配置"), ctx::NewPermission("machine:file:add")});
  Route(machines, "DELETE", ":machineId/files/:fileId", f, &Api::DeleteFile,
        {ctx::NewLogInfo("删除机器文件配置"), ctx::NewPermission("machine:file:del")});
  // The nullptr stands in the permission's place: the read is logged, but no code is named. The
  // directory listing below does the same.
  Route(machines, "GET", ":machineId/files/:fileId/read", f, &Api::ReadFileContent,
        {ctx::NewLogInfo("读取机器文件内容"), nullptr});
  Route(machines, "GET", ":machineId/files/:fileId/read-dir", f, &Api::GetDirEntry, {ctx::NewLogInfo("读取机器目录"), nullptr});
  Route(machines, "POST", ":machineId/files/:fileId/write", f, &Api::WriteFileContent,
        {ctx::NewLogInfo("写入or下载文件内容"), ctx::NewPermission("machine:file:write")});
  // The settings are positional: log, permission, Open, Body, Inline, then the part callback, so
  // their order matters. The callback gets the form so far and the current part, and holds its own
  // reference to the handler, which keeps it alive as long as the route.
  Route(machines, "POST", ":machineId/files/:fileId/upload", f, &Api::UploadFile,
        {ctx::NewLogInfo("文件上传"), ctx::NewPermission("machine:file:upload"), false, httpx::BodyMode::Multipart, false,
         [f](httpx::HttpCtx& g, const httpx::MultipartForm& soFar, const httpx::UploadedFile& part) {
           return f->TakeUploadPart(g, soFar, part);
         }});
  Route(machines, "DELETE", ":machineId/files/:fileId/remove", f, &Api::RemoveFile,
        {ctx::NewLogInfo("删除文件or文件夹"), ctx::NewPermission("machine:file:rm")});
  Route(machines, "POST", ":machineId/files/:fileId/mkdir", f, &Api::MakeDir,
        {ctx::NewLogInfo("新建文件夹"), ctx::NewPermission("machine:file:mkdir")});
  Route(machines, "POST", ":machineId/files/:fileId/rename", f, &Api::Rename,
        {ctx::NewLogInfo("重命名或移动文件"), ctx::NewPermission("machine:file:rename")});
  Route(machines, "POST", ":machineId/files/:fileId/chmod", f, &Api::ChangeMode,
        {ctx::NewLogInfo("修改文件权限"), ctx::NewPermission("machine:file:chmod")});
  Route(machines, "GET", ":machineId/files/:fileId/count", f, &Api::CountTree);
  // Removing a whole tree has its own code, apart from the one for remove, so holding
  // machine:file:rm does not grant this.
  Route(machines, "DELETE", ":machineId/files/:fileId/remove-tree", f, &Api::RemoveTree,
        {ctx::NewLogInfo("删除文件夹及其内容"), ctx::NewPermission("machine:file:rmtree")});
  Route(machines, "GET", ":machineId/files/:fileId/tar", f, &Api::DownloadTree,
        {ctx::NewLogInfo("打包下载文件夹"), ctx::NewPermission("machine:file:tar")});
}

}  // namespace routers
