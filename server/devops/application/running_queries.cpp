/*
 * Keeps one mutex-guarded entry per statement from Start to Finish, with OnConnection setting or
 * clearing its connection in between and Cancel leaving a mark that OnConnection and Finish read.
 */
#include "server/devops/application/running_queries.hpp"

#include "base/biz/biz_error.hpp"

namespace application {

bool RunningQueries::Start(const Key& key) {
  const std::lock_guard lock(mu_);
  return running_.try_emplace(key).second;
}

void RunningQueries::OnConnection(const Key& key, std::optional<std::uint64_t> connectionId) {
  const std::lock_guard lock(mu_);
  auto& entry = running_.at(key);
  // Clearing with nullopt passes even after Cancel, so a cancelled statement can still give up its
  // connection.
  if (connectionId && entry.Cancelled) throw biz::NewBizErr("查询已取消");
  entry.ConnectionId = connectionId;
}

bool RunningQueries::Finish(const Key& key) {
  const std::lock_guard lock(mu_);
  const auto node = running_.extract(key);
  return !node.empty() && node.mapped().Cancelled;
}

std::pair<std::unique_lock<std::mutex>, std::optional<std::uint64_t>> RunningQueries::Cancel(const Key& key,
                                                                                            bool& found) {
  std::unique_lock lock(mu_);
  const auto it = running_.find(key);
  found = it != running_.end();
  if (!found) return {std::unique_lock<std::mutex>(), std::nullopt};
  it->second.Cancelled = true;
  if (!it->second.ConnectionId) return {std::unique_lock<std::mutex>(), std::nullopt};
  // The caller gets mu_ still locked: until it lets go, OnConnection and Finish wait, so the entry
  // keeps this id.
  return {std::move(lock), it->second.ConnectionId};
}

}  // namespace application
