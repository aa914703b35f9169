/*
 * Records a terminal session as a compressed file of JSON lines in the asciicast version 2 layout
 * and passes live output to watchers. Output, input and size changes each become one line, counted
 * under mu_ and pushed to the file's backlog. A single writer thread, shared by all recordings,
 * takes the backlogs to disk, so the terminal does not wait for it. The destructor hands over the
 * result, after which the writer closes the file and calls OnFinished. Past a size or backlog
 * limit the recording stops, while the terminal goes on.
 */
#include "server/devops/infrastructure/machine/terminal_recording.hpp"

#include "base/global/global.hpp"
#include "base/logger/logger.hpp"
#include "base/utils/json.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace machine {

// The file side of a recording: lines waiting for the writer thread, and the
// compressed stream they go into. Only the writer thread touches gz.
struct TerminalRecording::File {
  std::string Path;
  gzFile Gz = nullptr;
  std::function<void(const RecordingResult&)> OnFinished;

  std::mutex Mu;
  std::deque<std::string> Pending;  // under Mu
  bool Scheduled = false;           // under Mu: on the writer's list
  std::optional<RecordingResult> Finish;  // under Mu: set once the terminal let go
  std::atomic<std::size_t> PendingBytes{0};
  bool Broken = false;  // writer thread only: a write failed, the rest is dropped
};

namespace {

using File = TerminalRecording::File;

// The one thread that writes every recording's file.
class Writer {
 public:
  static Writer& Get() {
    static Writer* w = new Writer();  // lives as long as the process: files may finish during exit
    return *w;
  }

  // The shared pointer on the list keeps the file alive after its recording has been destroyed.
  void Schedule(std::shared_ptr<File> f) {
    {
      std::lock_guard lock(mu_);
      ready_.push_back(std::move(f));
      ++outstanding_;
    }
    cv_.notify_all();
  }

  void Flush(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    // outstanding_ falls only after write returns, so this also waits for the file being written,
    // which ready_ no longer holds. When the time runs out it returns with work left.
    cv_.wait_for(lock, wait, [&] { return outstanding_ == 0; });
  }

 private:
  Writer() { std::thread([this] { run(); }).detach(); }

