#include "base/utils/json.hpp"
#include "base/model/model.hpp"
#include "base/model/result.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>

namespace {

struct Sample : model::Model {
  std::string Username;
  std::string Password;
  std::optional<int> Age;
  std::vector<std::uint64_t> Ids;
  std::map<std::string, int> Meta;
};
BOOST_DESCRIBE_STRUCT(Sample, (model::Model), (Username, Password, Age, Ids, Meta))

}  // namespace

template <>
struct utils::JsonHidden<Sample> {
  static bool Hidden(std::string_view name) { return name == "Password"; }
};

namespace {

struct Named : model::Model {
  std::uint64_t DbId = 0;
  std::string Sql;
};
BOOST_DESCRIBE_STRUCT(Named, (model::Model), (DbId, Sql))

}  // namespace

template <>
struct utils::JsonKeys<Named> {
  static std::string Key(std::string_view name) { return name == "DbId" ? "db_id" : std::string(name); }
};

namespace {

/// Base members come first, hidden members are never written, maps are sorted.
TEST(Json, WritesRecordWithBaseAndHiddenMember) {
  Sample s;
  s.Id = 7;
  s.Username = "ops";
  s.Password = "secret";
  s.Meta = {{"b", 2}, {"a", 1}};
  EXPECT_EQ(utils::ToJsonText(s),
            R"({"id":7,"createTime":null,"creatorId":0,"creator":"","updateTime":null,"modifierId":0,)"
            R"("modifier":"","username":"ops","age":null,"ids":[],"meta":{"a":1,"b":2}})");
}

/// A 32-bit float is written as the decimal it was read from, not as the
/// double next to its binary value.
TEST(Json, FloatsAreWrittenAsTheirShortestDecimal) {
  const float rows[] = {0.01f, 12.5f, 77.8f, 100.0f, 0.0f, -3.3f};
  for (float f : rows) {
    SCOPED_TRACE(f);
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, f).ptr;
    EXPECT_EQ(utils::ToJson(f).as_double(), std::stod(std::string(text, end)));
  }
  EXPECT_EQ(utils::ToJson(0.01f).as_double(), 0.01);
  EXPECT_EQ(utils::ToJson(0.1).as_double(), 0.1);
}

TEST(Json, BindsKeysIgnoringCaseAndRejectsWrongTypes) {
  Sample s;
  utils::FromJson(boost::json::parse(R"({"USERNAME":"a","username":"b","id":3,"extra":1,"ids":[1,2]})"), s);
  EXPECT_EQ(s.Username, "b");  // exact key wins
  EXPECT_EQ(s.Id, 3u);
  EXPECT_EQ(s.Ids, (std::vector<std::uint64_t>{1, 2}));
  Sample t;
  EXPECT_THROW(utils::FromJson(boost::json::parse(R"({"id":"3"})"), t), utils::JsonTypeError);
}

/// A record's own key names are used for writing and reading, members of bases included.
TEST(Json, RecordNamesItsKeys) {
  Named n;
  n.Id = 2;
  n.DbId = 5;
  n.Sql = "select 1";
  EXPECT_EQ(utils::ToJsonText(n),
            R"({"Id":2,"CreateTime":null,"CreatorId":0,"Creator":"","UpdateTime":null,"ModifierId":0,)"
            R"("Modifier":"","db_id":5,"Sql":"select 1"})");
  Named back;
  utils::FromJson(boost::json::parse(R"({"DB_ID":7,"sql":"x","id":3,"dbId":9})"), back);
  EXPECT_EQ(back.DbId, 7u);
  EXPECT_EQ(back.Sql, "x");
  EXPECT_EQ(back.Id, 3u);
}

TEST(Json, TimesRoundTripWithFractionOnlyWhenNonZero) {
  using namespace std::chrono;
  const auto whole = sys_days(2024y / 3 / 5) + 10h + 20min + 30s;
  const auto text = utils::FormatTime(whole);
  EXPECT_EQ(text.find('.'), std::string::npos) << text;
  EXPECT_EQ(utils::ParseTime(text), whole);
  const auto frac = whole + milliseconds(250);
  const auto ftext = utils::FormatTime(frac);
  EXPECT_NE(ftext.find(".25"), std::string::npos) << ftext;
  EXPECT_EQ(utils::ParseTime(ftext), frac);
  EXPECT_EQ(utils::ParseTime("2024-03-05T10:20:30Z"), whole);
  EXPECT_EQ(utils::ParseTime("2024-03-05T12:20:30+02:00"), whole);
  EXPECT_FALSE(utils::ParseTime("2024-03-05"));
}

TEST(Json, EnvelopeHasAllThreeKeys) {
  EXPECT_EQ(model::Success().ToJson(), R"({"code":200,"msg":"success","data":null})");
  EXPECT_EQ(model::Error(501, "token error").ToJson(), R"({"code":501,"msg":"token error","data":null})");
}

