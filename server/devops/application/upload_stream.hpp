#pragma once
// An upload's file part written to the machine while the request's body is
// still arriving. The listener hands the part's bytes to a RemoteUpload as
// they come (a write waits while SftpWriter::WriteBehind bytes are in
// flight, and the socket is not read meanwhile); a background task, started
// with the part, finishes the file once the request was answered or removes
// its temporary file when the request is dropped, a write failed or the
// server stops.
#include "base/httpx/http_ctx.hpp"
#include "base/httpx/streams.hpp"
#include "server/devops/application/file_upload.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace application {

class UploadStream final : public httpx::PartSink {
 public:
  /// Told the outcome of a transfer whose request was answered (nothing:
  /// the file is whole in place; else the failure), or the failure of one a
  /// stop cut; may be told twice of one transfer.
  using Report = std::function<void(const std::optional<std::string>& failure)>;

  /// Starts the transfer's background task through run
  /// (HttpCtx::RunInBackground).
  static std::shared_ptr<UploadStream> Start(std::unique_ptr<RemoteUpload> upload, Report report,
                                             const httpx::BackgroundRunner& run);
  /// Without Commit: the part was dropped, and its temporary file goes.
  ~UploadStream() override;
  UploadStream(const UploadStream&) = delete;
  UploadStream& operator=(const UploadStream&) = delete;

  /// Writes to the machine; after a failure the rest is let go.
  void Write(const char* p, std::size_t n) override;
  /// The request (its part whole) was answered with success: the file is
  /// finished in the background, a failure reported.
  void Commit();

 private:
  struct State;
  explicit UploadStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void Finish(State& s, const std::stop_token& stop);

  std::shared_ptr<State> state_;
};

}  // namespace application
