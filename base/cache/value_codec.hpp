#pragma once
// The saved form of cache values: a type tag plus a JSON value, so a value
// comes back with the type it was stored with.
//
// Known types: bool, every integer type, float, double, std::string and
// std::vector<std::string>.
#include <nlohmann/json.hpp>

#include <any>
#include <optional>
#include <string>

namespace cache {

struct TaggedValue {
  std::string Tag;
  nlohmann::json Value;
};

/// The tagged form of v, or nothing when its type cannot be saved.
std::optional<TaggedValue> EncodeValue(const std::any& v);
/// The value of a tagged form; throws CacheError for an unknown tag or a JSON
/// value of the wrong kind.
std::any DecodeValue(const std::string& tag, const nlohmann::json& value);

}  // namespace cache
