#include "base/httpx/work_pool.hpp"

#include "base/global/global.hpp"
#include "base/logger/logger.hpp"

#include <openssl/crypto.h>

#include <memory>
#include <thread>

namespace httpx {

struct WorkPool::State {
  std::mutex mu;
  std::condition_variable work;  // a task arrived, or the pool stops
  std::condition_variable idle;  // nothing queued or running any more
  std::deque<std::function<void()>> queue;
  std::size_t core = 0, max = 0;
  std::chrono::milliseconds idleEnd{};
  std::size_t threads = 0, waiting = 0, running = 0;
  std::size_t ending = 0;        // threads that left the pool and are still ending
  std::condition_variable gone;  // a thread ended
  bool stopping = false;
};

namespace {

// Tells that a thread that left the pool has really ended: made first in the
// thread, it is the thread-local object destroyed last, after those that
// tasks made (an HMAC context of the token check, a MySQL thread's state),
// so that Stop(true) returns only when none of them is left to free things
// while the process goes on (or ends and tears down the libraries).
// OpenSSL's own per-thread state (its error queue) would be freed only after
// every thread-local object, by a thread-key destructor that the process's
// end may overtake; it is freed here first.
template <class State>
class ThreadEnd {
 public:
  explicit ThreadEnd(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~ThreadEnd() {
    OPENSSL_thread_stop();
    std::lock_guard lock(s_->mu);
    --s_->ending;
    s_->gone.notify_all();
  }
  ThreadEnd(const ThreadEnd&) = delete;
  ThreadEnd& operator=(const ThreadEnd&) = delete;

 private:
  std::shared_ptr<State> s_;
};

void RunTask(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    if (global::Log) global::Log->Error(std::string("background task failed: ") + e.what());
  } catch (...) {
    if (global::Log) global::Log->Error("background task failed");
  }
}

}  // namespace

WorkPool::WorkPool(std::size_t core, std::size_t max, std::chrono::milliseconds idleEnd)
    : state_(std::make_shared<State>()) {
  state_->core = core == 0 ? 1 : core;
  state_->max = max < state_->core ? state_->core : max;
  state_->idleEnd = idleEnd;
  std::unique_lock lock(state_->mu);
  for (std::size_t i = 0; i < state_->core; ++i) Spawn(lock);
}

WorkPool::~WorkPool() { Stop(true); }

void WorkPool::Spawn(std::unique_lock<std::mutex>&) {  // called with the lock held
  ++state_->threads;
  std::thread([s = state_] {
    thread_local ThreadEnd<State> end(s);
    std::unique_lock lock(s->mu);
    for (;;) {
      if (s->queue.empty()) {
        if (s->stopping) break;
        ++s->waiting;
        const bool extra = s->threads > s->core;
        bool timedOut = false;
        if (extra) {
          timedOut = !s->work.wait_for(lock, s->idleEnd, [&] { return !s->queue.empty() || s->stopping; });
        } else {
          s->work.wait(lock, [&] { return !s->queue.empty() || s->stopping; });
        }
        --s->waiting;
        if (timedOut && s->threads > s->core) break;
        continue;
      }
      auto fn = std::move(s->queue.front());
      s->queue.pop_front();
      ++s->running;
      lock.unlock();
      RunTask(fn);
      fn = nullptr;
      lock.lock();
      --s->running;
      if (s->running == 0 && s->queue.empty()) s->idle.notify_all();
    }
    // Out of the pool at once (so that the next idle thread sees the count
    // without it); ThreadEnd tells when it has ended.
    --s->threads;
    ++s->ending;
  }).detach();
}

void WorkPool::Post(std::function<void()> fn) {
  std::unique_lock lock(state_->mu);
  state_->queue.push_back(std::move(fn));
  // Every thread is busy (or already claimed by queued work): one more.
  if (state_->waiting < state_->queue.size() && state_->threads < state_->max && !state_->stopping) Spawn(lock);
  const bool wake = state_->waiting > 0;
  lock.unlock();
  // Woken after the unlock, the thread does not block on the mutex at once.
  if (wake) state_->work.notify_one();
}

std::size_t WorkPool::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size() + state_->running;
}

std::size_t WorkPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

std::size_t WorkPool::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

bool WorkPool::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_for(lock, timeout, [&] { return state_->queue.empty() && state_->running == 0; });
}

void WorkPool::Stop(bool waitForBusy) {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
  if (waitForBusy) state_->gone.wait(lock, [&] { return state_->threads == 0 && state_->ending == 0; });
}

}  // namespace httpx
