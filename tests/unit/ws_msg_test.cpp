// Reading the browser's terminal messages, and where output may be cut
// between two text messages.
#include "base/utils/utf8.hpp"
#include "server/devops/infrastructure/machine/ws_shell_session.hpp"

#include <gtest/gtest.h>

namespace {

using machine::WsMsg;

/// Keys in any letter case; wrong-typed values skipped (and reported) while
/// the others are read; text that is not JSON reads nothing.
TEST(WsMsgTest, Parse) {
  struct Row {
    const char* name;
    std::string text;
    WsMsg want;
    bool problem;
  };
  const Row rows[] = {
      {"cmd", R"({"type":"cmd","msg":"ls\r"})", {"cmd", "ls\r", 0, 0}, false},
      {"control characters kept", "{\"type\":\"cmd\",\"msg\":\"\\u0003\\u001b[A\"}", {"cmd", "\x03\x1b[A", 0, 0}, false},
      {"resize", R"({"type":"resize","cols":120,"rows":30})", {"resize", "", 120, 30}, false},
      {"keys in other cases", R"({"Type":"resize","COLS":7,"Rows":8})", {"resize", "", 7, 8}, false},
      {"empty object", "{}", {}, false},
      {"null", "null", {}, false},
      {"unknown keys", R"({"type":"x","other":[1,2]})", {"x", "", 0, 0}, false},
      {"null members are absent", R"({"type":"cmd","msg":null,"cols":null,"rows":null})", {"cmd", "", 0, 0}, false},
      {"null type", R"({"type":null,"msg":"x"})", {"", "x", 0, 0}, false},
      {"wrong-typed field, rest read", R"({"type":"resize","cols":"wide","rows":30})", {"resize", "", 0, 30}, true},
      {"fraction is not an integer", R"({"type":"resize","cols":1.5,"rows":30})", {"resize", "", 0, 30}, true},
      {"beyond int", R"({"type":"resize","cols":4294967416,"rows":30})", {"resize", "", 0, 30}, true},
      {"type not a string", R"({"type":5,"msg":"x"})", {"", "x", 0, 0}, true},
      {"not JSON", "{not json", {}, true},
      {"truncated", R"({"type":"cmd","msg":"ls)", {}, true},
      {"an array", "[1]", {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WsMsg got;
    const auto problem = machine::ParseWsMsg(row.text, got);
    EXPECT_EQ(got.Type, row.want.Type);
    EXPECT_EQ(got.Msg, row.want.Msg);
    EXPECT_EQ(got.Cols, row.want.Cols);
    EXPECT_EQ(got.Rows, row.want.Rows);
    EXPECT_EQ(!problem.empty(), row.problem) << problem;
  }
}

/// A text message never ends inside a UTF-8 sequence; at the end of bytes
/// that are not UTF-8 nothing is held back (they go as a binary message).
TEST(WsMsgTest, CompleteUtf8Prefix) {
  struct Row {
    const char* name;
    std::string data;
    std::size_t want;
  };
  const std::string han = "\xe4\xb8\xad";        // 中
  const std::string emoji = "\xf0\x9f\x98\x80";  // 😀
  const Row rows[] = {
      {"empty", "", 0},
      {"ascii", "ls\r\n", 4},
      {"whole three-byte character", "a" + han, 4},
      {"first byte of three", "a" + han.substr(0, 1), 1},
      {"two bytes of three", "a" + han.substr(0, 2), 1},
      {"whole four-byte character", emoji, 4},
      {"three bytes of four", "ab" + emoji.substr(0, 3), 2},
      {"two-byte lead only", "x\xc3", 1},
      {"stray continuation bytes", "x\x80\x80\x80\x80", 5},
      {"invalid lead byte", "x\xff", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(utils::CompleteUtf8Prefix(row.data), row.want);
  }
}

/// What may go as a text message: well-formed UTF-8 only; everything else
/// (bytes of other encodings, overlong forms, surrogates, code points past
/// U+10FFFF, cut sequences) goes as a binary message.
TEST(WsMsgTest, IsUtf8) {
  struct Row {
    const char* name;
    std::string data;
    bool want;
  };
  const Row rows[] = {
      {"empty", "", true},
      {"ascii and controls", "ls\r\n\x1b[0m\x00", true},
      {"chinese", "\xe4\xb8\xad\xe6\x96\x87", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"largest code point", "\xf4\x8f\xbf\xbf", true},
      {"latin-1", "caf\xe9", false},
      {"gbk", "\xd6\xd0\xce\xc4", false},
      {"stray continuation", "a\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"cut at the end", "a\xe4\xb8", false},
      {"lead byte ff", "\xff", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(utils::IsUtf8(row.data), row.want);
  }
}

}  // namespace
