#pragma once
// The machine file routes: entries, listing, reading, writing, uploading and
// removing files at or below an entry.
#include <memory>

namespace application {
class IMachine;
class IMachineFile;
}  // namespace application
namespace ctx { class ReqCtx; }
namespace httpx {
class HttpCtx;
class PartSink;
struct MultipartForm;
struct UploadedFile;
}  // namespace httpx

namespace apis {

class MachineFile {
 public:
  MachineFile(std::shared_ptr<application::IMachineFile> machineFileApp,
              std::shared_ptr<application::IMachine> machineApp)
      : MachineFileApp(std::move(machineFileApp)), MachineApp(std::move(machineApp)) {}

  /// A page of the machine's entries, newest first.
  void MachineFiles(ctx::ReqCtx& rc);
  /// Saves the MachineFileForm of the body; no data.
  void SaveMachineFiles(ctx::ReqCtx& rc);
  /// Deletes the entry record; no data.
  void DeleteFile(ctx::ReqCtx& rc);
  /// The file at the query's path as text (below 1 MiB), or with type=1 the
  /// file itself, streamed as a download.
  void ReadFileContent(ctx::ReqCtx& rc);
  /// The entries of the directory at the query's path.
  void GetDirEntry(ctx::ReqCtx& rc);
  /// Writes the MachineFileUpdateForm's content to its path; no data.
  void WriteFileContent(ctx::ReqCtx& rc);
  /// Takes the multipart part "file" and answers at once; the file is
  /// written to the form's path in the background. A part that came after
  /// the form's path was written to the machine as it arrived
  /// (TakeUploadPart), else it was spooled.
  void UploadFile(ctx::ReqCtx& rc);
  /// The upload route's taker of file parts (httpx::RouteOptions::TakePart):
  /// the part "file" goes to the machine as it arrives when the field path
  /// came before it and the target passes its checks; else null (spooled).
  std::shared_ptr<httpx::PartSink> TakeUploadPart(httpx::HttpCtx& g, const httpx::MultipartForm& soFar,
                                                  const httpx::UploadedFile& part);
  /// Removes the file or empty directory at the query's path; no data.
  void RemoveFile(ctx::ReqCtx& rc);

  // Managing files (machine_file_ops.cpp).

  /// Creates the directory at the body's path; no data.
  void MakeDir(ctx::ReqCtx& rc);
  /// Renames or moves the body's path to its `to`; no data.
  void Rename(ctx::ReqCtx& rc);
  /// Sets the body's octal `mode` ("755") on its path; no data.
  void ChangeMode(ctx::ReqCtx& rc);
  /// {"count": N}: the entries below the directory at the query's path.
  void CountTree(ctx::ReqCtx& rc);
  /// Removes the directory at the query's path with its content, given the
  /// query's count that the operator confirmed; no data.
  void RemoveTree(ctx::ReqCtx& rc);
  /// The directory at the query's path with everything below it, streamed
  /// as a tar.gz download (links stored as links, never followed).
  void DownloadTree(ctx::ReqCtx& rc);

  std::shared_ptr<application::IMachineFile> MachineFileApp;
  std::shared_ptr<application::IMachine> MachineApp;
};

}  // namespace apis
