#pragma once
// Body of the resource save route. Its keys are the field names (Pid, Id, ...),
// matched ignoring case; a missing key leaves 0, the empty text or no map.
#include "base/utils/json.hpp"

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace form {

struct ResourceForm {
  std::int64_t Pid = 0;
  std::int64_t Id = 0;
  std::string Code;
  std::string Name;
  int Type = 0;
  std::int64_t Weight = 0;
  std::optional<std::map<std::string, boost::json::value>> Meta;
};
BOOST_DESCRIBE_STRUCT(ResourceForm, (), (Pid, Id, Code, Name, Type, Weight, Meta))

}  // namespace form

template <>
struct utils::JsonKeys<form::ResourceForm> : utils::FieldNameKeys {};
