#pragma once
// The permission check that runs before every business function, and the
// registry of the permission codes each signed-in account holds.
#include "base/model/model.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace httpx { class HttpCtx; }

namespace ctx {

class ReqCtx;
struct Permission;

class PermissionCodeRegistry {
 public:
  virtual ~PermissionCodeRegistry() = default;
  virtual void SaveCodes(std::uint64_t userId, std::vector<std::string> codes) = 0;
  virtual bool HasCode(std::uint64_t userId, const std::string& code) = 0;
  virtual void Remove(std::uint64_t userId) = 0;

  // Ended tokens: an account's tokens issued at or before its floor
  // (milliseconds since the epoch) are refused on every route.
  /// Raises the account's floor; throws when a shared store cannot take it
  /// (this instance still refuses the ended tokens).
  virtual void RaiseTokenFloor(std::uint64_t userId, std::int64_t floor) = 0;
  /// The account's floor, 0 when none.
  virtual std::int64_t TokenFloor(std::uint64_t userId) = 0;

  /// Throws when the store cannot answer now (readiness).
  virtual void Check() {}

  // Short-lived values kept beside the codes, so that every instance sharing
  // the codes sees them (sign-in tickets, marks of used one-time codes).
  /// Stores value under key for ttl, replacing an earlier value.
  virtual void PutValue(const std::string& key, std::string value, std::chrono::milliseconds ttl) = 0;
  /// The live value under key, or nothing.
  virtual std::optional<std::string> GetValue(const std::string& key) = 0;
  /// The live value under key, removed in the same step: of concurrent
  /// callers only one gets it.
  virtual std::optional<std::string> TakeValue(const std::string& key) = 0;
  /// Stores key for ttl unless a live value is there; true when this call
  /// stored it.
  virtual bool AddOnce(const std::string& key, std::chrono::milliseconds ttl) = 0;

  /// Whether its calls may wait on another process (a shared store); routes
  /// declared inline run inline only with a registry that never waits.
  virtual bool Waits() const { return true; }
};

/// The process-wide registry: in process memory unless start-up installed
/// another one.
PermissionCodeRegistry& permissionCodeRegistry();
/// Installs the process-wide registry (at start-up, before any request).
void UsePermissionCodeRegistry(std::unique_ptr<PermissionCodeRegistry> registry);

/// Creates the one refusal error (code 501, "token error").
void InitPermissionError();
/// The refusal every failed check returns.
std::exception_ptr PermissionError();

/// The account of the request's token (the Authorization header, else the
/// token query parameter), or nothing when there is no valid token or it was
/// issued before the account's tokens were last ended.
std::optional<model::LoginAccount> TokenAccount(ReqCtx& rc);

/// Accepts (nothing) or refuses (PermissionError()) the request.
std::exception_ptr PermissionHandler(ReqCtx& rc);

/// For a route that makes its own checks (a WebSocket): the token's account
/// when it holds the permission, else nothing (whatever the check raised).
std::optional<model::LoginAccount> PermittedAccount(httpx::HttpCtx& g, std::shared_ptr<const Permission> permission);

/// Remembers the account's codes; called at login before the token is made.
void SavePermissionCodes(std::uint64_t userId, std::vector<std::string> codes);

}  // namespace ctx
