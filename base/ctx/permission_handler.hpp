#pragma once
// The permission check that runs before every business function, and the
// registry of the permission codes each signed-in account holds.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace ctx {

class ReqCtx;

class PermissionCodeRegistry {
 public:
  virtual ~PermissionCodeRegistry() = default;
  virtual void SaveCodes(std::uint64_t userId, std::vector<std::string> codes) = 0;
  virtual bool HasCode(std::uint64_t userId, const std::string& code) = 0;
  virtual void Remove(std::uint64_t userId) = 0;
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

/// Accepts (nothing) or refuses (PermissionError()) the request.
std::exception_ptr PermissionHandler(ReqCtx& rc);

/// Remembers the account's codes; called at login before the token is made.
void SavePermissionCodes(std::uint64_t userId, std::vector<std::string> codes);

}  // namespace ctx
