#include "server/devops/infrastructure/db/server_files.hpp"

#include "base/utils/sql_tokens.hpp"

#include <algorithm>
#include <vector>

namespace db {

namespace {

// Compares ASCII letters without regard to case; the servers match keywords
// and names of built-in functions so.
bool is(const utils::SqlToken& t, std::string_view upper) {
  return std::ranges::equal(t.Text, upper, [](char a, char b) { return (a >= 'a' && a <= 'z' ? a - 32 : a) == b; });
}

bool reachesFiles(const std::vector<utils::SqlToken>& tokens) {
  using Kind = utils::SqlTokenKind;
  for (std::size_t k = 0; k + 1 < tokens.size(); ++k) {
    const auto& t = tokens[k];
    const auto& next = tokens[k + 1];
    if (t.Kind == Kind::Word && is(t, "INTO") && next.Kind == Kind::Word && (is(next, "OUTFILE") || is(next, "DUMPFILE"))) {
      return true;
    }
    // A quoted name before a parenthesis calls the built-in function of that name too.
    if (t.Kind != Kind::Symbol && is(t, "LOAD_FILE") && next.Kind == Kind::Symbol && next.Text == "(") return true;
  }
  return false;
}

}  // namespace

bool ReachesServerFiles(std::string_view sql) {
  return reachesFiles(utils::SqlTokens(sql, true)) || reachesFiles(utils::SqlTokens(sql, false));
}

}  // namespace db
