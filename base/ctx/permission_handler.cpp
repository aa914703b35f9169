/*
 * Decides whether a request may proceed. TokenAccount finds and verifies the token and compares
 * its issue time with the account's floor; PermissionHandler adds the code check and stores the
 * account in the request context. PermittedAccount runs the same check for routes that do their
 * own, with exceptions turned into a refusal. Codes, floors and short-lived values come from one
 * process-wide registry. Codes must be saved before a route that demands one can be passed, so
 * with the in-memory registry a valid token is refused there once its account's codes have
 * expired.
 */
#include "base/ctx/permission_handler.hpp"

#include "base/biz/biz_error.hpp"
#include "base/cache/timed_cache.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/ctx/token.hpp"
#include "base/ctx/token_floors.hpp"
#include "base/httpx/http_ctx.hpp"
#include "base/httpx/ws_token_protocol.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace ctx {

namespace {

using namespace std::chrono_literals;

/// Keeps each account's codes in a timed cache (30 minutes, sliding, swept
/// every 5 seconds) created at the first save.
class DefaultPermissionCodeRegistry final : public PermissionCodeRegistry {
 public:
  bool Waits() const override { return false; }

  void SaveCodes(std::uint64_t userId, std::vector<std::string> codes) override {
    // Concurrent first saves create one cache. The pointer is atomic because HasCode and Remove
    // read it outside call_once; until the first save they see null, which means no codes.
    std::call_once(once_, [this] {
      auto c = cache::NewTimedCache(30min, 5s);
      c->WithUpdateAccessTime(true);
      cache_.store(std::move(c));
    });
    cache_.load()->Put(std::to_string(userId), std::move(codes));
  }

  bool HasCode(std::uint64_t userId, const std::string& code) override {
    const auto c = cache_.load();
    if (!c) return false;
    const auto codes = c->GetAs<std::vector<std::string>>(std::to_string(userId));
    return codes && std::find(codes->begin(), codes->end(), code) != codes->end();
  }

  void Remove(std::uint64_t userId) override {
    if (const auto c = cache_.load()) c->Delete(std::to_string(userId));
  }

  void RaiseTokenFloor(std::uint64_t userId, std::int64_t floor) override { floors_.Raise(userId, floor); }

  std::int64_t TokenFloor(std::uint64_t userId) override { return floors_.Get(userId); }

  void PutValue(const std::string& key, std::string value, std::chrono::milliseconds ttl) override {
    std::lock_guard lock(valuesMu_);
    const auto now = Clock::now();
    sweep(now);
    values_[key] = Value{std::move(value), now + ttl};
  }

  std::optional<std::string> GetValue(const std::string& key) override {
    std::lock_guard lock(valuesMu_);
    const auto it = values_.find(key);
    // Expiry is tested here too, since sweep runs only before a store and expired values can still
    // be in the map.
    if (it == values_.end() || it->second.Expiry < Clock::now()) return std::nullopt;
    return it->second.Text;
  }

  std::optional<std::string> TakeValue(const std::string& key) override {
    std::lock_guard lock(valuesMu_);
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    auto v = std::move(it->second);
    values_.erase(it);
    // An expired value has been erased as well, but counts as absent.
    if (v.Expiry < Clock::now()) return std::nullopt;
    return std::move(v.Text);
  }

  bool AddOnce(const std::string& key, std::chrono::milliseconds ttl) override {
    std::lock_guard lock(valuesMu_);
    const auto now = Clock::now();
    // The sweep must come first: try_emplace keeps an existing entry, so an expired one left under
    // this key would make the call return false.
    sweep(now);
    return values_.try_emplace(key, Value{"", now + ttl}).second;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Value {
    std::string Text;
    Clock::time_point Expiry;
  };

  // Drops the expired values; runs under valuesMu_ before each store.
  void sweep(Clock::time_point now) {
    std::erase_if(values_, [&](const auto& kv) { return kv.second.Expiry < now; });
  }

  std::once_flag once_;
  std::atomic<std::shared_ptr<cache::TimedCache>> cache_;
  TokenFloors floors_;
  std::mutex valuesMu_;
  std::map<std::string, Value> values_;
};

std::exception_ptr permissionError;
std::unique_ptr<PermissionCodeRegistry> installed;

}  // namespace

PermissionCodeRegistry& permissionCodeRegistry() {
  static DefaultPermissionCodeRegistry registry;
  if (installed) return *installed;
  return registry;
}

// Destroys the registry installed before, so references to it from permissionCodeRegistry() must
// no longer be in use. A null registry brings back the in-memory one.
void UsePermissionCodeRegistry(std::unique_ptr<PermissionCodeRegistry> registry) { installed = std::move(registry); }

void InitPermissionError() { permissionError = std::make_exception_ptr(biz::NewBizErrCode(501, "token error")); }

std::exception_ptr PermissionError() {
  if (!permissionError) InitPermissionError();
  return permissionError;
}

std::optional<model::LoginAccount> TokenAccount(ReqCtx& rc) {
  // The first source that is not empty decides: an invalid Authorization header is refused even
  // when the query holds a good token.
  std::string token = rc.HttpCtx->Header("Authorization");
  if (token.empty()) token = rc.HttpCtx->Query("token");
  if (token.empty()) token = httpx::TokenFromProtocols(rc.HttpCtx->Header("Sec-WebSocket-Protocol"));
  if (token.empty()) return std::nullopt;
  std::optional<VerifiedToken> verified;
  // Only parsing is guarded, so a bad token gives nothing while an exception from the floor lookup
  // below reaches the caller.
  try {
    verified = ParseToken(token);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A store that cannot answer throws: that is no verdict on the token.
  if (verified->IssuedAt <= permissionCodeRegistry().TokenFloor(verified->Account.Id)) return std::nullopt;
  // Only a token newer than the floor gets here: with a floor of 5000, one issued at 5000 was
  // refused and one at 5001 passes.
  return std::move(verified->Account);
}

std::optional<model::LoginAccount> PermittedAccount(httpx::HttpCtx& g, std::shared_ptr<const Permission> permission) {
  try {
    auto rc = NewReqCtx(g);
    rc.WithRequiredPermission(std::move(permission));
    if (PermissionHandler(rc) != nullptr) return std::nullopt;
    return rc.LoginAccount;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::exception_ptr PermissionHandler(ReqCtx& rc) {
  const auto& permission = rc.RequiredPermission;
  // A null permission still demands a valid token; only NeedToken set to false skips it, and then
  // LoginAccount is not set here.
  if (permission && !permission->NeedToken) return nullptr;
  auto account = TokenAccount(rc);
  if (!account) return PermissionError();
  if (permission && !permission->Code.empty() && !permissionCodeRegistry().HasCode(account->Id, permission->Code))
    return PermissionError();
  rc.LoginAccount = std::move(*account);
  return nullptr;
}

void SavePermissionCodes(std::uint64_t userId, std::vector<std::string> codes) {
  permissionCodeRegistry().SaveCodes(userId, std::move(codes));
}

}  // namespace ctx
