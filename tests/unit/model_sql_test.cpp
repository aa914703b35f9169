/*
 * Builds the WHERE, ORDER BY and LIMIT pieces of a query and compares their exact text. Values
 * travel in a params vector and appear in the text as ?, so the order in the vector has to match
 * the order of the marks. Order terms name columns and can't be bound that way, so they are
 * checked against the table's columns instead.
 */
#include "base/model/model.hpp"
#include "base/model/operations.hpp"

#include <gtest/gtest.h>

namespace {

struct Resource : model::Model {
  std::int64_t Pid = 0;
  std::int8_t Type = 0;
  std::string Code;
  std::optional<std::int64_t> Weight;
  bool Hidden = false;
};
BOOST_DESCRIBE_STRUCT(Resource, (model::Model), (Pid, Type, Code, Weight, Hidden))
MODEL_TABLE(Resource)

/// Non-empty members (not 0, "", false or null; a present optional counts) become bound equality tests.
TEST(ModelSql, ConditionUsesOnlyNonEmptyMembersAsBoundValues) {
  Resource r;
  std::vector<model::SqlValue> params;
  EXPECT_EQ(model::detail::WhereOf(r, params), "");
  EXPECT_TRUE(params.empty());

  r.Id = 4;
  r.Code = "x' OR '1'='1";
  // A present optional is a condition even when it holds 0, whereas Pid and Type, also 0, are left
  // out.
  r.Weight = 0;
  r.Hidden = true;
  EXPECT_EQ(model::detail::WhereOf(r, params), " WHERE `id` = ? AND `code` = ? AND `weight` = ? AND `hidden` = ?");
  ASSERT_EQ(params.size(), 4u);
  // std::get throws if the value has another type, so these lines also fix how members are stored:
  // Id as unsigned, the bool as a signed 1.
  EXPECT_EQ(std::get<std::uint64_t>(params[0]), 4u);
  EXPECT_EQ(std::get<std::string>(params[1]), "x' OR '1'='1");
  EXPECT_EQ(std::get<std::int64_t>(params[2]), 0);
  EXPECT_EQ(std::get<std::int64_t>(params[3]), 1);
}

TEST(ModelSql, OrderTermsMustNameColumnsOfTheTable) {
  const auto& names = model::ColumnsOf<Resource>().Names;
  struct Row {
    model::OrderBy terms;
    const char* want;  // nullptr: refused
  };
  // An empty or blank list falls back to id descending, but a named column without a direction
  // sorts ascending. One string may hold several terms split by commas, and one bad term refuses
  // the whole clause, as in "id desc, (SELECT 1)".
  const Row rows[] = {
      {{}, " ORDER BY `id` DESC"},
      {{"weight asc"}, " ORDER BY `weight` ASC"},
      {{"pid ASC", "Weight desc"}, " ORDER BY `pid` ASC,`weight` DESC"},
      {{"pid asc, weight asc"}, " ORDER BY `pid` ASC,`weight` ASC"},
      {{"`code`"}, " ORDER BY `code` ASC"},
      {{"  "}, " ORDER BY `id` DESC"},
      {{"password desc"}, nullptr},
      {{"id desc; DROP TABLE t_resource"}, nullptr},
      {{"id desc, (SELECT 1)"}, nullptr},
      {{"weight sideways"}, nullptr},
      {{"RAND()"}, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.terms.empty() ? "(none)" : row.terms[0]);
    if (row.want == nullptr) {
      EXPECT_THROW(model::detail::OrderClause(names, row.terms), model::DbError);
    } else {
      EXPECT_EQ(model::detail::OrderClause(names, row.terms), row.want);
    }
  }
}

TEST(ModelSql, PageGivesLimitAndOffsetOnlyWhenPositive) {
  struct Row {
    int num, size;
    const char* want;
    std::vector<std::uint64_t> values;
  };
  // The offset is (num - 1) * size, so page 3 of 10 skips 20 rows. With a size of 10, pages 1, 0
  // and -2 get no OFFSET.
  const Row rows[] = {
      {1, 10, " LIMIT ?", {10}},
      {3, 10, " LIMIT ? OFFSET ?", {10, 20}},
      {0, 10, " LIMIT ?", {10}},
      {-2, 10, " LIMIT ?", {10}},
      {1, 0, "", {}},
      {4, 0, "", {}},
      {0, -5, " LIMIT ? OFFSET ?", {UINT64_MAX, 5}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.num) + "/" + std::to_string(row.size));
    std::vector<model::SqlValue> params;
    EXPECT_EQ(model::detail::LimitClause(model::PageParam{row.num, row.size}, params), row.want);
    std::vector<std::uint64_t> got;
    for (const auto& p : params) got.push_back(model::detail::SqlToUint(p, "limit"));
    EXPECT_EQ(got, row.values);
  }
}

}  // namespace