TEST(Json, SuccessTextEqualsTheEnvelopesText) {
  const boost::json::value rows[] = {
      nullptr,
      42,
      "资源 \"a\"\n",
      boost::json::parse(R"([{"id":1,"children":[{"id":2,"name":"x","weight":0.5}]},{"id":3,"children":null}])"),
      boost::json::object{},
  };
  for (const auto& data : rows) {
    SCOPED_TRACE(boost::json::serialize(data));
    EXPECT_EQ(model::SuccessJson(data), model::Success(data).ToJson());
  }
}

/// Every kind of member: null leaves it as it was (a list or optional member
/// empty), where a value of the wrong type fails.
struct Kinds {
  std::string Text = "kept";
  int Number = 7;
  std::uint64_t Id = 9;
  bool Flag = true;
  double Share = 0.5;
  std::vector<int> List{1};
  std::optional<int> Maybe = 3;
  std::map<std::string, int> Map{{"a", 1}};
  utils::TimePoint At = utils::TimePoint(std::chrono::seconds(60));
};
BOOST_DESCRIBE_STRUCT(Kinds, (), (Text, Number, Id, Flag, Share, List, Maybe, Map, At))

TEST(Json, NullLeavesAMemberUntouched) {
  Kinds k;
  utils::FromJson(boost::json::parse(R"({"text":null,"number":null,"id":null,"flag":null,"share":null,
      "list":null,"maybe":null,"map":null,"at":null})"), k);
  EXPECT_EQ(k.Text, "kept");
  EXPECT_EQ(k.Number, 7);
  EXPECT_EQ(k.Id, 9u);
  EXPECT_TRUE(k.Flag);
  EXPECT_EQ(k.Share, 0.5);
  EXPECT_TRUE(k.List.empty());
  EXPECT_FALSE(k.Maybe.has_value());
  EXPECT_TRUE(k.Map.empty());
  EXPECT_EQ(k.At, utils::TimePoint(std::chrono::seconds(60)));
  // A fresh form bound from nulls is empty, as with missing keys.
  Kinds fresh;
  utils::FromJson(boost::json::parse("null"), fresh);
  EXPECT_EQ(fresh.Text, "kept");
  const char* wrong[] = {R"({"text":1})", R"({"number":"1"})", R"({"flag":0})", R"({"list":{}})", R"({"at":5})",
                         R"({"number":1.5})", R"({"id":true})"};
  for (const char* body : wrong) {
    SCOPED_TRACE(body);
    Kinds w;
    EXPECT_THROW(utils::FromJson(boost::json::parse(body), w), utils::JsonTypeError);
  }
}

/// Reads text into an integer of type T; the value, or nothing on a JsonTypeError.
template <class T>
std::optional<long double> readInt(const std::string& text) {
  T v{};
  try {
    utils::FromJson(boost::json::parse(text), v);
  } catch (const utils::JsonTypeError&) {
    return std::nullopt;
  }
  return static_cast<long double>(v);
}

/// A number outside a member's type is refused, never wrapped; the bounds
/// themselves and integral doubles inside them are taken.
TEST(Json, IntegersOutsideTheirTypeAreRefused) {
  struct Row {
    const char* type;
    std::optional<long double> (*read)(const std::string&);
    long double min, max;
  } rows[] = {
      {"int8", readInt<std::int8_t>, INT8_MIN, INT8_MAX},
      {"int16", readInt<std::int16_t>, INT16_MIN, INT16_MAX},
      {"int32", readInt<std::int32_t>, INT32_MIN, INT32_MAX},
      {"int64", readInt<std::int64_t>, static_cast<long double>(INT64_MIN), static_cast<long double>(INT64_MAX)},
      {"uint8", readInt<std::uint8_t>, 0, UINT8_MAX},
      {"uint16", readInt<std::uint16_t>, 0, UINT16_MAX},
      {"uint32", readInt<std::uint32_t>, 0, UINT32_MAX},
      {"uint64", readInt<std::uint64_t>, 0, static_cast<long double>(UINT64_MAX)},
  };
  const auto text = [](long double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0Lf", v);
    return std::string(buf);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(row.read(text(row.min)), row.min);
    EXPECT_EQ(row.read(text(row.max)), row.max);
    EXPECT_EQ(row.read(text(row.min - 1)), std::nullopt) << text(row.min - 1);
    EXPECT_EQ(row.read(text(row.max + 1)), std::nullopt) << text(row.max + 1);
    EXPECT_EQ(row.read("-1"), row.min < 0 ? std::optional<long double>(-1) : std::nullopt);
    EXPECT_EQ(row.read("4294967297"), row.max >= 4294967297.0L ? std::optional<long double>(4294967297.0L) : std::nullopt);
    EXPECT_EQ(row.read("1e2"), 100.0L);  // an integral double
    EXPECT_EQ(row.read("1e30"), std::nullopt);
    EXPECT_EQ(row.read("-1e30"), std::nullopt);
    EXPECT_EQ(row.read("99999999999999999999999"), std::nullopt);
  }
  // The message names the number and the type.
  std::int32_t status = 0;
  try {
    utils::FromJson(boost::json::parse("4294967297"), status);
    ADD_FAILURE() << "accepted";
  } catch (const utils::JsonTypeError& e) {
    EXPECT_STREQ(e.what(), "json: cannot unmarshal number 4294967297 into value of type int32");
  }
  EXPECT_EQ(status, 0);
}

