#include "server/devops/infrastructure/db/conn_pool.hpp"

#include "server/devops/infrastructure/db/sql_error.hpp"

#include <algorithm>

namespace db {

ConnPool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), conn_(std::move(other.conn_)), createdAt_(other.createdAt_) {}

ConnPool::Lease::~Lease() {
  if (conn_) pool_->giveBack(std::move(conn_), createdAt_);
}

ConnPool::ConnPool(ConnParams params, Settings settings, Clock clock)
    : params_(std::move(params)), settings_(settings), clock_(std::move(clock)) {
  if (settings_.IdleGrace.count() > 0) reaper_ = std::thread([this] { closeSurplus(); });
}

ConnPool::~ConnPool() {
  Close();
  if (reaper_.joinable()) reaper_.join();
}

ConnPool::Lease ConnPool::Acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) throw SqlError(0, "sql: database is closed");
    if (!idle_.empty()) {
      Idle item = std::move(idle_.back());
      idle_.pop_back();
      if (!expired(item.createdAt) && item.conn->Alive()) return Lease(this, std::move(item.conn), item.createdAt);
      // Too old, or the server has dropped it (a restart, a kill): close it and look again.
      --open_;
      lock.unlock();
      item.conn.reset();
      freed_.notify_one();
      lock.lock();
      continue;
    }
    if (open_ < settings_.MaxOpen) {
      ++open_;
      lock.unlock();
      try {
        auto conn = Connection::Open(params_);
        return Lease(this, std::move(conn), clock_());
      } catch (...) {
        lock.lock();
        --open_;
        freed_.notify_one();
        throw;
      }
    }
    ++waiting_;
    freed_.wait(lock);
    --waiting_;
  }
}

void ConnPool::giveBack(std::unique_ptr<Connection> conn, TimePoint createdAt) {
  // Nothing one caller did to the session (a named lock, a variable) reaches the next one.
  if (!expired(createdAt)) conn->Reset();
  {
    std::lock_guard lock(mu_);
    // Keep up to MaxIdle unused connections, more while callers are waiting
    // for one or while the ones beyond may still be reused within their grace.
    const bool keep = !closed_ && !conn->Broken() && !expired(createdAt) &&
                      (idle_.size() < std::max(settings_.MaxIdle, waiting_) || settings_.IdleGrace.count() > 0);
    if (keep) {
      idle_.push_back({std::move(conn), createdAt, std::chrono::steady_clock::now()});
      // A reaper waiting for a deadline already wakes in time for this one.
      if (idle_.size() > settings_.MaxIdle && !reaperTimed_) surplus_.notify_one();
    } else {
      --open_;
    }
  }
  freed_.notify_one();
  conn.reset();  // closing talks to the server: outside the lock
}

void ConnPool::closeSurplus() {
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

void ConnPool::Close() {
  std::vector<Idle> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= idle_.size();
    idle.swap(idle_);
  }
  freed_.notify_all();
  surplus_.notify_all();
}

}  // namespace db
