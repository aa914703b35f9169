#include "base/ctx/redis_permission_registry.hpp"

#include "base/ctx/token.hpp"
#include "base/ctx/token_floors.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace ctx {

namespace {

constexpr long long kLifetimeMs = 30LL * 60 * 1000;

std::string key(std::uint64_t userId) { return "korvane:permission-codes:" + std::to_string(userId); }
std::string floorKey(std::uint64_t userId) { return "korvane:token-floor:" + std::to_string(userId); }

// Raises a floor to ARGV[1] (never lowers it) and keeps it ARGV[2] ms, as
// long as a token issued before it could still claim to be valid.
constexpr const char* kRaiseFloor =
    "local held = tonumber(redis.call('GET', KEYS[1]) or '0') "
    "if tonumber(ARGV[1]) > held then redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) end "
    "return 1";
std::string valueKey(const std::string& k) { return "korvane:value:" + k; }

class RedisPermissionCodeRegistry final : public PermissionCodeRegistry {
 public:
  explicit RedisPermissionCodeRegistry(RedisSettings s)
      : link_(std::move(s), "权限码存储 redis 不可用, 需要权限码的请求和登录将答复服务器错误: ", "权限码存储 redis 已恢复") {}

  void SaveCodes(std::uint64_t userId, std::vector<std::string> codes) override {
    const auto k = key(userId);
    std::vector<std::string> save{"SADD", k};
    save.insert(save.end(), std::make_move_iterator(codes.begin()), std::make_move_iterator(codes.end()));
    std::vector<std::vector<std::string>> commands{{"MULTI"}, {"DEL", k}};
    if (save.size() > 2) {
      commands.push_back(std::move(save));
      commands.push_back({"PEXPIRE", k, std::to_string(kLifetimeMs)});
    }
    commands.push_back({"EXEC"});
    Pipeline(commands);  // throws when Redis is unreachable: the sign-in fails
  }

  // Throws when Redis cannot answer: the request fails as a server error, not
  // as a bad token.
  bool HasCode(std::uint64_t userId, const std::string& code) override {
    const auto k = key(userId);
    auto replies = Pipeline({{"SISMEMBER", k, code}, {"PEXPIRE", k, std::to_string(kLifetimeMs)}});
    return replies[0]->type == REDIS_REPLY_INTEGER && replies[0]->integer == 1;
  }

  void Remove(std::uint64_t userId) override { Pipeline({{"DEL", key(userId)}}); }

  void RaiseTokenFloor(std::uint64_t userId, std::int64_t floor) override {
    floors_.Raise(userId, floor);
    const auto keepMs =
        floor + std::chrono::duration_cast<std::chrono::milliseconds>(kTokenLifetime).count() + 1000 - nowMs();
    if (keepMs <= 0) return;
    Pipeline({{"EVAL", kRaiseFloor, "1", floorKey(userId), std::to_string(floor), std::to_string(keepMs)}});
  }

  void Check() override { Pipeline({{"PING"}}); }

  // The floor any instance raised. While Redis cannot answer, the floors this
  // instance raised, loaded at start or read before still hold.
  std::int64_t TokenFloor(std::uint64_t userId) override {
    try {
      const auto t = ReplyText(Pipeline({{"GET", floorKey(userId)}}).front());
      if (t) floors_.Raise(userId, std::stoll(*t));
    } catch (const std::exception&) {
    }
    return floors_.Get(userId);
  }

  void PutValue(const std::string& k, std::string value, std::chrono::milliseconds ttl) override {
    Pipeline({{"SET", valueKey(k), std::move(value), "PX", std::to_string(std::max<long long>(ttl.count(), 1))}});
  }

  std::optional<std::string> GetValue(const std::string& k) override {
    return ReplyText(Pipeline({{"GET", valueKey(k)}}).front());
  }

  std::optional<std::string> TakeValue(const std::string& k) override {
    return ReplyText(Pipeline({{"GETDEL", valueKey(k)}}).front());
  }

  bool AddOnce(const std::string& k, std::chrono::milliseconds ttl) override {
    const auto replies =
        Pipeline({{"SET", valueKey(k), "", "NX", "PX", std::to_string(std::max<long long>(ttl.count(), 1))}});
    return replies.front()->type == REDIS_REPLY_STATUS;  // a nil reply when the key was there
  }

 private:
  static long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
  }

  std::vector<RedisReply> Pipeline(const std::vector<std::vector<std::string>>& commands) {
    return link_.Pipeline(commands);
  }

  RedisLink link_;
  TokenFloors floors_;
};

}  // namespace

std::unique_ptr<PermissionCodeRegistry> NewRedisPermissionCodeRegistry(RedisSettings settings) {
  return std::make_unique<RedisPermissionCodeRegistry>(std::move(settings));
}

}  // namespace ctx