/// Doubles are written as the shortest decimal that reads back to them, with
/// an exponent only outside 1e-6 .. 1e21; integers as they are.
TEST(Json, NumbersAreWrittenPlainly) {
  struct Row {
    boost::json::value v;
    const char* text;
  } rows[] = {
      {100.0, "100"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.01, "0.01"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12.5, "12.5"},
      {-3.25, "-3.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
      {std::int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {boost::json::parse(R"({"a":[0.5,1E2,true,null],"b":{}})"), R"({"a":[0.5,100,true,null],"b":{}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto text = utils::Serialize(row.v);
    EXPECT_EQ(text, row.text);
    if (row.v.is_double() && std::isfinite(row.v.get_double()))
      EXPECT_EQ(boost::json::parse(text).to_number<double>(), row.v.get_double());
  }
}

/// Texts: escapes as any JSON writer makes them, and every byte sequence
/// that is not UTF-8 becomes one U+FFFD, leaving valid text as it was.
TEST(Json, TextsAreEscapedAndInvalidUtf8Replaced) {
  const std::string r = "\xEF\xBF\xBD";
  struct Row {
    const char* name;
    std::string in, out;
  } rows[] = {
      {"plain", "abc", "\"abc\""},
      {"escapes", "q\"b\\\n\r\t\b\f\x01\x1f\x7f", R"("q\"b\\\n\r\t\b\f\u0001\u001f)" "\x7f\""},
      {"valid multibyte", "资源 é 😀", "\"资源 é 😀\""},
      {"lone high byte", "\xFF" "A", "\"" + r + "A\""},
      {"continuation alone", "a\x80z", "\"a" + r + "z\""},
      {"truncated three-byte", "\xE8\xB5", "\"" + r + "\""},
      {"truncated then ascii", "\xE8\xB5x", "\"" + r + "x\""},
      {"overlong slash", "\xC0\xAF", "\"" + r + r + "\""},
      {"overlong three-byte", "\xE0\x80\xAF", "\"" + r + r + r + "\""},
      {"surrogate", "\xED\xA0\x80", "\"" + r + r + r + "\""},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\"" + r + r + r + r + "\""},
      {"valid after invalid", "\xF0\x9F\x98" "\xF0\x9F\x98\x80", "\"" + r + "😀\""},
      {"nul byte", std::string("a\0b", 3), R"("a\u0000b")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(utils::Serialize(boost::json::string(row.in)), row.out);
    // Keys go the same way.
    boost::json::object o;
    o[row.in] = 1;
    EXPECT_EQ(utils::Serialize(o), "{" + row.out + ":1}");
  }
  // Valid text comes out as the reference writer has it.
  for (const char* valid : {"", "x", "资源 \"a\"\n", "tab\there", "\x7f", "mixed 中文 and \\ backslash"}) {
    SCOPED_TRACE(valid);
    EXPECT_EQ(utils::Serialize(boost::json::string(valid)), boost::json::serialize(boost::json::string(valid)));
  }
}

/// Random texts, fixed seed: valid UTF-8 comes out exactly as the reference
/// writer has it, and any byte string comes out as JSON that a strict parser
/// reads back, equal to the input wherever the input was valid.
TEST(Json, RandomTextsAgreeWithTheReferenceWriter) {
  std::mt19937 rng(20261221);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const auto validChar = [&](std::string& out) {
    static const char* samples[] = {"a", "\"", "\\", "/", "\x01", "\x1f", "\x7f", "\n", "é", "资", "😀", "\xEF\xBF\xBD"};
    out += samples[pick(12)];
  };
  for (int i = 0; i < 3000; ++i) {
    std::string valid;
    for (int n = pick(24); n > 0; --n) validChar(valid);
    SCOPED_TRACE(valid);
    EXPECT_EQ(utils::Serialize(boost::json::string(valid)), boost::json::serialize(boost::json::string(valid)));
    std::string raw;
    for (int n = pick(24); n > 0; --n) raw += static_cast<char>(pick(256));
    const auto text = utils::Serialize(boost::json::string(raw));
    boost::system::error_code ec;
    const auto back = boost::json::parse(text, ec);
    ASSERT_FALSE(ec) << text;
    // Reading back: only replacement characters where the input had bad bytes.
    const std::string got(back.as_string());
    if (boost::json::parse(boost::json::serialize(boost::json::string(raw)), ec); !ec) EXPECT_EQ(got, raw);
  }
}

}  // namespace
