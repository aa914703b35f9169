#pragma once
// One SSH connection and the thread that alone drives it (see machine.hpp for
// the whole design). Internal to the machine package.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/httpx/io_thread.hpp"
#include "server/devops/infrastructure/machine/conn_info.hpp"
#include "server/devops/infrastructure/machine/dial.hpp"
#include "server/devops/infrastructure/machine/handoff.hpp"
#include "server/devops/infrastructure/machine/io_timeout.hpp"
#include "server/devops/infrastructure/machine/ssh_error.hpp"

struct ssh_event_struct;

namespace machine::detail {

/// Work that lives on the owner thread across turns of its loop: an open
/// channel, the SFTP client with its queued requests.
class Activity {
 public:
  enum class Progress {
    Idle,  // nothing to do until more data arrives
    Busy,  // more to do at once
    Done,  // finished: drop it
  };
  virtual ~Activity() = default;
  /// Called on every turn of the loop; never blocks for longer than one
  /// request's round trip.
  virtual Progress Step() = 0;
  /// The connection ended (why tells how): fail whoever waits with a
  /// ConnectionBroken of their own and release the libssh objects (the
  /// session is still allocated). The activity is dropped next.
  virtual void Abort(const std::string& why) = 0;
  /// The connection is ending: stop calling back into the activity's users
  /// (output handlers) before anyone waiting is woken. Abort follows.
  virtual void Detach() {}
};

class Connection {
 public:
  /// Takes a dialled session and starts its owner thread. The thread keeps
  /// the connection alive until the connection ends (Close, or broken).
  static std::shared_ptr<Connection> Start(ConnInfo info, SessionPtr session);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Runs fn on the owner thread and returns its result or rethrows its
  /// exception. Throws ConnectionBroken when the connection has ended or
  /// when no result came within IoTimeout() (see Await), and
  /// std::logic_error when called on the owner thread itself (from an output
  /// callback), which would wait for itself. fn must own what it uses: a
  /// caller that gave up waiting is gone when fn would have run.
  template <class F>
  auto Call(F fn) -> std::invoke_result_t<F&>;

  /// Takes the result of work handed to the owner thread, waiting at most
  /// IoTimeout() for it. Past that the machine counts as not answering: the
  /// connection is ended (Stall) and ConnectionBroken thrown.
  template <class R>
  R Await(Handoff<R>& result);

  /// Ends the connection from any thread because the machine stopped
  /// answering: the socket is shut down, so that a libssh call blocked on the
  /// owner thread returns, and every waiter fails. Returns the exception to
  /// throw.
  ConnectionBroken Stall(const std::string& why);
  /// Stall for an answer that took longer than IoTimeout().
  ConnectionBroken TimedOut();

  /// Runs fn on the owner thread without waiting for it; from any thread,
  /// the owner thread included. When the connection has ended (or ends
  /// before fn ran) fail(why) runs instead, on the calling thread or the
  /// owner thread.
  void Send(std::function<void()> fn, const std::function<void(const std::string& why)>& fail);
  /// Has the owner thread step every activity again soon, without waiting
  /// for it (for an activity that waits for another thread). Any thread.
  void Wake() { wake(); }
  bool OnOwnerThread() const { return std::this_thread::get_id() == owner_; }

  /// Adds an activity. Owner thread only.
  void Add(std::shared_ptr<Activity> activity);
  /// The libssh session. Owner thread only.
  ssh_session_struct* Raw() const { return session_.get(); }
  /// Whether the session is still connected. Owner thread only.
  bool Alive() const;
  /// Marks the connection broken (owner thread only); the loop ends after the
  /// current step. Returns the exception to throw.
  ConnectionBroken Broken(const std::string& why);

  bool IsBroken() const { return ended_.load(); }
  /// Ends the connection: every waiting call fails with ConnectionBroken, all
  /// channels and the SFTP client are freed, the socket is closed. Waits for
  /// that, and for the owner thread to end, unless called on the owner
  /// thread; when the owner thread is still held in a request after
  /// IoTimeout(), the socket is shut down (Stall). Idempotent.
  void Close();
  const ConnInfo& Info() const { return info_; }

 private:
  struct Task {
    std::function<void()> run;
    std::function<void(const std::string& why)> fail;
  };

  Connection(ConnInfo info, SessionPtr session);
  void post(Task task);
  void enqueue(Task task);
  void wake();
  void loop();
  bool runTasks();
  bool stepActivities();
  void shutdown();

  const ConnInfo info_;
  SessionPtr session_;
  ssh_event_struct* event_ = nullptr;
  int wakeFd_ = -1;
  int socketFd_ = -1;  // the session's socket, shut down by Stall
  std::thread thread_;
  std::thread::id owner_;
  std::mutex joinMu_;  // Close joins the thread once

  // Owner thread only.
  std::vector<std::shared_ptr<Activity>> activities_;
  std::string brokenReason_;

  std::atomic<bool> ended_{false};  // broken, or closing
  mutable std::mutex mu_;
  std::condition_variable finishedCv_;
  std::deque<Task> tasks_;       // under mu_
  bool stopRequested_ = false;   // under mu_
  std::string endMessage_;       // under mu_; set once the loop has ended
  bool finished_ = false;        // under mu_; libssh objects freed
  bool socketFreed_ = false;     // under mu_; socketFd_ may name another file
  std::string stallReason_;      // under mu_; why Stall ended the connection
};

template <class F>
auto Connection::Call(F fn) -> std::invoke_result_t<F&> {
  httpx::MayBlock("a call to a remote machine");
  using R = std::invoke_result_t<F&>;
  auto result = std::make_shared<Handoff<R>>();
  post(Task{[result, fn = std::move(fn)]() mutable {
              std::exception_ptr err;
              try {
                if constexpr (std::is_void_v<R>) {
                  fn();
                  result->Set();
                } else {
                  result->Set(fn());
                }
                return;
              } catch (...) {
                err = std::current_exception();
              }
              result->Fail(std::move(err));  // after the catch: err is the only reference
            },
            [result](const std::string& why) { result->Fail(std::make_exception_ptr(ConnectionBroken(why))); }});
  return Await(*result);
}

template <class R>
R Connection::Await(Handoff<R>& result) {
  if (!result.WaitFor(IoTimeout())) throw TimedOut();
  return result.Take();
}

}  // namespace machine::detail
