/*
 * Builds the SQL fragments that the operation templates join into statements, and maps result
 * columns back to members. Values are appended to `params` while the text gets a "?", and these
 * are bound by position, so the clauses must be built in the order they stand in the statement:
 * conditions, match, then limit. Ordering binds nothing; its column names are looked up in the
 * ColumnSet and written from there.
 */
#include "base/model/operations.hpp"

#include "base/global/global.hpp"

#include <cctype>
#include <fmt/format.h>
#include <limits>

namespace model::detail {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// "col", "col asc" or "`col` DESC" with a column of `set`.
std::string orderTerm(const ColumnSet& set, std::string_view term) {
  const auto bad = [&] { return DbError(fmt::format("invalid ORDER BY term [{}] for {}", term, set.Table)); };
  // The term must arrive trimmed: a leading space would leave the name empty. Without a space,
  // substr(0, npos) takes the whole term as the name.
  const auto space = term.find_first_of(" \t");
  auto name = term.substr(0, space);
  const auto direction = space == std::string_view::npos ? std::string_view{} : trim(term.substr(space));
  if (name.size() >= 2 && name.front() == '`' && name.back() == '`') name = name.substr(1, name.size() - 2);
  const int i = set.Find(name);
  if (i < 0) throw bad();
  std::string out = Quote(set.Columns[static_cast<std::size_t>(i)]);
  if (direction.empty() || equalsIgnoreCase(direction, "asc")) return out + " ASC";
  if (equalsIgnoreCase(direction, "desc")) return out + " DESC";
  // Whatever follows the first space must be exactly one direction word, so "id desc x" is
  // refused.
  throw bad();
}

}  // namespace

// Returns an owning copy, so the handle outlives the caller's statement.
std::shared_ptr<Db> CurrentDb() {
  auto db = global::Db;
  if (db == nullptr) throw DbError("the database is not open");
  return db;
}

std::string Quote(std::string_view identifier) {
  std::string out = "`";
  for (const char c : identifier) {
    // A backtick inside the name is doubled, otherwise it would end the quoted identifier early.
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

std::string SelectSql(const std::string& table, const std::vector<std::string>& columns) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) sql += (i == 0 ? "" : ",") + Quote(columns[i]);
  return sql + " FROM " + Quote(table);
}

std::string OrderClause(const ColumnSet& set, const OrderBy& terms) {
  std::string clause;
  for (const auto& term : terms) {
    std::string_view rest = term;
    while (true) {
      const auto comma = rest.find(',');
      const auto piece = trim(rest.substr(0, comma));
      // Blank pieces are skipped, so "weight,,id desc" gives "`weight` ASC,`id` DESC" and a lone
      // "," falls back to the default order.
      if (!piece.empty()) clause += (clause.empty() ? "" : ",") + orderTerm(set, piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return " ORDER BY " + (clause.empty() ? std::string("`id` DESC") : clause);
}

std::string MatchClause(const Match& match, const std::string& where, std::vector<SqlValue>& params) {
  if (match.Text.empty() || match.Columns.empty()) return {};
  std::string pattern = "%";
  for (const char ch : match.Text) {
    // Escaping makes wildcards literal: the text "50%" is bound as "%50\%%".
    if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
    pattern += ch;
  }
  pattern += '%';
  // The parentheses keep the ORs together; without them AND would bind tighter and rows failing
  // `where` could match.
  std::string clause = where.empty() ? " WHERE (" : " AND (";
  for (std::size_t i = 0; i < match.Columns.size(); ++i) {
    clause += (i ? " OR " : "") + Quote(match.Columns[i]) + " LIKE ?";
    params.emplace_back(pattern);
  }
  return clause + ")";
}

std::string LimitClause(const PageParam& page, std::vector<SqlValue>& params) {
  const std::int64_t size = page.PageSize;
  // Reckoned wide: a page beyond 64 bits of rows starts past every row there is.
  const __int128 wide = static_cast<__int128>(size) * (static_cast<__int128>(page.PageNum) - 1);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Page 3 of size 10 starts at 20; page 0 gives -10, which becomes 0 and so adds no OFFSET.
  const std::int64_t offset = wide > kMax ? kMax : wide < 0 ? 0 : static_cast<std::int64_t>(wide);
  std::string clause;
  if (size > 0) {
    clause = " LIMIT ?";
    params.emplace_back(size);
  } else if (offset > 0) {
    clause = " LIMIT ?";  // an offset needs a limit: all the rows there are
    params.emplace_back(std::numeric_limits<std::uint64_t>::max());
  }
  if (offset > 0) {
    clause += " OFFSET ?";
    params.emplace_back(offset);
  }
  return clause;
}

std::vector<int> MapLabels(const ColumnSet& target, const std::vector<std::string>& labels) {
  std::vector<int> map;
  map.reserve(labels.size());
  // Unknown labels keep their -1 entry, so that map positions stay aligned with the row's cells.
  for (const auto& label : labels) map.push_back(target.Find(label));
  return map;
}

}  // namespace model::detail
