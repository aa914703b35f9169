#pragma once
// The recording of one web terminal in the asciicast v2 format: a JSON
// header line, then one JSON array per event ([seconds, "o", output],
// [seconds, "i", input], [seconds, "r", "COLSxROWS"], [seconds, "m", note]),
// gzip-compressed as it is written, into a file of mode 0600.
//
// Recording never holds the terminal: an event is formatted and queued on
// the caller's thread (no file access, no waiting), and one writer thread of
// the process writes the queued events of every recording. When a
// recording's queue passes kMaxQueued (the disk cannot keep up) or the
// recording passes its size limit, it stops with a final "m" event and a log
// line, and the terminal goes on unrecorded.
//
// The recording also serves live watchers: each gets the recent output
// first, then every output event as it happens.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace machine {

struct RecordingHeader {
  int Cols = 80;
  int Rows = 40;
  std::chrono::system_clock::time_point Started;
  std::string Title;    // shown by players: "account@machine"
  std::string Machine;  // name of the machine
  std::string Account;  // user name of the operator
};

/// How a finished recording ended up.
struct RecordingResult {
  std::string Reason;       // why the terminal ended (the first reason noted)
  std::uint64_t Bytes = 0;  // bytes of cast text written (before compression)
  bool Stopped = false;     // the recording stopped before the terminal ended
};

class TerminalRecording : public std::enable_shared_from_this<TerminalRecording> {
 public:
  /// Events queued and not yet written beyond which the recording stops.
  static constexpr std::size_t kMaxQueued = 8u << 20;
  /// Recent output kept for a watcher who joins.
  static constexpr std::size_t kRecentOutput = 64u << 10;

  /// Creates the file (mode 0600, never an existing one) and queues the
  /// header. recordInput: "i" events are written too. maxBytes: cast text
  /// at most (0: no limit). onFinished runs on the writer thread once the
  /// file is complete. Throws std::runtime_error when the file cannot be made.
  static std::shared_ptr<TerminalRecording> Create(const std::string& path, const RecordingHeader& header,
                                                   bool recordInput, std::uint64_t maxBytes,
                                                   std::function<void(const RecordingResult&)> onFinished);
  /// Completes the file (after what is queued) once the terminal let go.
  ~TerminalRecording();

  // Events of the terminal; any thread, never blocking on the file.
  void Output(std::string_view data);
  void Input(std::string_view data);
  void Resize(int cols, int rows);
  /// Why the terminal ends; the first reason noted stays.
  void NoteEnd(const std::string& reason);
  /// How the terminal is ended from outside (with a message for its operator).
  void OnEndAsked(std::function<void(const std::string&)> end);
  /// Ends the terminal from outside: notes the reason, tells the operator.
  void AskEnd(const std::string& reason, const std::string& message);

  /// A watcher: gets the recent output at once, then each output as it
  /// comes (on the thread that produced it; it must not block). Returns the
  /// id for Unwatch. onEnd runs once when the terminal ends.
  std::uint64_t Watch(std::function<void(std::string_view)> onOutput, std::function<void()> onEnd);
  void Unwatch(std::uint64_t id);

  struct File;

 private:
  TerminalRecording() = default;
  void queue(const std::string& line);
  double seconds() const;

  std::shared_ptr<File> file_;
  bool recordInput_ = false;
  std::uint64_t maxBytes_ = 0;
  std::chrono::steady_clock::time_point start_;

  std::mutex mu_;
  std::uint64_t bytes_ = 0;  // under mu_: cast text accepted
  std::atomic<bool> stopped_{false};  // set under mu_; read without it to skip formatting
  std::string reason_;       // under mu_
  std::function<void(const std::string&)> endAsked_;  // under mu_
  std::string recent_;       // under mu_
  struct Watcher {
    std::function<void(std::string_view)> OnOutput;
    std::function<void()> OnEnd;
  };
  std::map<std::uint64_t, Watcher> watchers_;  // under mu_
  std::uint64_t nextWatcher_ = 1;              // under mu_
};

/// The cast text's form of bytes as a JSON string: valid UTF-8 as it is,
/// each byte outside it as U+FFFD.
std::string CastString(std::string_view data);

/// Waits (at most `wait`) until every recording that has ended is written
/// and closed; for a process that stops.
void FlushRecordings(std::chrono::milliseconds wait);

}  // namespace machine
