#pragma once
// An export of a console read as a download: the statement runs on a thread
// of its own and its rows are written as CSV or JSON while they arrive; the
// writer waits while the client has not taken what was written (at most
// kExportBuffer bytes are held), so memory stays flat however many rows there are.
#include "base/httpx/streams.hpp"
#include "server/devops/infrastructure/db/db.hpp"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace application {

enum class ExportFormat {
  Csv,   // RFC 4180: a header row of the labels, CRLF line ends, fields quoted where needed; NULL as an empty field
  Json,  // an array of one object per row, keys the labels in the statement's order (a repeated one
         // numbered: id, id_2, ...), NULL as null
};

inline constexpr std::size_t kExportBuffer = 1 << 20;

class ExportStream : public httpx::BodySource {
 public:
  /// Starts the statement; bom puts the UTF-8 byte order mark first (for spreadsheets).
  ExportStream(std::shared_ptr<db::DbInstance> inst, std::string sql, ExportFormat format, bool bom);
  /// Stops a statement still running (its connection is closed) and waits for the thread.
  ~ExportStream() override;
  ExportStream(const ExportStream&) = delete;
  ExportStream& operator=(const ExportStream&) = delete;

  /// Waits until the statement has delivered its columns or has failed;
  /// gives the refusal or database error, empty when the rows follow.
  std::string Started();

  std::optional<std::uint64_t> Size() const override { return std::nullopt; }
  /// The next piece of the file. Throws (the transfer is cut off) when the
  /// statement failed while the rows were read, or had more rows than the
  /// export limit, so that a partial file never looks complete.
  std::size_t Read(char* out, std::size_t n) override;

 private:
  void run(const std::string& sql);
  /// Appends to the buffer, waiting while it is full; false once the stream is dropped.
  bool put(const std::string& piece);

  const std::shared_ptr<db::DbInstance> inst_;
  const ExportFormat format_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string buffer_;
  std::size_t taken_ = 0;  // bytes of buffer_ already read
  bool started_ = false;   // the columns arrived
  bool done_ = false;
  bool dropped_ = false;
  std::string err_;  // the statement's failure, or the cut at the export limit
  std::thread thread_;
};

}  // namespace application
