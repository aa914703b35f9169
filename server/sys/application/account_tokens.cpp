/*
 * Ends an account's logins by raising its token floor, in the database first and then in the
 * permission registry, and at start-up copies the stored floors back into the registry. A failed
 * database write leaves the account's open work and the registry untouched.
 */
#include "server/sys/application/account_tokens.hpp"

#include "base/biz/must_write.hpp"
#include "base/ctx/account_work.hpp"
#include "base/ctx/permission_handler.hpp"
#include "base/ctx/token.hpp"
#include "base/ctx/token_floors.hpp"
#include "base/global/global.hpp"
#include "base/logger/logger.hpp"
#include "server/sys/domain/repository/token_floor.hpp"

#include <chrono>
#include <exception>

namespace application {

std::shared_ptr<AccountTokens> Tokens;

void AccountTokens::End(std::uint64_t accountId) {
  // Taken once, so that both stores hold the same value.
  const auto floor = ctx::FloorFromNow();
  MustWrite("结束登录失败", [&] { repo_->Raise(accountId, floor); });
  ctx::EndAccountWork(accountId);
  // Both steps are tried; the first failure is raised.
  std::exception_ptr failed;
  auto& registry = ctx::permissionCodeRegistry();
  try {
    registry.RaiseTokenFloor(accountId, floor);
  } catch (...) {
    failed = std::current_exception();
  }
  try {
    registry.Remove(accountId);
  } catch (...) {
    if (!failed) failed = std::current_exception();
  }
  if (failed) std::rethrow_exception(failed);
}

void AccountTokens::LoadFloors() {
  const auto now = ctx::FloorFromNow();
  auto& registry = ctx::permissionCodeRegistry();
  bool warned = false;
  // Tokens older than one lifetime have expired anyway, so only floors from the last
  // kTokenLifetime, in milliseconds, are read.
  for (const auto& [id, floor] : repo_->Since(now - std::chrono::duration_cast<std::chrono::milliseconds>(ctx::kTokenLifetime).count())) {
    try {
      // A failure does not stop the remaining accounts, and only the first one is logged.
      registry.RaiseTokenFloor(id, floor);
    } catch (const std::exception& e) {
      // Held by this instance all the same.
      if (!warned) global::Log->Warn(std::string("已结束的登录未能写入权限码存储: ") + e.what());
      warned = true;
    }
  }
}

}  // namespace application
