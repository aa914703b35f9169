#pragma once
// A bounded pool of connections to one managed database.
//
// At most MaxOpen connections exist at a time; a caller that finds none free
// waits until one is returned rather than opening another. A connection is
// closed once it is MaxLifetime old (checked when it is taken or returned) or
// when it is broken. At most MaxIdle unused connections stay open: the ones
// beyond are kept for IdleGrace after they come back, for the next callers,
// and then closed, so a steady load does not close and reopen connections.
// A connection that comes back is reset (Connection::Reset) before it is
// kept; one that cannot be reset is closed.
#include "server/devops/infrastructure/db/connection.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace db {

class ConnPool {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  struct Settings {
    std::chrono::seconds MaxLifetime{100};
    std::size_t MaxOpen = 5;
    std::size_t MaxIdle = 1;
    std::chrono::milliseconds IdleGrace{1000};  // 0: close the ones beyond MaxIdle at once
  };

  /// A connection on loan; it goes back to the pool when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }

   private:
    friend class ConnPool;
    Lease(ConnPool* pool, std::unique_ptr<Connection> conn, TimePoint createdAt)
        : pool_(pool), conn_(std::move(conn)), createdAt_(createdAt) {}
    ConnPool* pool_;
    std::unique_ptr<Connection> conn_;
    TimePoint createdAt_;
  };

  ConnPool(ConnParams params, Settings settings, Clock clock = [] { return std::chrono::steady_clock::now(); });
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  /// A free connection: an idle one, a new one while fewer than MaxOpen exist,
  /// else the next one returned. Raises SqlError when connecting fails or the
  /// pool is closed. Leases must end before the pool is destroyed.
  Lease Acquire();
  /// Closes the idle connections now and every leased one when it comes back;
  /// later and waiting Acquire calls fail.
  void Close();

 private:
  struct Idle {
    std::unique_ptr<Connection> conn;
    TimePoint createdAt;
    std::chrono::steady_clock::time_point returnedAt;
  };
  bool expired(TimePoint createdAt) const { return clock_() - createdAt >= settings_.MaxLifetime; }
  void giveBack(std::unique_ptr<Connection> conn, TimePoint createdAt);
  /// Closes the idle connections beyond MaxIdle once their grace has passed, until the pool closes.
  void closeSurplus();

  const ConnParams params_;
  const Settings settings_;
  const Clock clock_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::condition_variable surplus_;  // wakes closeSurplus
  std::vector<Idle> idle_;           // in the order they came back; callers take the last

  std::size_t open_ = 0;     // connections that exist or are being opened
  std::size_t waiting_ = 0;  // callers blocked in Acquire
  bool closed_ = false;
  bool reaperTimed_ = false;  // closeSurplus waits for the grace of the oldest idle connection
  std::thread reaper_;  // runs closeSurplus when there is a grace; started last
};

}  // namespace db
