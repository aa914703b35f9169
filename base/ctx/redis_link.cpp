/*
 * Sends batches of Redis commands over a small pool of blocking hiredis connections. Pipeline
 * takes an idle connection or opens one, queues the commands, reads their replies in order and
 * returns the connection to the pool after a success. A broken pooled connection is replaced once
 * by a new one; other failures are thrown to the caller. A shared flag limits the log to changes
 * between failing and working.
 */
#include "base/ctx/redis_link.hpp"

#include "base/global/global.hpp"
#include "base/httpx/io_thread.hpp"
#include "base/logger/logger.hpp"

#include <stdexcept>

namespace ctx {

namespace {

// Splits into seconds and microseconds: 1500 ms gives 1 and 500000.
timeval toTimeval(std::chrono::milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

// A command's arguments in the form hiredis takes them.
struct Argv {
  // Keeps pointers into the strings of cmd, which must outlive this object unchanged. The lengths
  // go along, so arguments may contain zero bytes.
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

// The connection failed (not an error reply): it is of no further use.
struct LinkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<RedisReply> send(redisContext* c, const std::vector<std::vector<std::string>>& commands) {
  std::vector<RedisReply> replies;
  for (const auto& cmd : commands) {
    Argv argv(cmd);
    // This only fills the output buffer; the first redisGetReply sends it, so the batch does not
    // wait for a reply between commands.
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

void check(redisContext* c, const std::vector<std::string>& cmd) {
  Argv argv(cmd);
  RedisReply r(static_cast<redisReply*>(redisCommandArgv(c, argv.Count(), argv.data.data(), argv.lens.data())));
  if (!r) throw std::runtime_error(std::string("redis: ") + c->errstr);
  if (r->type == REDIS_REPLY_ERROR) throw std::runtime_error("redis: " + std::string(r->str, r->len));
}

}  // namespace

std::optional<std::string> ReplyText(const RedisReply& r) {
  if (r->type != REDIS_REPLY_STRING) return std::nullopt;
  return std::string(r->str, r->len);
}

RedisLink::RedisLink(RedisSettings settings, std::string downLine, std::string upLine)
    : settings_(std::move(settings)), downLine_(std::move(downLine)), upLine_(std::move(upLine)) {}

RedisLink::~RedisLink() = default;

std::vector<RedisReply> RedisLink::Pipeline(const std::vector<std::vector<std::string>>& commands) {
  httpx::MayBlock("a Redis command");
  std::vector<RedisReply> replies;
  try {
    auto c = idle();
    if (c) {
      try {
        // A pooled connection may have been closed while idle, so a LinkError here leads to a
        // second send on a new one. The server may already have run some commands by then, so they
        // must bear repeating.
        replies = send(c.get(), commands);
      } catch (const LinkError&) {
        c.reset();
      }
    }
    if (!c) {
      c = connect();
      replies = send(c.get(), commands);
    }
    release(std::move(c));
  } catch (const std::exception& e) {
    failed(e.what());
    throw;
  }
  recovered();
  return replies;
}

RedisLink::Context RedisLink::idle() {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return nullptr;
  auto c = std::move(idle_.back());
  idle_.pop_back();
  return c;
}

RedisLink::Context RedisLink::connect() {
  Context c(redisConnectWithTimeout(settings_.Host.c_str(), settings_.Port, toTimeval(settings_.Timeout)));
  if (!c) throw std::runtime_error("redis: cannot allocate a connection");
  if (c->err) throw std::runtime_error(std::string("redis: ") + c->errstr);
  const auto tv = toTimeval(settings_.Timeout);
  // The timeout given at connect covers connecting only; this one bounds the reads and writes that
  // follow.
  redisSetTimeout(c.get(), tv);
  // AUTH goes first, since a server that demands a password refuses SELECT before it. Database 0
  // is where a new connection starts.
  if (!settings_.Password.empty()) check(c.get(), {"AUTH", settings_.Password});
  if (settings_.Db != 0) check(c.get(), {"SELECT", std::to_string(settings_.Db)});
  return c;
}

void RedisLink::release(Context c) {
  std::lock_guard lock(mu_);
  // With eight connections idle, a further one is let go instead of kept.
  if (idle_.size() < 8) idle_.push_back(std::move(c));
}

void RedisLink::failed(const std::string& why) {
  // exchange returns the former value, so of several failing calls only the first logs until
  // recovered() clears the flag.
  if (!down_.exchange(true)) global::Log->Error(downLine_ + why);
}

void RedisLink::recovered() {
  if (down_.exchange(false)) global::Log->Info(upLine_);
}

}  // namespace ctx
