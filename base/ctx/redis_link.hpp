#pragma once
// A small pool of connections to one Redis server, sending commands in one
// round trip each and telling when Redis stops and starts answering.
#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ctx {

struct RedisSettings {
  std::string Host = "127.0.0.1";
  int Port = 6379;
  std::string Password;  // empty: no AUTH
  int Db = 0;
  std::chrono::milliseconds Timeout{2000};  // connect and each reply
};

struct RedisReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyFree>;

/// A bulk-string reply's text; nothing for nil.
std::optional<std::string> ReplyText(const RedisReply& r);

class RedisLink {
 public:
  /// One log line marks the start of each outage (downLine followed by the
  /// reason) and one its end (upLine).
  RedisLink(RedisSettings settings, std::string downLine, std::string upLine);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  /// Sends the commands in one round trip on a pooled connection and returns
  /// their replies; an error reply or a broken connection throws. A pooled
  /// connection that broke while idle (Redis restarted since) is dropped and
  /// the commands go once more on a fresh one.
  std::vector<RedisReply> Pipeline(const std::vector<std::vector<std::string>>& commands);

 private:
  struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  using Context = std::unique_ptr<redisContext, ContextFree>;

  Context idle();
  Context connect();
  void release(Context c);
  void failed(const std::string& why);
  void recovered();

  const RedisSettings settings_;
  const std::string downLine_;
  const std::string upLine_;
  std::mutex mu_;
  std::vector<Context> idle_;
  std::atomic<bool> down_{false};
};

}  // namespace ctx
