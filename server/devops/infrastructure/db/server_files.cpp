/*
 * Looks for neighbouring tokens that write or read host files, scanning the statement once per
 * reading of backslashes in string literals; a match in either is enough.
 */
#include "server/devops/infrastructure/db/server_files.hpp"

#include "base/utils/sql_tokens.hpp"

#include <vector>

namespace db {

namespace {

bool reachesFiles(const std::vector<utils::SqlToken>& tokens) {
  using Kind = utils::SqlTokenKind;
  // Adding to k instead of subtracting from size() matters for an empty list, where the unsigned 0
  // - 1 would wrap round.
  for (std::size_t k = 0; k + 1 < tokens.size(); ++k) {
    const auto& t = tokens[k];
    const auto& next = tokens[k + 1];
    if (t.Kind == Kind::Word && utils::SqlTextIs(t, "INTO") && next.Kind == Kind::Word && (utils::SqlTextIs(next, "OUTFILE") || utils::SqlTextIs(next, "DUMPFILE"))) {
      return true;
    }
    // A quoted name before a parenthesis calls the built-in function of that name too.
    if (t.Kind != Kind::Symbol && utils::SqlTextIs(t, "LOAD_FILE") && next.Kind == Kind::Symbol && next.Text == "(") return true;
  }
  return false;
}

}  // namespace

bool ReachesServerFiles(std::string_view sql) {
  return reachesFiles(utils::SqlTokens(sql, true)) || reachesFiles(utils::SqlTokens(sql, false));
}

}  // namespace db
