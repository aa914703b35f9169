// Reverse templates: the input's first line is the template, the rest the
// text read against it. A text that does not follow the template and a
// template without placeholders (the code's own templates always have them)
// are refused with their errors.
#include "base/utils/str_utils.hpp"

#include <any>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::map<std::string, std::any> values;
  try {
    utils::ReverStrTemplate(in.substr(0, nl), in.substr(nl + 1), values);
  } catch (const std::out_of_range&) {
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
