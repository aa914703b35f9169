#pragma once
// Saving a complete new set of grants (roles of an account, resources of a
// role) as differences to the stored set.
#include "base/model/model.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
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

/// Who made the grants of one save, and when: one time for all its rows.
struct GrantStamp {
  std::chrono::system_clock::time_point Time;
  std::uint64_t CreatorId = 0;
  std::string Creator;
};

/// Compares the new ids with the stored ones (utils::ArrayCompare), then
/// inserts every added id in order and after that deletes every removed id in
/// order. Kept grants are not touched. Stored ids of 0 name nothing and are
/// left alone.
void SaveGrants(std::vector<std::uint64_t> newIds, std::vector<std::uint64_t> oldIds, const model::LoginAccount* by,
                const std::function<void(std::uint64_t id, const GrantStamp& stamp)>& insert,
                const std::function<void(std::uint64_t id)>& remove);

}  // namespace apis
