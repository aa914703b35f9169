#include "base/ctx/redis_permission_registry.hpp"

#include "base/ctx/token.hpp"
#include "base/ctx/token_floors.hpp"
#include "base/global/global.hpp"
#include "base/httpx/io_thread.hpp"
#include "base/logger/logger.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace ctx {

namespace {

constexpr long long kLifetimeMs = 30LL * 60 * 1000;

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

timeval toTimeval(std::chrono::milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

// A command's arguments in the form hiredis takes them.
struct Argv {
  explicit Argv(const std::vector<std::string>& cmd) {
    for (const auto& a : cmd) {
      data.push_back(a.data());
      lens.push_back(a.size());
    }
  }
  int Count() const { return static_cast<int>(data.size()); }
  std::vector<const char*> data;
  std::vector<size_t> lens;
};

std::string key(std::uint64_t userId) { return "korvane:permission-codes:" + std::to_string(userId); }
std::string floorKey(std::uint64_t userId) { return "korvane:token-floor:" + std::to_string(userId); }

// Raises a floor to ARGV[1] (never lowers it) and keeps it ARGV[2] ms, as
// long as a token issued before it could still claim to be valid.
constexpr const char* kRaiseFloor =
    "local held = tonumber(redis.call('GET', KEYS[1]) or '0') "
    "if tonumber(ARGV[1]) > held then redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) end "
    "return 1";
std::string valueKey(const std::string& k) { return "korvane:value:" + k; }

/// A bulk-string reply's text; nothing for nil.
std::optional<std::string> text(const Reply& r) {
  if (r->type != REDIS_REPLY_STRING) return std::nullopt;
  return std::string(r->str, r->len);
}

class RedisPermissionCodeRegistry final : public PermissionCodeRegistry {
 public:
  explicit RedisPermissionCodeRegistry(RedisSettings s) : settings_(std::move(s)) {}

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
      const auto t = text(Pipeline({{"GET", floorKey(userId)}}).front());
      if (t) floors_.Raise(userId, std::stoll(*t));
    } catch (const std::exception&) {
    }
    return floors_.Get(userId);
  }

  void PutValue(const std::string& k, std::string value, std::chrono::milliseconds ttl) override {
    Pipeline({{"SET", valueKey(k), std::move(value), "PX", std::to_string(std::max<long long>(ttl.count(), 1))}});
  }

  std::optional<std::string> GetValue(const std::string& k) override {
    return text(Pipeline({{"GET", valueKey(k)}}).front());
  }

  std::optional<std::string> TakeValue(const std::string& k) override {
    return text(Pipeline({{"GETDEL", valueKey(k)}}).front());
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

  // Sends the commands in one round trip on a pooled connection and returns
  // their replies; an error reply or a broken connection throws. A pooled
  // connection that broke while idle (Redis restarted since) is dropped and
  // the commands go once more on a fresh one.
  std::vector<Reply> Pipeline(const std::vector<std::vector<std::string>>& commands) {
    httpx::MayBlock("a Redis command");
    std::vector<Reply> replies;
    try {
      auto c = Idle();
      if (c) {
        try {
          replies = Send(c.get(), commands);
        } catch (const LinkError&) {
          c.reset();
        }
      }
      if (!c) {
        c = Connect();
        replies = Send(c.get(), commands);
      }
      Release(std::move(c));
    } catch (const std::exception& e) {
      Failed(e.what());
      throw;
    }
    Recovered();
    return replies;
  }

  // The connection failed (not an error reply): it is of no further use.
  struct LinkError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  static std::vector<Reply> Send(redisContext* c, const std::vector<std::vector<std::string>>& commands) {
    std::vector<Reply> replies;
    for (const auto& cmd : commands) {
      Argv argv(cmd);
      if (redisAppendCommandArgv(c, argv.Count(), argv.data.data(), argv.lens.data()) != REDIS_OK)
        throw LinkError(std::string("redis: ") + c->errstr);
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
      void* r = nullptr;
      if (redisGetReply(c, &r) != REDIS_OK || !r) throw LinkError(std::string("redis: ") + c->errstr);
      replies.emplace_back(static_cast<redisReply*>(r));
    }
    // Every reply is read before an error reply throws, so that the
    // connection stays in step and goes back to the pool.
    for (const auto& r : replies)
      if (r->type == REDIS_REPLY_ERROR) throw std::runtime_error("redis: " + std::string(r->str, r->len));
    return replies;
  }

  Context Idle() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return nullptr;
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }

  Context Connect() {
    Context c(redisConnectWithTimeout(settings_.Host.c_str(), settings_.Port, toTimeval(settings_.Timeout)));
    if (!c) throw std::runtime_error("redis: cannot allocate a connection");
    if (c->err) throw std::runtime_error(std::string("redis: ") + c->errstr);
    const auto tv = toTimeval(settings_.Timeout);
    redisSetTimeout(c.get(), tv);
    if (!settings_.Password.empty()) Check(c.get(), {"AUTH", settings_.Password});
    if (settings_.Db != 0) Check(c.get(), {"SELECT", std::to_string(settings_.Db)});
    return c;
  }

  static void Check(redisContext* c, const std::vector<std::string>& cmd) {
    Argv argv(cmd);
    Reply r(static_cast<redisReply*>(redisCommandArgv(c, argv.Count(), argv.data.data(), argv.lens.data())));
    if (!r) throw std::runtime_error(std::string("redis: ") + c->errstr);
    if (r->type == REDIS_REPLY_ERROR) throw std::runtime_error("redis: " + std::string(r->str, r->len));
  }

  void Release(Context c) {
    std::lock_guard lock(mu_);
    if (idle_.size() < 8) idle_.push_back(std::move(c));
  }

  void Failed(const std::string& why) {
    if (!down_.exchange(true)) global::Log->Error("权限码存储 redis 不可用, 需要权限码的请求和登录将答复服务器错误: " + why);
  }

  void Recovered() {
    if (down_.exchange(false)) global::Log->Info("权限码存储 redis 已恢复");
  }

  RedisSettings settings_;
  TokenFloors floors_;
  std::mutex mu_;
  std::vector<Context> idle_;
  std::atomic<bool> down_{false};
};

}  // namespace

std::unique_ptr<PermissionCodeRegistry> NewRedisPermissionCodeRegistry(RedisSettings settings) {
  return std::make_unique<RedisPermissionCodeRegistry>(std::move(settings));
}

}  // namespace ctx
