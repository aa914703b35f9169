#pragma once
// One result handed from the connection's thread to the thread waiting for it.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace machine::detail {

/// A value or an error, set once by the connection's thread and taken once by
/// the waiting thread. The waiter moves the error out, so that an exception
/// object only ever belongs to one thread at a time: its reference count is
/// kept inside the C++ runtime, where ThreadSanitizer does not see it, and an
/// object released by two threads is reported as a race. For the same reason
/// every waiter gets an exception object of its own, never a shared one.
template <class T>
class Handoff {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  template <class... V>
  void Set(V&&... value) {
    {
      std::lock_guard lock(mu_);
      if (ready_) return;
      value_.emplace(std::forward<V>(value)...);
      ready_ = true;
    }
    cv_.notify_all();
  }

  void Fail(std::exception_ptr err) {
    {
      std::lock_guard lock(mu_);
      if (ready_) return;
      err_ = std::move(err);
      ready_ = true;
    }
    cv_.notify_all();
  }

  /// Waits at most timeout for the value or error to be set; true once set.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return ready_; });
  }

  T Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
    if (err_) {
      std::exception_ptr err = std::move(err_);
      err_ = nullptr;
      lock.unlock();
      std::rethrow_exception(std::move(err));
    }
    if constexpr (!std::is_void_v<T>) return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::optional<Stored> value_;
  std::exception_ptr err_;
};

}  // namespace machine::detail
