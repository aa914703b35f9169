#include "base/utils/json.hpp"
#include "base/model/model.hpp"
#include "base/model/result.hpp"

#include <gtest/gtest.h>

#include <charconv>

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

}  // namespace
