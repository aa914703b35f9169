/*
 * Derives table names from type names by putting them into snake case, the form columns use too.
 */
#include "base/model/naming.hpp"

#include <cctype>

namespace model {

std::string SnakeCase(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (std::isupper(c)) {
      // Consecutive capitals are split one by one: "UserID" gives "user_i_d".
      if (i != 0) out += '_';
      out += static_cast<char>(std::tolower(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string TableNameOf(std::string_view typeName) {
  // Only the part after the last "::" counts.
  if (const auto pos = typeName.rfind("::"); pos != std::string_view::npos) typeName.remove_prefix(pos + 2);
  return "t_" + SnakeCase(typeName);
}

}  // namespace model
