/*
 * Checks the string helpers: lengths and positions counted in code points, trimming, substrings,
 * camel case, and ReverStrTemplate, which reads values back out of a text by means of a template.
 * That function fills a map of std::any, which texts() turns into plain strings so that a whole
 * result can be compared at once, even after a throw.
 */
#include "base/utils/str_utils.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace {

// A valid UTF-8 sequence counts as one and each byte outside one counts by itself. The encoded
// surrogate is therefore 3, while a followed by a four-byte character is 2.
TEST(StrUtils, StrLenCountsCodePoints) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t want;
  } rows[] = {
      {"two Chinese characters, a space and a digit", "机器 1", 4},
      {"empty", "", 0},
      {"four-byte sequence", "a\xF0\x9F\x98\x80", 2},
      {"stray continuation bytes count one each", "\x80\x80", 2},
      {"truncated sequence counts its bytes", "\xE6\x9C", 2},
      {"overlong form is not valid", "\xC0\xAF", 2},
      {"surrogate is not valid", "\xED\xA0\x80", 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(utils::StrLen(r.text), r.want);
  }
}

TEST(StrUtils, StrTrimRemovesSpacesOnly) {
  EXPECT_EQ(utils::StrTrim("  a  "), "a");
  EXPECT_EQ(utils::StrTrim("\ta\n"), "\ta\n");
  EXPECT_EQ(utils::StrTrim("   "), "");
  EXPECT_EQ(utils::StrTrim(" a b "), "a b");
}

TEST(StrUtils, StrTrimWithACutset) {
  EXPECT_EQ(utils::StrTrim(" \n\tselect 1 \n", " \n"), "\tselect 1");
  EXPECT_EQ(utils::StrTrim("\n \n", " \n"), "");
  // The cutset is a set of single characters. The carriage return is not in it, so nothing is cut
  // at the front, and at the back only the last line break goes.
  EXPECT_EQ(utils::StrTrim("\r\nx\r\n", " \n"), "\r\nx\r");
}

TEST(StrUtils, SubStringClampsAndRefuses) {
  struct Row {
    const char* name;
    std::string text;
    // Positions are clamped before they are compared. In abc, begin 5 becomes 3, which equals end
    // 3 and gives an empty text. A negative end is not clamped but refused.
    long begin, end;
    std::optional<std::string> want;  // nothing: out of range
  } rows[] = {
      {"negative begin", "机器abc", -3, 2, "机器"},
      {"end beyond the length", "abc", 1, 10, "bc"},
      {"begin beyond the length is clamped", "abc", 5, 3, ""},
      {"whole", "机器abc", 0, 5, "机器abc"},
      {"middle", "机器abc", 1, 3, "器a"},
      {"negative end", "abc", 0, -1, std::nullopt},
      {"end below begin", "abc", 2, 1, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.want) {
      EXPECT_EQ(utils::SubString(r.text, r.begin, r.end), *r.want);
    } else {
      EXPECT_THROW(utils::SubString(r.text, r.begin, r.end), std::out_of_range);
    }
  }
}

TEST(StrUtils, UnicodeIndex) {
  // The position counts characters: ab follows two Chinese characters, so the result is 2 although
  // its byte offset is 6.
  EXPECT_EQ(utils::UnicodeIndex("机器abc", "ab"), 2);
  EXPECT_EQ(utils::UnicodeIndex("abc", "x"), -1);
  EXPECT_EQ(utils::UnicodeIndex("abc", ""), 0);
  EXPECT_EQ(utils::UnicodeIndex("机器机器", "器"), 1);
}

// Underscores and blanks vanish and the letter after them becomes upper case; other letters keep
// their case, as in user_ID. A dash stays but still starts a new word, so a-b_c gives A-BC.
TEST(StrUtils, Case2Camel) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"machine_id", "MachineId"}, {"id", "Id"},          {"create_time", "CreateTime"}, {"user_ID", "UserID"},
      {"a-b_c", "A-BC"},           {"a1b_c", "A1bC"},     {"_x", "X"},                   {"a b", "AB"},
      {"", ""},                    {"cpu_rate", "CpuRate"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(utils::Case2Camel(r.in), r.want);
  }
}

