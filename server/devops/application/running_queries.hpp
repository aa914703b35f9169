#pragma once
// The console statements running now, each under the query id its client
// chose, so that the account that started one can stop it.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace application {

class RunningQueries {
 public:
  struct Key {
    std::uint64_t DbId = 0;
    std::uint64_t AccountId = 0;
    std::string QueryId;
    auto operator<=>(const Key&) const = default;
  };

  /// Registers a statement about to run; false when one with the key runs already.
  bool Start(const Key& key);
  /// Tells the connection the statement runs on (nullopt: it has ended there).
  /// Raises BizError "查询已取消" when the statement was cancelled before it got one.
  void OnConnection(const Key& key, std::optional<std::uint64_t> connectionId);
  /// Removes the statement; true when it was cancelled meanwhile.
  bool Finish(const Key& key);
  /// Marks the statement cancelled and gives its connection, with a lock
  /// under which the statement keeps that connection. The lock holds nothing
  /// and the id is absent when the key runs nothing or has no connection yet;
  /// found tells whether the key runs a statement at all.
  std::pair<std::unique_lock<std::mutex>, std::optional<std::uint64_t>> Cancel(const Key& key, bool& found);

 private:
  struct Entry {
    std::optional<std::uint64_t> ConnectionId;
    bool Cancelled = false;
  };
  std::mutex mu_;
  std::map<Key, Entry> running_;
};

}  // namespace application
