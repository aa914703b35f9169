#pragma once
// A bounded pool of connections of one kind C (a connection type over this
// layer), safe for concurrent use. Its owner names in Settings what differs
// between pools: how a connection is opened, the limits, the check of an idle
// connection before it is lent, and what is done to one that comes back.
//
// Rules: at most MaxOpen connections exist at once (0: no limit); a caller that
// finds none free waits until another caller returns one rather than opening
// another. A returned connection is kept while fewer than MaxIdle are idle or
// while callers wait for one (MaxIdle 0 keeps none for later, but still hands
// one to a waiting caller); with an IdleGrace the ones beyond
// MaxIdle are kept that long after they came back, for the next callers, and
// then closed by the pool's own thread, so a steady load does not close and
// reopen connections. A connection marked broken on its lease, one that the
// return hook finds unfit and one MaxLifetime old (checked when it is taken or
// returned) is closed, never lent again. Connections close outside the lock
// (closing talks to the server).
#include "base/mysqlx/mysqlx.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace mysqlx {

struct PoolStats {
  std::size_t Open = 0;  // lent, idle or being opened
  std::size_t Idle = 0;
  std::size_t Waiting = 0;      // callers waiting for a connection now
  std::uint64_t WaitCount = 0;  // Acquire calls that had to wait, since the pool was made
};

template <class C>
class Pool {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Settings {
    /// A new connection; throws what its owner raises when connecting fails.
    std::function<std::unique_ptr<C>()> Open = {};
    std::size_t MaxOpen = 0;  // 0: no limit
    std::size_t MaxIdle = 0;
    std::chrono::milliseconds IdleGrace{0};  // 0: the ones beyond MaxIdle close at once
    std::chrono::seconds MaxLifetime{0};     // 0: no limit
    /// Checked on an idle connection before it is lent (under the pool's lock,
    /// so it must not block); one found unusable is closed. Null: every one is.
    std::function<bool(C&)> Usable = {};
    /// Run on a sound connection that comes back, before it is kept; false
    /// closes it. Null: kept as it is.
    std::function<bool(C&)> OnReturn = {};
    /// Raises the error of Acquire on a closed pool.
    std::function<void()> RaiseClosed = [] { throw std::logic_error("connection pool is closed"); };
    /// The clock of MaxLifetime.
    std::function<TimePoint()> Now = [] { return std::chrono::steady_clock::now(); };
  };

