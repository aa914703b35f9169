// Bytes of terminal output as the JSON strings of a cast file.
#include "server/devops/infrastructure/machine/terminal_recording.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

TEST(CastString, EscapesAndReplacesWhatIsNotUtf8) {
  struct Row {
    const char* name;
    // A std::string built with a length, not a C string, so that the NUL row keeps all three
    // bytes.
    std::string in;
    std::string out;
  } rows[] = {
      {"plain", "ls -l", R"("ls -l")"},
      {"quotes and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"controls", "\r\n\t\x1b[0m\x7f", R"("\r\n\t\u001b[0m\u007f")"},
      {"UTF-8 kept", "中文é😀", "\"中文é😀\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"cut sequence at the end", "x\xe4\xb8", R"("x\ufffd\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")"},
      {"runs between escapes", "total 8\r\ndrwx \"x\" é\\y\x80z", R"("total 8\r\ndrwx \"x\" é\\y\ufffdz")"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto s = machine::CastString(r.in);
    EXPECT_EQ(s, r.out);
    boost::system::error_code ec;
    boost::json::parse(s, ec);  // always valid JSON
    EXPECT_FALSE(ec);
  }
}

}  // namespace
