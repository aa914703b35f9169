#include "server/devops/infrastructure/machine/connection.hpp"

#include <libssh/libssh.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace machine::detail {

namespace {

// How long the loop sleeps when nothing is going on; any packet or handed-in
// work wakes it at once.
constexpr int kIdlePollMs = 1000;

int drainWakeFd(socket_t fd, int, void*) {
  std::uint64_t count = 0;
  while (::read(fd, &count, sizeof count) > 0) {
  }
  return 0;
}

}  // namespace

Connection::Connection(ConnInfo info, SessionPtr session) : info_(std::move(info)), session_(std::move(session)) {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) throw SshError(fmt::format("eventfd: {}", std::strerror(errno)));
  socketFd_ = ssh_get_fd(session_.get());
  event_ = ssh_event_new();
  if (!event_ || ssh_event_add_session(event_, session_.get()) != SSH_OK ||
      ssh_event_add_fd(event_, wakeFd_, POLLIN, drainWakeFd, nullptr) != SSH_OK) {
    if (event_) ssh_event_free(event_);
    ::close(wakeFd_);
    throw SshError(fmt::format("cannot set up the event loop of machine {}", Describe(info_)));
  }
}

std::shared_ptr<Connection> Connection::Start(ConnInfo info, SessionPtr session) {
  std::shared_ptr<Connection> conn(new Connection(std::move(info), std::move(session)));
  std::lock_guard lock(conn->mu_);
  conn->thread_ = std::thread([conn] { conn->loop(); });
  conn->owner_ = conn->thread_.get_id();
  return conn;
}

Connection::~Connection() {
  if (thread_.joinable()) {
    if (std::this_thread::get_id() == thread_.get_id()) {
      thread_.detach();  // the thread's own last reference: it is returning
    } else {
      thread_.join();
    }
  }
  ::close(wakeFd_);
}

void Connection::post(Task task) {
  if (std::this_thread::get_id() == owner_) {
    throw std::logic_error("the SSH connection's thread cannot wait for its own work");
  }
  enqueue(std::move(task));
}

void Connection::Send(std::function<void()> fn, const std::function<void(const std::string& why)>& fail) {
  try {
    enqueue(Task{[fn = std::move(fn), fail] {
                   try {
                     fn();
                   } catch (const std::exception& e) {
                     fail(e.what());
                   }
                 },
                 fail});
  } catch (const ConnectionBroken& e) {
    fail(e.what());
  }
}

void Connection::enqueue(Task task) {
  {
    std::lock_guard lock(mu_);
    if (!endMessage_.empty()) throw ConnectionBroken(endMessage_);
    tasks_.push_back(std::move(task));
  }
  wake();
}

void Connection::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void Connection::Add(std::shared_ptr<Activity> activity) { activities_.push_back(std::move(activity)); }

bool Connection::Alive() const {
  ssh_session s = session_.get();
  return s && ssh_is_connected(s) && (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

ConnectionBroken Connection::Broken(const std::string& why) {
  if (brokenReason_.empty()) brokenReason_ = why;
  ended_ = true;
  return ConnectionBroken(fmt::format("connection to machine {} broken: {}", Describe(info_), why));
}

ConnectionBroken Connection::Stall(const std::string& why) {
  {
    std::lock_guard lock(mu_);
    if (stallReason_.empty()) stallReason_ = why;
    stopRequested_ = true;
    // Under the lock: once the session is freed the number may be reused.
    if (!socketFreed_ && socketFd_ >= 0) ::shutdown(socketFd_, SHUT_RDWR);
  }
  ended_ = true;
  wake();
  return ConnectionBroken(why + "; its connection was closed");
}

ConnectionBroken Connection::TimedOut() {
  return Stall(fmt::format("machine {} did not answer within {:g} s", Describe(info_),
                           static_cast<double>(IoTimeout().count()) / 1000));
}

void Connection::Close() {
  {
    std::lock_guard lock(mu_);
    stopRequested_ = true;
  }
  ended_ = true;
  wake();
  if (std::this_thread::get_id() == owner_) return;
  bool finished = false;
  {
    std::unique_lock lock(mu_);
    finished = finishedCv_.wait_for(lock, IoTimeout(), [this] { return finished_; });
  }
  // The owner thread is held in a request the machine does not answer.
  if (!finished) TimedOut();
  {
    std::unique_lock lock(mu_);
    finishedCv_.wait(lock, [this] { return finished_; });
  }
  // The thread's last steps (dropping its reference, the crypto library's
  // per-thread state) are over too when Close returns, so that nothing of the
  // connection is still running when the process ends.
  std::lock_guard join(joinMu_);
  if (thread_.joinable()) thread_.join();
}

void Connection::loop() {
  { std::lock_guard lock(mu_); }  // Start has finished setting up
  for (;;) {
    bool busy = runTasks();
    busy = stepActivities() || busy;
    if (brokenReason_.empty() && !Alive()) Broken(fmt::format("connection lost ({})", ssh_get_error(Raw())));
    if (!brokenReason_.empty()) break;
    {
      std::lock_guard lock(mu_);
      if (stopRequested_) break;
      busy = busy || !tasks_.empty();
    }
    if (ssh_event_dopoll(event_, busy ? 0 : kIdlePollMs) == SSH_ERROR && !Alive()) {
      Broken(fmt::format("connection lost ({})", ssh_get_error(Raw())));
    }
  }
  shutdown();
}

bool Connection::runTasks() {
  std::deque<Task> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(tasks_);
  }
  const bool any = !batch.empty();
  while (!batch.empty()) {
    if (ended_) {
      // A caller may have stopped waiting (Stall): its work must not run on.
      // The end fails what is left.
      std::lock_guard lock(mu_);
      tasks_.insert(tasks_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      break;
    }
    auto task = std::move(batch.front());
    batch.pop_front();
    task.run();
  }
  return any;
}

bool Connection::stepActivities() {
  bool busy = false;
  for (std::size_t i = 0; i < activities_.size();) {
    auto progress = Activity::Progress::Done;
    try {
      progress = activities_[i]->Step();
    } catch (const std::exception& e) {
      activities_[i]->Abort(e.what());
    }
    if (progress == Activity::Progress::Done) {
      activities_.erase(activities_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    busy = busy || progress == Activity::Progress::Busy;
    ++i;
  }
  return busy;
}

void Connection::shutdown() {
  ended_ = true;
  std::deque<Task> pending;
  std::string why;
  {
    std::lock_guard lock(mu_);
    if (!stallReason_.empty()) brokenReason_ = stallReason_;
    why = fmt::format("machine {}: {}", Describe(info_),
                      brokenReason_.empty() ? "connection closed" : "connection broken: " + brokenReason_);
    endMessage_ = why;
    pending.swap(tasks_);
  }
  // No output handler may run once a waiter was woken: a woken caller may
  // free what its handler writes into. So every activity lets go of its
  // handlers first; then the waiting calls fail and the activities end.
  for (const auto& activity : activities_) activity->Detach();
  for (auto& task : pending) task.fail(why);
  while (!activities_.empty()) {
    auto activity = std::move(activities_.back());
    activities_.pop_back();
    activity->Abort(why);
  }
  ssh_event_remove_fd(event_, wakeFd_);
  ssh_event_remove_session(event_, session_.get());
  ssh_event_free(event_);
  event_ = nullptr;
  {
    std::lock_guard lock(mu_);
    socketFreed_ = true;
  }
  session_.reset();
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  finishedCv_.notify_all();
}

}  // namespace machine::detail
