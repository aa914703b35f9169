#pragma once
// Saving a complete new set of grants (roles of an account, resources of a
// role) as differences to the stored set.
#include "base/biz/assert.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/httpx/request.hpp"
#include "base/model/model.hpp"
#include "base/model/operations.hpp"
#include "base/utils/array_utils.hpp"
#include "base/utils/json.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace apis {

/// The ids of a list of decimal numbers separated by ",", in order. A part
/// that is not a positive decimal number (the empty part of an empty list
/// among them) names nothing and is skipped.
std::vector<std::uint64_t> ParseIds(std::string_view text);

/// Granted ids as JSON numbers, or null when there is none.
boost::json::value IdsJson(const std::vector<std::uint64_t>& ids);

/// Binds the body to a grant form (Id and the list of ids), records the form
/// as the operation log's parameter and gives its Id; an Id that is missing or
/// not positive is refused with msg.
template <class Form>
std::uint64_t BindGrantForm(ctx::ReqCtx& rc, Form& form, const std::string& msg) {
  httpx::BindJsonAndValid(*rc.HttpCtx, form);
  rc.ReqParam = utils::ToJson(form);
  biz::IsTrue(form.Id > 0, msg);
  return static_cast<std::uint64_t>(form.Id);
}

/// Compares the new ids with the stored ones (utils::ArrayCompare), then
/// inserts a copy of proto for every added id (set through idMember) in
/// order, all stamped with one time and the caller as creator, and after that
/// removes every removed id in order. Kept grants are not touched. Stored ids
/// of 0 name nothing and are left alone.
template <class Grant, class Insert, class Remove>
void SaveGrantDifferences(std::vector<std::uint64_t> newIds, std::vector<std::uint64_t> oldIds,
                          const model::LoginAccount* by, const Grant& proto, std::uint64_t Grant::*idMember,
                          Insert&& insert, Remove&& remove) {
  std::erase(oldIds, 0);
  const auto diff = utils::ArrayCompare(std::move(newIds), std::move(oldIds),
                                        [](std::uint64_t a, std::uint64_t b) { return a == b; });
  Grant stamped = proto;
  stamped.CreateTime = std::chrono::system_clock::now();
  stamped.CreatorId = by ? by->Id : 0;
  stamped.Creator = by ? by->Username : "";
  for (const auto id : diff.Added) {
    Grant g = stamped;
    g.*idMember = id;
    insert(g);
  }
  for (const auto id : diff.Removed) remove(id);
}

/// SaveGrantDifferences against the stored ids that storedIds() reads, all in
/// one transaction: a failure leaves the stored grants as they were.
template <class Grant, class Stored, class Insert, class Remove>
void SaveGrants(std::vector<std::uint64_t> newIds, Stored&& storedIds, const model::LoginAccount* by,
                const Grant& proto, std::uint64_t Grant::*idMember, Insert&& insert, Remove&& remove) {
  model::Transaction([&] { SaveGrantDifferences(std::move(newIds), storedIds(), by, proto, idMember, insert, remove); });
}

}  // namespace apis
