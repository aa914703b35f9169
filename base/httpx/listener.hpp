#pragma once
// What every connection of one listener shares: the engine and the options,
// the work pool and the background work, the stopping flag, and the registry
// of live connections through which a stop reaches each of them.
#include "base/httpx/background.hpp"
#include "base/httpx/server.hpp"
#include "base/httpx/work_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace httpx {
class Engine;
}

namespace httpx::detail {

class Conn {
 public:
  virtual ~Conn() = default;
  /// Called on any thread once the listener stops.
  virtual void Shutdown() = 0;
};

class Listener;

/// Counts a live connection and lets the listener reach it when stopping.
class ConnSlot {
 public:
  ConnSlot(Listener& l, std::weak_ptr<Conn> c);
  ~ConnSlot();
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;

 private:
  Listener& listener_;
  std::uint64_t id_;
};

class Listener {
 public:
  Listener(const Engine& engine, const ServerOptions& opts, std::size_t workers)
      : engine_(engine), opts_(opts), pool_(workers, std::max<std::size_t>(workers, opts.MaxWorkers)) {}

  const Engine& engine() const { return engine_; }
  const ServerOptions& opts() const { return opts_; }
  WorkPool& pool() { return pool_; }
  BackgroundWork& background() { return background_; }
  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }
  std::size_t Connections() const { return count_.load(std::memory_order_relaxed); }

  std::uint64_t Register(std::weak_ptr<Conn> c) {
    count_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    const auto id = ++nextId_;
    conns_.emplace(id, std::move(c));
    return id;
  }
  void Unregister(std::uint64_t id) {
    {
      std::lock_guard lock(mu_);
      conns_.erase(id);
    }
    count_.fetch_sub(1, std::memory_order_relaxed);
  }

  /// Marks the listener as stopping and asks every connection to end.
  void ShutdownAll() {
    stopping_ = true;
    std::vector<std::shared_ptr<Conn>> live;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, w] : conns_)
        if (auto c = w.lock()) live.push_back(std::move(c));
    }
    for (auto& c : live) c->Shutdown();
  }

 private:
  const Engine& engine_;
  const ServerOptions& opts_;
  BackgroundWork background_;  // outlives the pool that runs it
  WorkPool pool_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> count_{0};
  std::mutex mu_;
  std::uint64_t nextId_ = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Conn>> conns_;
};

inline ConnSlot::ConnSlot(Listener& l, std::weak_ptr<Conn> c) : listener_(l), id_(l.Register(std::move(c))) {}
inline ConnSlot::~ConnSlot() { listener_.Unregister(id_); }

}  // namespace httpx::detail
