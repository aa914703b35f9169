/*
 * Decides blankness by the JSON kind, recursing into objects only.
 */
#include "base/utils/struct_blank.hpp"

#include <boost/json.hpp>

namespace utils {

bool IsBlank(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return true;
    case boost::json::kind::bool_:
      return !v.get_bool();
    case boost::json::kind::int64:
      return v.get_int64() == 0;
    case boost::json::kind::uint64:
      return v.get_uint64() == 0;
    case boost::json::kind::double_:
      return v.get_double() == 0;
    case boost::json::kind::string:
      return v.get_string().empty();
    case boost::json::kind::array:
      return false;
    case boost::json::kind::object:
      // One member that is not blank settles it: {"a":{"b":0}} is blank, {"a":[]} is not, and {}
      // is, as the loop finds nothing.
      for (const auto& kv : v.get_object())
        if (!IsBlank(kv.value())) return false;
      return true;
  }
  return false;
}

}  // namespace utils
