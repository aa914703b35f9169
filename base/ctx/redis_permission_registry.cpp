#include "base/ctx/redis_permission_registry.hpp"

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

  bool HasCode(std::uint64_t userId, const std::string& code) override {
    const auto k = key(userId);
    try {
      auto replies = Pipeline({{"SISMEMBER", k, code}, {"PEXPIRE", k, std::to_string(kLifetimeMs)}});
      return replies[0]->type == REDIS_REPLY_INTEGER && replies[0]->integer == 1;
    } catch (const std::exception&) {
      return false;  // fail closed
    }
  }

  void Remove(std::uint64_t userId) override { Pipeline({{"DEL", key(userId)}}); }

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
  // Sends the commands in one round trip on a pooled connection and returns
  // their replies; an error reply or a broken connection throws.
  std::vector<Reply> Pipeline(const std::vector<std::vector<std::string>>& commands) {
    std::vector<Reply> replies;
    try {
      auto c = Acquire();
      for (const auto& cmd : commands) {
        Argv argv(cmd);
        if (redisAppendCommandArgv(c.get(), argv.Count(), argv.data.data(), argv.lens.data()) != REDIS_OK)
          throw std::runtime_error(std::string("redis: ") + c->errstr);
      }
      for (std::size_t i = 0; i < commands.size(); ++i) {
        void* r = nullptr;
        if (redisGetReply(c.get(), &r) != REDIS_OK || !r) throw std::runtime_error(std::string("redis: ") + c->errstr);
        replies.emplace_back(static_cast<redisReply*>(r));
        if (replies.back()->type == REDIS_REPLY_ERROR)
          throw std::runtime_error("redis: " + std::string(replies.back()->str, replies.back()->len));
      }
      Release(std::move(c));
    } catch (const std::exception& e) {
      Failed(e.what());
      throw;
    }
    Recovered();
    return replies;
  }

  Context Acquire() {
    httpx::MayBlock("a Redis command");
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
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
    if (!down_.exchange(true)) global::Log->Error("权限码存储 redis 不可用, 需要权限码的请求将被拒绝: " + why);
  }

  void Recovered() {
    if (down_.exchange(false)) global::Log->Info("权限码存储 redis 已恢复");
  }

  RedisSettings settings_;
  std::mutex mu_;
  std::vector<Context> idle_;
  std::atomic<bool> down_{false};
};

}  // namespace

std::unique_ptr<PermissionCodeRegistry> NewRedisPermissionCodeRegistry(RedisSettings settings) {
  return std::make_unique<RedisPermissionCodeRegistry>(std::move(settings));
}

}  // namespace ctx
