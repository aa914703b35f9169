// The SQL tokenizer and the check for statements that reach the database
// host's files: no text makes them fail, every token is a piece of the text in
// order, a text inside a string literal or an ordinary comment yields no
// tokens, and letter case does not change the check's verdict.
#include "base/utils/sql_tokens.hpp"
#include "server/devops/infrastructure/db/server_files.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void checkViews(std::string_view sql, bool backslashEscapes) {
  const char* next = sql.data();
  for (const auto& t : utils::SqlTokens(sql, backslashEscapes)) {
    if (t.Text.data() < next || t.Text.data() + t.Text.size() > sql.data() + sql.size()) std::abort();
    if (t.Kind != utils::SqlTokenKind::QuotedName && t.Text.empty()) std::abort();
    if (t.Kind == utils::SqlTokenKind::Symbol && t.Text.size() != 1) std::abort();
    next = t.Text.data() + t.Text.size();
  }
}

// sql as one string literal, read the same with and without backslash escapes.
std::string literal(std::string_view sql) {
  std::string out = "'";
  for (const char c : sql) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Flips the case of every ASCII letter but m, which marks MariaDB's executable comments.
std::string flipCase(std::string_view sql) {
  std::string out(sql);
  for (char& c : out) {
    if (c == 'm' || c == 'M') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  checkViews(sql, true);
  checkViews(sql, false);
  const bool reaches = db::ReachesServerFiles(sql);
  if (db::ReachesServerFiles(flipCase(sql)) != reaches) std::abort();
  // A backslash would escape the closing quote under one reading.
  if (sql.find('\\') == std::string_view::npos) {
    const auto quoted = literal(sql);
    if (!utils::SqlTokens(quoted, true).empty() || !utils::SqlTokens(quoted, false).empty()) std::abort();
    if (db::ReachesServerFiles("select " + quoted)) std::abort();
  }
  if (sql.find("*/") == std::string_view::npos) {
    const std::string comment = "/* " + std::string(sql) + " */";
    if (!utils::SqlTokens(comment).empty() || db::ReachesServerFiles("select 1 " + comment)) std::abort();
  }
  return 0;
}
