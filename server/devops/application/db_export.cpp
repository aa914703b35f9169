/*
 * Streams a statement's rows from a producer thread to the reader of the body through one shared
 * buffer. The thread in run formats the columns and each row and hands them to put, which waits
 * while the buffer is full; Read takes bytes out and wakes it. The flags, the buffer and the error
 * text are guarded by one mutex, and one condition variable announces every change. Started is
 * meant to be called before Read, to learn of an early failure.
 */
#include "server/devops/application/db_export.hpp"

#include "base/utils/json_text.hpp"

#include <fmt/format.h>

#include <cstring>
#include <set>
#include <stdexcept>

namespace application {

namespace {

// Quotes a field only if it holds a comma, quote or line break, and doubles inner quotes: a"b
// becomes "a""b".
void appendCsvField(std::string& out, std::string_view v) {
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += v;
    return;
  }
  out += '"';
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The JSON keys of the labels: a label met again gets "_2", "_3", ... (the
// first free one), so that no column's values are lost to a repeated key.
std::vector<std::string> jsonKeys(const std::vector<std::string>& labels) {
  std::vector<std::string> keys;
  // Labels id, id, id_2 give id, id_3, id_2: the second id skips id_2, which belongs to a later
  // column.
  std::set<std::string> taken(labels.begin(), labels.end());
  std::set<std::string> used;
  for (const auto& label : labels) {
    std::string key = label;
    for (int n = 2; used.contains(key); ++n) {
      key = label + "_" + std::to_string(n);
      if (taken.contains(key)) key = label;  // the name of another column: try the next number
    }
    used.insert(key);
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace

ExportStream::ExportStream(std::shared_ptr<db::DbInstance> inst, std::string sql, ExportFormat format, bool bom)
    : inst_(std::move(inst)), format_(format) {
  if (bom) buffer_ = "\xEF\xBB\xBF";
  thread_ = std::thread([this, sql = std::move(sql)] { run(sql); });
}

ExportStream::~ExportStream() {
  {
    const std::lock_guard lock(mu_);
    // Makes a waiting put return false, which the row callback passes on to end the statement;
    // only then can the join return.
    dropped_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool ExportStream::put(const std::string& piece) {
  std::unique_lock lock(mu_);
  // Room is tested before the piece is added, so a single row longer than kExportBuffer still goes
  // through instead of waiting forever.
  changed_.wait(lock, [&] { return dropped_ || buffer_.size() - taken_ < kExportBuffer; });
  if (dropped_) return false;
  if (taken_ > 0) {
    buffer_.erase(0, taken_);
    taken_ = 0;
  }
  buffer_ += piece;
  changed_.notify_all();
  return true;
}

void ExportStream::run(const std::string& sql) {
  std::vector<std::string> labels;  // JSON: each as "label":
  std::vector<bool> masked;
  std::string piece;
  std::size_t rows = 0;
  const db::ResultSink sink{
      [&](std::vector<std::string> l) {
        piece.clear();
        const auto keys = jsonKeys(l);
        for (std::size_t i = 0; i < l.size(); ++i) {
          masked.push_back(l[i] == "password");
          if (format_ == ExportFormat::Csv) {
            if (i > 0) piece += ',';
            appendCsvField(piece, l[i]);
          } else {
            std::string key;
            utils::AppendJsonString(key, keys[i]);
            labels.push_back(key + ':');
          }
        }
        piece += format_ == ExportFormat::Csv ? "\r\n" : "[";
        // Comes before the lock below, since put locks the same mutex itself.
        put(piece);
        const std::lock_guard lock(mu_);
        started_ = true;
        changed_.notify_all();
      },
      [&](std::span<const db::Cell> cells) {
        piece.clear();
        if (format_ == ExportFormat::Csv) {
          for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) piece += ',';
            appendCsvField(piece, masked[i] ? std::string_view("******") : cells[i].value_or(std::string_view()));
          }
          piece += "\r\n";
        } else {
          // The separator goes before each row but the first, as no row knows whether another
          // follows.
          piece += rows > 0 ? ",\n{" : "\n{";
          for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) piece += ',';
            piece += labels[i];
            db::AppendJsonCell(piece, cells[i], masked[i]);
          }
          piece += '}';
        }
        ++rows;
        return put(piece);
      }};
  bool overflow = false;
  std::string err;
  // An exception leaving the thread's function would end the process, so it is kept as the error
  // text.
  try {
    err = inst_->ExportInto(sql, sink, overflow);
  } catch (const std::exception& e) {
    err = e.what();
  }
  if (err.empty() && overflow) err = "rows beyond the export limit";
  // Written only on success; after a failure the array stays unclosed.
  if (err.empty() && format_ == ExportFormat::Json) put(rows > 0 ? "\n]\n" : "]\n");
  const std::lock_guard lock(mu_);
  if (!started_ && err.empty()) err = "该sql非查询语句";  // a statement without a result set
  err_ = std::move(err);
  done_ = true;
  changed_.notify_all();
}

std::string ExportStream::Started() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return started_ || done_; });
  return started_ ? std::string() : err_;
}

std::size_t ExportStream::Read(char* out, std::size_t n) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return taken_ < buffer_.size() || done_; });
  // What is buffered is delivered first; the error is raised only once the buffer is drained.
  if (taken_ == buffer_.size()) {
    if (!err_.empty()) throw std::runtime_error("export cut off: " + err_);
    return 0;
  }
  const std::size_t k = std::min(n, buffer_.size() - taken_);
  std::memcpy(out, buffer_.data() + taken_, k);
  taken_ += k;
  changed_.notify_all();
  return k;
}

}  // namespace application