  void run() {
    for (;;) {
      std::shared_ptr<File> f;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !ready_.empty(); });
        f = std::move(ready_.front());
        ready_.pop_front();
      }
      write(*f);
      std::lock_guard lock(mu_);
      --outstanding_;
      cv_.notify_all();
    }
  }

  // Writes what waits; closes the file when the terminal let go and nothing
  // waits any more.
  static void write(File& f) {
    std::deque<std::string> lines;
    std::optional<RecordingResult> finish;
    {
      std::lock_guard lock(f.Mu);
      // Swapping the backlog out keeps Mu held briefly: the disk work below runs without it, and
      // lines pushed meanwhile schedule the file anew, since Scheduled is already false.
      lines.swap(f.Pending);
      f.Scheduled = false;
      finish = f.Finish;
    }
    std::size_t taken = 0;
    for (const auto& line : lines) {
      taken += line.size();
      // Dropped lines still count in taken, so PendingBytes goes down and does not show them as a
      // backlog.
      if (f.Broken) continue;
      if (gzwrite(f.Gz, line.data(), static_cast<unsigned>(line.size())) != static_cast<int>(line.size())) {
        int err = 0;
        global::Log->Error("写入终端录像失败 [" + f.Path + "]: " + gzerror(f.Gz, &err));
        f.Broken = true;
      }
    }
    f.PendingBytes -= taken;
    if (!finish) {
      // What was written so far can be read back (and survives a crash).
      if (!f.Broken) gzflush(f.Gz, Z_SYNC_FLUSH);
      return;
    }
    {
      std::lock_guard lock(f.Mu);
      if (!f.Pending.empty()) return;  // more came meanwhile: scheduled again
    }
    // gzclose releases the handle even when it reports an error, so Gz is cleared either way.
    // OnFinished comes after it and so finds the file closed; it runs on the writer thread, where
    // a slow callback delays the other recordings.
    if (gzclose(f.Gz) != Z_OK && !f.Broken) global::Log->Error("关闭终端录像失败 [" + f.Path + "]");
    f.Gz = nullptr;
    if (f.OnFinished) {
      try {
        f.OnFinished(*finish);
      } catch (const std::exception& e) {
        global::Log->Error(std::string("终端录像结束处理失败: ") + e.what());
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<File>> ready_;
  std::size_t outstanding_ = 0;  // scheduled and not yet written
};

// Scheduled lets a file onto the writer's list once, however many lines arrive before its turn.
// Schedule is called after Mu is released, so the file's lock and the writer's lock are not
// nested.
void push(const std::shared_ptr<File>& f, std::string line) {
  bool schedule = false;
  {
    std::lock_guard lock(f->Mu);
    f->PendingBytes += line.size();
    f->Pending.push_back(std::move(line));
    if (!f->Scheduled) schedule = f->Scheduled = true;
  }
  if (schedule) Writer::Get().Schedule(f);
}

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
std::size_t sequenceAt(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t len;
  // The second byte has a narrower range after some lead bytes: E0 and F0 raise lo to refuse
  // overlong forms, and F4 lowers hi to stay within U+10FFFF. C0 and C1 could only start overlong
  // forms, so they give 0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return len;
}

std::string header(const RecordingHeader& h) {
  boost::json::object env;
  env["TERM"] = "xterm";
  env["KORVANE_ACCOUNT"] = h.Account;
  env["KORVANE_MACHINE"] = h.Machine;
  boost::json::object o;
  o["version"] = 2;
  o["width"] = h.Cols;
  o["height"] = h.Rows;
  o["timestamp"] = std::chrono::duration_cast<std::chrono::seconds>(h.Started.time_since_epoch()).count();
  o["title"] = h.Title;
  o["env"] = std::move(env);
  return boost::json::serialize(o) + "\n";
}

}  // namespace

std::string CastString(std::string_view data) {
  std::string out = "\"";
  out.reserve(data.size() + 2);
  const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; };
  for (std::size_t i = 0; i < data.size();) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (plain(c)) {  // most output: a run of printable ASCII, taken whole
      std::size_t end = i + 1;
      while (end < data.size() && plain(static_cast<unsigned char>(data[end]))) ++end;
      out.append(data.substr(i, end - i));
      i = end;
      continue;
    }
    const auto len = sequenceAt(data, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (len > 1) {
      out.append(data.substr(i, len));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
    i += len;
  }
  out += '"';
  return out;
}

std::shared_ptr<TerminalRecording> TerminalRecording::Create(const std::string& path, const RecordingHeader& h,
                                                             bool recordInput, std::uint64_t maxBytes,
                                                             std::function<void(const RecordingResult&)> onFinished) {
  // O_EXCL makes an existing file an error instead of overwriting it, and 0600 leaves the
  // recording, which may hold typed input, to its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  gzFile gz = gzdopen(fd, "wb6");
  if (gz == nullptr) {
    ::close(fd);
    throw std::runtime_error("cannot compress into " + path);
  }
  auto f = std::make_shared<File>();
  f->Path = path;
  f->Gz = gz;
  f->OnFinished = std::move(onFinished);
  std::shared_ptr<TerminalRecording> r(new TerminalRecording());
  r->file_ = std::move(f);
  r->recordInput_ = recordInput;
  r->maxBytes_ = maxBytes;
  r->start_ = std::chrono::steady_clock::now();
  const auto line = header(h);
  r->bytes_ = line.size();
  push(r->file_, line);
  return r;
}

TerminalRecording::~TerminalRecording() {
  std::map<std::uint64_t, Watcher> watchers;
  RecordingResult result;
  {
    std::lock_guard lock(mu_);
    watchers.swap(watchers_);
    result = RecordingResult{reason_.empty() ? "closed" : reason_, bytes_, stopped_.load()};
  }
  for (auto& [id, w] : watchers)
    if (w.OnEnd) w.OnEnd();
  bool schedule = false;
  {
    std::lock_guard lock(file_->Mu);
    // Finish is set after the last push, so a writer that sees it has every line within reach. The
    // file is scheduled even with no lines waiting, because closing it takes a turn of the writer.
    file_->Finish = result;
    if (!file_->Scheduled) schedule = file_->Scheduled = true;
  }
  if (schedule) Writer::Get().Schedule(file_);
}

double TerminalRecording::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void TerminalRecording::queue(const std::string& line) {
  // mu_ is held.
  if (stopped_ || line.empty()) return;
  const char* why = nullptr;
  // A limit of 0 means none. With maxBytes_ 1000 and bytes_ 990, a line of 20 bytes would make
  // 1010 and stops the recording, while one of 10 still fits.
  if (maxBytes_ > 0 && bytes_ + line.size() > maxBytes_) {
    why = "size limit";
  } else if (file_->PendingBytes.load() > kMaxQueued) {
    why = "disk too slow";
  }
  if (why == nullptr) {
    bytes_ += line.size();
    push(file_, line);
    return;
  }
  stopped_.store(true, std::memory_order_relaxed);
  // The marker goes straight to push because queue now refuses lines; it may take bytes_ past the
  // limit. It is the last line of the file.
  auto marker = fmt::format("[{:.6f}, \"m\", {}]\n", seconds(), CastString(std::string("recording stopped: ") + why));
  bytes_ += marker.size();
  push(file_, std::move(marker));
  global::Log->Warn(fmt::format("终端录像 [{}] 已停止 ({}), 终端继续运行", file_->Path, why));
}

void TerminalRecording::Output(std::string_view data) {
  if (data.empty()) return;
  // Once stopped, the output is still kept for watchers but no longer
  // formatted: the shell's output goes on at its own pace.
  std::string line;
  if (!stopped_.load(std::memory_order_relaxed)) line = fmt::format("[{:.6f}, \"o\", {}]\n", seconds(), CastString(data));
  std::lock_guard lock(mu_);
  recent_.append(data);
  if (recent_.size() > kRecentOutput) {
    // The oldest bytes go. If the cut lands on the second byte of E4 BD A0, it moves on by two, so
    // the kept text does not start inside that character.
    std::size_t cut = recent_.size() - kRecentOutput;
    while (cut < recent_.size() && (static_cast<unsigned char>(recent_[cut]) & 0xC0) == 0x80) ++cut;
    recent_.erase(0, cut);
  }
  // This runs under mu_, so watchers get chunks in the order they were kept, and a slow callback
  // holds up the caller of Output.
  for (auto& [id, w] : watchers_) w.OnOutput(data);
  queue(line);
}

void TerminalRecording::Input(std::string_view data) {
  if (!recordInput_ || data.empty()) return;
  const auto line = fmt::format("[{:.6f}, \"i\", {}]\n", seconds(), CastString(data));
  std::lock_guard lock(mu_);
  queue(line);
}

void TerminalRecording::Resize(int cols, int rows) {
  const auto line = fmt::format("[{:.6f}, \"r\", \"{}x{}\"]\n", seconds(), cols, rows);
  std::lock_guard lock(mu_);
  queue(line);
}

void TerminalRecording::NoteEnd(const std::string& reason) {
  std::lock_guard lock(mu_);
  // The first reason stays: when AskEnd has already named one, a later reason given here does not
  // replace it.
  if (reason_.empty()) reason_ = reason;
}

void TerminalRecording::OnEndAsked(std::function<void(const std::string&)> end) {
  std::lock_guard lock(mu_);
  endAsked_ = std::move(end);
}

void TerminalRecording::AskEnd(const std::string& reason, const std::string& message) {
  std::function<void(const std::string&)> end;
  {
    std::lock_guard lock(mu_);
    if (reason_.empty()) reason_ = reason;
    // Copied so that it can be called after mu_ is released; the callback may then use this
    // recording, NoteEnd for example, without blocking on itself.
    end = endAsked_;
  }
  if (end) end(message);
}

std::uint64_t TerminalRecording::Watch(std::function<void(std::string_view)> onOutput, std::function<void()> onEnd) {
  std::lock_guard lock(mu_);
  // Replay and registration share one hold of mu_, which Output also takes, so the watcher neither
  // misses a chunk in between nor gets one twice.
  if (!recent_.empty()) onOutput(recent_);
  const auto id = nextWatcher_++;
  watchers_.emplace(id, Watcher{std::move(onOutput), std::move(onEnd)});
  return id;
}

void TerminalRecording::Unwatch(std::uint64_t id) {
  std::lock_guard lock(mu_);
  watchers_.erase(id);
}

void FlushRecordings(std::chrono::milliseconds wait) { Writer::Get().Flush(wait); }

}  // namespace machine
