/*
 * Fixes which values utils::IsBlank counts as blank, first for C++ values, then for parsed JSON.
 * Both tests walk a table and put the row's label into SCOPED_TRACE, so a failure names its row.
 * The typed rows pass different types, so each wraps its call in a std::function that the loop
 * runs. The tables separate absent from empty: a null list and an all-zero record are blank, a
 * list that exists is not, even without elements.
 */
#include "base/utils/struct_blank.hpp"
#include "base/model/model.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>

namespace {

struct Nested {
  int N = 0;
};
BOOST_DESCRIBE_STRUCT(Nested, (), (N))

struct Form : model::Model {
  std::string Name;
  std::vector<int> Ids;
  std::map<std::string, int> Meta;
  std::shared_ptr<int> Ref;
  Nested Inner;
  double Rate = 0;
};
// Names the base as well as the members, so code that walks the description can reach inherited
// fields. The rows that set only CreatorId or CreateTime expect those to count.
BOOST_DESCRIBE_STRUCT(Form, (model::Model), (Name, Ids, Meta, Ref, Inner, Rate))

TEST(IsBlank, TypedValues) {
  // Starts from an all-zero Form, which is blank, and lets the row change one field, so that field
  // alone decides the result.
  const auto withField = [](auto set) {
    Form f;
    set(f);
    return utils::IsBlank(f);
  };
  struct Row {
    const char* name;
    std::function<bool()> blank;
    bool want;
  } rows[] = {
      {"int 0", [] { return utils::IsBlank(0); }, true},
      {"uint8 0", [] { return utils::IsBlank(std::uint8_t{0}); }, true},
      {"double 0.0", [] { return utils::IsBlank(0.0); }, true},
      {"false", [] { return utils::IsBlank(false); }, true},
      {"empty text", [] { return utils::IsBlank(std::string()); }, true},
      {"empty C text", [] { return utils::IsBlank(""); }, true},
      {"null reference", [] { return utils::IsBlank(std::shared_ptr<Form>()); }, true},
      {"null list", [] { return utils::IsBlank(std::optional<std::vector<int>>()); }, true},
      {"empty any", [] { return utils::IsBlank(std::any()); }, true},
      {"record with all fields zero", [] { return utils::IsBlank(Form{}); }, true},
      {"empty list that exists", [] { return utils::IsBlank(std::vector<int>{}); }, false},
      {"empty map that exists", [] { return utils::IsBlank(std::map<std::string, int>{}); }, false},
      {"present empty list behind a reference", [] { return utils::IsBlank(std::optional<std::vector<int>>(std::in_place)); }, false},
      {"int 1", [] { return utils::IsBlank(-1); }, false},
      {"true", [] { return utils::IsBlank(true); }, false},
      {"text", [] { return utils::IsBlank(std::string("a")); }, false},
      {"any holding 0", [] { return utils::IsBlank(std::any(0)); }, false},
      {"reference to zero", [] { return utils::IsBlank(std::make_shared<int>(0)); }, false},
      {"record with a base field set", [&] { return withField([](Form& f) { f.CreatorId = 1; }); }, false},
      {"record with a list element", [&] { return withField([](Form& f) { f.Ids = {0}; }); }, false},
      {"record with a nested field set", [&] { return withField([](Form& f) { f.Inner.N = 1; }); }, false},
      {"record with a present reference", [&] { return withField([](Form& f) { f.Ref = std::make_shared<int>(0); }); }, false},
      {"record with a time", [&] { return withField([](Form& f) { f.CreateTime = std::chrono::system_clock::now(); }); }, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.blank(), r.want);
  }
}

// An object is blank when its members are, at any depth shown here, so {} is blank, unlike the
// empty std::map above. An array is not blank, even [], and so {"a":[]} is not blank either.
TEST(IsBlank, JsonValues) {
  struct Row {
    const char* json;
    bool want;
  } rows[] = {
      {"null", true},          {"false", true},        {"0", true},          {"0.0", true},
      {"\"\"", true},          {"{}", true},           {R"({"a":0,"b":"","c":{"d":null},"e":false})", true},
      {"[]", false},           {"[0]", false},         {R"({"a":[]})", false}, {"1", false},
      {"-0.5", false},         {"\"x\"", false},       {"true", false},      {R"({"a":{"b":1}})", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    EXPECT_EQ(utils::IsBlank(boost::json::parse(r.json)), r.want);
  }
  // The parser stores small whole numbers as int64, so the uint64 kind has to be built by hand to
  // be covered.
  EXPECT_TRUE(utils::IsBlank(boost::json::value(std::uint64_t{0})));
  EXPECT_FALSE(utils::IsBlank(boost::json::value(std::uint64_t{1})));
  EXPECT_TRUE(utils::IsBlank(boost::json::object()));
  EXPECT_FALSE(utils::IsBlank(boost::json::array()));
}

}  // namespace
