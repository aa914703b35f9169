// The SQL tokenizer: which parts of a text are statement words, and how
// literals, quoted names and comments are told apart from them.
#include "base/utils/sql_tokens.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Tokens as one line: words bare, quoted names in <>, symbols in [].
std::string show(std::string_view sql, bool backslashEscapes = true) {
  // The result copies the characters out of the tokens, so it stays valid after the text behind
  // sql is gone.
  std::string out;
  for (const auto& t : utils::SqlTokens(sql, backslashEscapes)) {
    // A blank goes before each token except the first, so a text without tokens shows as the empty
    // string.
    if (!out.empty()) out += ' ';
    switch (t.Kind) {
      case utils::SqlTokenKind::Word: out += t.Text; break;
      case utils::SqlTokenKind::QuotedName: out += "<" + std::string(t.Text) + ">"; break;
      case utils::SqlTokenKind::Symbol: out += "[" + std::string(t.Text) + "]"; break;
    }
  }
  return out;
}

// Each row compares a whole reading. For 1.5into the number stops at the point and again at the
// letter, giving 1, a point, 5 and the word into. In 1e5into the exponent belongs to the number
// and only then does into begin.
TEST(SqlTokens, Readings) {
  struct Case {
    const char* name;
    std::string sql;
    // Quoted names appear with their inner text as written: a doubled quote stays doubled, because
    // a token refers to the source text and is not rewritten.
    const char* tokens;
    // The same text reads differently under this flag. With escapes, 'a\' into' is one string and
    // x remains. Without them the string ends after the backslash, into becomes a word, and the
    // last quote opens an unclosed string that swallows x.
    bool backslashEscapes = true;
  } cases[] = {
      {"words and symbols", "select a.b,c from t", "select a [.] b [,] c from t"},
      {"blanks of every kind", "select\t1\n\r\v\fx", "select 1 x"},
      {"string literal skipped", "select 'into outfile' x", "select x"},
      {"doubled quote in a string", "select 'it''s into' x", "select x"},
      {"backslash escape", R"(select 'a\' into' x)", "select x"},
      {"backslash without escapes", R"(select 'a\' into' x)", "select into", false},
      {"double quotes as a name", R"(select "a""b" x)", "select <a\"\"b> x"},
      {"backquoted name", "select `load_file` (", "select <load_file> [(]"},
      {"backslash in backquotes is plain", R"(select `a\` b)", R"(select <a\> b)"},
      {"unclosed string", "select 'abc", "select"},
      {"unclosed name", "select `abc", "select <abc>"},
      {"block comment", "select /* into outfile */ 1", "select 1"},
      {"unclosed block comment", "select 1 /* into", "select 1"},
      {"dash comment", "select 1 -- into\nx", "select 1 x"},
      {"dash comment at the end", "select 1 --", "select 1"},
      {"dashes without a blank are minus signs", "select 1 --1", "select 1 [-] [-] 1"},
      {"hash comment", "select 1 # into\rx", "select 1 x"},
      {"executable comment", "select /*! into */ 1", "select into 1"},
      {"executable comment with version", "select /*!50100 into */ 1", "select into 1"},
      {"MariaDB executable comment", "select /*M!100100 into*/ 1", "select into 1"},
      {"string inside an executable comment", "select /*! '*/' x */ 1", "select x 1"},
      {"ordinary comment inside an executable one", "select /*! a /* b */ c */ d", "select a c d"},
      {"optimizer hint is a comment", "select /*+ into */ 1", "select 1"},
      {"closing mark outside a comment", "select 1 */", "select 1 [*] [/]"},
      {"number ends its word", "select 1.5into", "select 1 [.] 5 into"},
      {"exponent", "select 1e5into 1e+2x", "select 1e5 into 1e+2 x"},
      {"hex number", "select 0x41into", "select 0 x41into"},
      {"name with digits", "select a1into", "select a1into"},
      {"UTF-8 letters in a name", "select 名字 from t", "select 名字 from t"},
      {"user variable", "select @a := 1", "select [@] a [:] [=] 1"},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(c.sql, c.backslashEscapes), c.tokens);
  }
}

/// Every token is a view into the text given, in order, and none is empty.
TEST(SqlTokens, ViewsIntoTheText) {
  // The text needs a name of its own, because the tokens point into it and it must outlive them.
  const std::string sql = "select `a`, \"b\", c /*! d */ -- e\n from t where x = 'y'";
  const char* last = sql.data();
  for (const auto& t : utils::SqlTokens(sql)) {
    // `last` is the end of the token before, so tokens may touch but not overlap or go backwards.
    EXPECT_GE(t.Text.data(), last);
    EXPECT_LE(t.Text.data() + t.Text.size(), sql.data() + sql.size());
    // Only words and symbols must have characters; a quoted name is exempt, as its quotes may
    // enclose nothing.
    EXPECT_FALSE(t.Text.empty() && t.Kind != utils::SqlTokenKind::QuotedName);
    last = t.Text.data() + t.Text.size();
  }
}

}  // namespace