  /// A connection on loan; it goes back to the pool when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : pool_(other.pool_), conn_(std::move(other.conn_)), createdAt_(other.createdAt_), broken_(other.broken_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ != nullptr && conn_ != nullptr) pool_->giveBack(std::move(conn_), createdAt_, broken_);
    }
    C* operator->() const { return conn_.get(); }
    C& operator*() const { return *conn_; }

    /// The connection is closed when it comes back.
    void MarkBroken() { broken_ = true; }
    /// Replaces the connection by a new one in the same slot. When opening
    /// fails the slot is given up and the lease holds none.
    void Reconnect() {
      conn_.reset();
      broken_ = false;
      try {
        conn_ = pool_->settings_.Open();
      } catch (...) {
        pool_->giveBack(nullptr, createdAt_, true);
        pool_ = nullptr;
        throw;
      }
      createdAt_ = pool_->settings_.Now();
    }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<C> conn, TimePoint createdAt)
        : pool_(pool), conn_(std::move(conn)), createdAt_(createdAt) {}
    Pool* pool_;
    std::unique_ptr<C> conn_;
    TimePoint createdAt_;
    bool broken_ = false;
  };

  explicit Pool(Settings settings) : settings_(std::move(settings)) {
    if (settings_.IdleGrace.count() > 0) reaper_ = std::thread([this] { closeSurplus(); });
  }
  /// Leases must end before the pool goes.
  ~Pool() {
    Close();
    if (reaper_.joinable()) reaper_.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  /// A free connection: an idle one, a new one while fewer than MaxOpen exist,
  /// else the next one returned. Throws what Settings::Open throws, or
  /// RaiseClosed's error once the pool is closed.
  Lease Acquire() {
    EnterThread();
    std::unique_lock lock(mu_);
    bool counted = false;
    for (;;) {
      if (closed_) settings_.RaiseClosed();
      if (!idle_.empty()) {
        Idle item = std::move(idle_.back());
        idle_.pop_back();
        if (!expired(item.createdAt) && (!settings_.Usable || settings_.Usable(*item.conn)))
          return Lease(this, std::move(item.conn), item.createdAt);
        // Too old, or the server has dropped it (a restart, a kill): close it and look again.
        --open_;
        lock.unlock();
        item.conn.reset();
        freed_.notify_one();
        lock.lock();
        continue;
      }
      if (settings_.MaxOpen == 0 || open_ < settings_.MaxOpen) break;
      if (!counted) {
        ++waitCount_;
        counted = true;
      }
      ++waiting_;
      freed_.wait(lock);
      --waiting_;
    }
    ++open_;  // the slot is ours; connect without holding the lock
    lock.unlock();
    try {
      return Lease(this, settings_.Open(), settings_.Now());
    } catch (...) {
      giveBack(nullptr, {}, true);
      throw;
    }
  }

  /// Closes the idle connections now and every lent one when it comes back;
  /// later and waiting Acquire calls fail.
  void Close() {
    std::vector<Idle> idle;  // closed when this returns, outside the lock
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      open_ -= idle_.size();
      idle.swap(idle_);
    }
    freed_.notify_all();
    surplus_.notify_all();
  }

  PoolStats Stats() const {
    std::lock_guard lock(mu_);
    return PoolStats{open_, idle_.size(), waiting_, waitCount_};
  }

 private:
  struct Idle {
    std::unique_ptr<C> conn;
    TimePoint createdAt;
    std::chrono::steady_clock::time_point returnedAt;
  };

  bool expired(TimePoint createdAt) const {
    return settings_.MaxLifetime.count() > 0 && settings_.Now() - createdAt >= settings_.MaxLifetime;
  }

  // conn is null when its slot is given up (a failed connect).
  void giveBack(std::unique_ptr<C> conn, TimePoint createdAt, bool broken) {
    bool fit = conn != nullptr && !broken && !expired(createdAt);
    if (fit && settings_.OnReturn) fit = settings_.OnReturn(*conn);
    {
      std::lock_guard lock(mu_);
      const bool keep = fit && !closed_ &&
                        (idle_.size() < settings_.MaxIdle || waiting_ > 0 || settings_.IdleGrace.count() > 0);
      if (keep) {
        idle_.push_back({std::move(conn), createdAt, std::chrono::steady_clock::now()});
        // A reaper waiting for a deadline already wakes in time for this one.
        if (idle_.size() > settings_.MaxIdle && !reaperTimed_) surplus_.notify_one();
      } else {
        --open_;
      }
    }
    freed_.notify_one();
    conn.reset();
  }

  // Closes the idle connections beyond MaxIdle once their grace has passed, until the pool closes.
  void closeSurplus() {
    std::unique_lock lock(mu_);
    while (!closed_) {
      if (idle_.size() <= settings_.MaxIdle) {
        surplus_.wait(lock);
        continue;
      }
      // The connection that came back longest ago goes first.
      const auto due = idle_.front().returnedAt + settings_.IdleGrace;
      if (std::chrono::steady_clock::now() < due) {
        reaperTimed_ = true;
        surplus_.wait_until(lock, due);
        reaperTimed_ = false;
        continue;
      }
      auto conn = std::move(idle_.front().conn);
      idle_.erase(idle_.begin());
      --open_;
      lock.unlock();
      conn.reset();
      freed_.notify_one();
      lock.lock();
    }
  }

  const Settings settings_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::condition_variable surplus_;  // wakes closeSurplus
  std::vector<Idle> idle_;           // in the order they came back; callers take the last
  std::size_t open_ = 0;
  std::size_t waiting_ = 0;
  std::uint64_t waitCount_ = 0;
  bool closed_ = false;
  bool reaperTimed_ = false;  // closeSurplus waits for the grace of the oldest idle connection
  std::thread reaper_;        // runs closeSurplus when there is a grace; started last
};

}  // namespace mysqlx