using Values = std::map<std::string, std::string>;

Values texts(const std::map<std::string, std::any>& m) {
  Values out;
  // any_cast throws when an entry holds another type, so this also checks that the values are
  // stored as std::string.
  for (const auto& [k, v] : m) out[k] = std::any_cast<std::string>(v);
  return out;
}

// A placeholder takes the text up to the literal that follows it, and blanks around the value are
// dropped: Tasks:{totalTask} total read from "Tasks: 120 total" gives 120.
TEST(StrUtils, ReverStrTemplateTable) {
  struct Row {
    const char* name;
    std::string temp, text;
    Values want;
  } rows[] = {
      {"monitor line", "cpuRate:{cpuRate}%,memRate:{memRate}%,sysLoad:{sysLoad}\n",
       "cpuRate:12.5%,memRate:40.1%,sysLoad:0.5,0.4,0.3\n",
       {{"cpuRate", "12.5"}, {"memRate", "40.1"}, {"sysLoad", "0.5,0.4,0.3"}}},
      {"blank after the colon", "Tasks:{totalTask} total", "Tasks: 120 total", {{"totalTask", "120"}}},
      {"top task line", "Tasks:{totalTask} total,{runningTask} running,{sleepingTask} sleeping",
       "Tasks: 120 total,   2 running, 118 sleeping",
       {{"totalTask", "120"}, {"runningTask", "2"}, {"sleepingTask", "118"}}},
      {"non-ASCII text is counted in characters", "名:{name},龄:{age}", "名:张三,龄:30",
       {{"name", "张三"}, {"age", "30"}}},
      {"last placeholder without literal takes the rest", "v={v}", "v= x y ", {{"v", "x y"}}},
      // An empty value is found at position 0, so the remaining text still starts with "a:" and
      // the next value is read from a position shifted by that literal's length.
      {"empty value", "a:{a},b:{b}", "a:,b:2", {{"a", ""}, {"b", "b:2"}}},
      {"a name twice keeps the later value", "{x},{x}", "1,2", {{"x", "2"}}},
      // The value 0 also occurs inside "10 ", so the remaining text starts after that earlier occurrence.
      {"value found earlier in the text", "10 {a}|{b}", "10 0|7", {{"a", "0"}, {"b", "|7"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::map<std::string, std::any> res;
    utils::ReverStrTemplate(r.temp, r.text, res);
    EXPECT_EQ(texts(res), r.want);
  }
}

TEST(StrUtils, ReverStrTemplateRefusesTextsThatDoNotMatch) {
  struct Row {
    const char* name;
    std::string temp, text;
    // A failure does not undo earlier values. With a:{a},b:{b}; and the text a:1,b:2 the value of
    // a is stored before the missing semicolon stops b.
    Values keptBefore;
  } rows[] = {
      {"literal missing", "a:{a};", "a:1", {}},
      {"line end missing", "x:{x}\n", "x:1", {}},
      {"literal before the placeholder position", "abcdef:{v},", ",v", {}},
      {"second placeholder fails, first kept", "a:{a},b:{b};", "a:1,b:2", {{"a", "1"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The map is declared outside EXPECT_THROW so that its contents can be examined after the
    // exception.
    std::map<std::string, std::any> res;
    EXPECT_THROW(utils::ReverStrTemplate(r.temp, r.text, res), std::out_of_range);
    EXPECT_EQ(texts(res), r.keptBefore);
  }
  std::map<std::string, std::any> res;
  // A template without placeholders is a different error from a text that does not match, hence
  // invalid_argument instead of out_of_range.
  EXPECT_THROW(utils::ReverStrTemplate("no placeholder", "x", res), std::invalid_argument);
}

}  // namespace
