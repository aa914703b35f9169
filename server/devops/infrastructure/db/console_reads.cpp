/*
 * Decides from the first words of a statement whether the console may run it as a read.
 */
#include "server/devops/infrastructure/db/console_reads.hpp"

#include "base/utils/sql_tokens.hpp"
#include "server/devops/infrastructure/db/server_files.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace db {

namespace {

bool readsOnly(const std::vector<utils::SqlToken>& tokens) {
  using Kind = utils::SqlTokenKind;
  std::size_t k = 0;
  while (k < tokens.size() && tokens[k].Kind == Kind::Symbol && tokens[k].Text == "(") ++k;
  // Empty text and text of nothing but opening parentheses have no first word and are refused.
  if (k == tokens.size() || tokens[k].Kind != Kind::Word) return false;
  const auto& first = tokens[k];
  if (utils::SqlTextIs(first, "EXPLAIN")) {
    // Only the word directly after EXPLAIN is looked at, so EXPLAIN FORMAT=JSON SELECT 1 still
    // counts as a read.
    return !(k + 1 < tokens.size() && tokens[k + 1].Kind == Kind::Word && utils::SqlTextIs(tokens[k + 1], "ANALYZE"));
  }
  constexpr std::array<std::string_view, 5> kReads{"SELECT", "WITH", "SHOW", "DESC", "DESCRIBE"};
  return std::ranges::any_of(kReads, [&](std::string_view word) { return utils::SqlTextIs(first, word); });
}

}  // namespace

// A text that reads differently under the two rules is refused.
bool IsConsoleRead(std::string_view sql) {
  // Both readings of a backslash in a string literal must agree.
  return readsOnly(utils::SqlTokens(sql, true)) && readsOnly(utils::SqlTokens(sql, false)) && !ReachesServerFiles(sql);
}

}  // namespace db
