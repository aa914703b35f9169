/*
 * Splits an upload between the caller, which writes chunks and then commits or destroys the
 * stream, and a background task that settles the file. Both share one State, kept alive by the
 * task even after the stream is gone. The task sleeps until the phase leaves Arriving or a stop
 * comes, shuts out further writes, waits for the running one, and only then finishes or discards.
 */
#include "server/devops/application/upload_stream.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>

#include "base/biz/assert.hpp"

namespace application {

struct UploadStream::State {
  enum class Phase { Arriving, Committed, Dropped };

  std::unique_ptr<RemoteUpload> upload;
  Report report;
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::Arriving;
  bool writing = false;  // a Write is in progress
  bool shut = false;     // the task has decided: no more writes
  std::string failure;   // of the first write that failed
};

std::shared_ptr<UploadStream> UploadStream::Start(std::unique_ptr<RemoteUpload> upload, Report report,
                                                  const httpx::BackgroundRunner& run) {
  auto state = std::make_shared<State>();
  state->upload = std::move(upload);
  state->report = report;
  run([state](const std::stop_token& stop) { Finish(*state, stop); },
      [report = std::move(report)] { report(StoppedFailure()); });
  return std::shared_ptr<UploadStream>(new UploadStream(std::move(state)));
}

UploadStream::~UploadStream() {
  {
    std::lock_guard lock(state_->mu);
    // A phase already Committed stays, so destroying the stream after Commit does not discard the
    // file.
    if (state_->phase == State::Phase::Arriving) state_->phase = State::Phase::Dropped;
  }
  state_->cv.notify_all();
}

void UploadStream::Write(const char* p, std::size_t n) {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.shut || !s.failure.empty()) return;
    // Set under the same lock that checks shut, so Finish either sees this write and waits for it
    // or has already barred it. The write itself runs unlocked, leaving the mutex free for the
    // stop callback.
    s.writing = true;
  }
  std::string failure;
  try {
    s.upload->Write(std::string_view(p, n));
  } catch (...) {
    failure = biz::ErrorText(std::current_exception());
  }
  {
    std::lock_guard lock(s.mu);
    s.writing = false;
    if (s.failure.empty()) s.failure = std::move(failure);
  }
  s.cv.notify_all();
}

void UploadStream::Commit() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->phase == State::Phase::Arriving) state_->phase = State::Phase::Committed;
  }
  state_->cv.notify_all();
}

// The background task: waits for the request's outcome (or a stop, which
// cuts a write waiting on the machine), then finishes or discards the file.
void UploadStream::Finish(State& s, const std::stop_token& stop) {
  State::Phase phase;
  std::string failure;
  {
    // Registered before the lock is taken, because an already requested stop runs the callback
    // right here and it locks the mutex. Leaving the block unlocks first and then waits for a
    // running callback, so Abort cannot meet a reset upload.
    std::stop_callback onStop(stop, [&s] {
      s.upload->Abort();
      std::lock_guard lock(s.mu);
      s.cv.notify_all();
    });
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.phase != State::Phase::Arriving || stop.stop_requested(); });
    s.shut = true;
    s.cv.wait(lock, [&] { return !s.writing; });
    phase = s.phase;
    failure = s.failure;
  }
  std::optional<std::string> told;
  if (phase == State::Phase::Committed && failure.empty()) {
    try {
      s.upload->Finish(stop);
    } catch (...) {
      told = biz::ErrorText(std::current_exception());
    }
  } else {
    s.upload->Discard();
    if (stop.stop_requested()) {
      told = StoppedFailure();
    } else if (phase == State::Phase::Committed) {
      told = failure;
    }
  }
  // Let go of the machine's client here, off the I/O threads.
  s.upload.reset();
  // A part dropped without a stop leaves told empty and is not reported.
  if (phase == State::Phase::Committed || told) s.report(told);
}

}  // namespace application
