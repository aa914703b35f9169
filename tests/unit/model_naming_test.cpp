/*
 * Derives table and column names from described C++ types and checks the spelling, the column
 * order and which types count as tables. MODEL_TABLE marks a type as stored, while
 * BOOST_DESCRIBE_STRUCT supplies the members that ColumnsOf turns into columns. The records below
 * differ in whether they carry the mark and whether they derive from model::Model.
 */
#include "base/model/fields.hpp"
#include "base/model/model.hpp"
#include "base/model/naming.hpp"

#include <gtest/gtest.h>

namespace {

struct Account : model::Model {
  std::string Username;
};
BOOST_DESCRIBE_STRUCT(Account, (model::Model), (Username))
MODEL_TABLE(Account)

struct RoleResource {
  std::uint64_t Id = 0;
  std::uint64_t RoleId = 0;
};
BOOST_DESCRIBE_STRUCT(RoleResource, (), (Id, RoleId))
MODEL_TABLE(RoleResource)

struct DbSql : model::Model {
  std::uint64_t DbId = 0;
};
BOOST_DESCRIBE_STRUCT(DbSql, (model::Model), (DbId))
MODEL_TABLE(DbSql)

struct MachineScript : model::Model {};
BOOST_DESCRIBE_STRUCT(MachineScript, (model::Model), ())
MODEL_TABLE(MachineScript)

struct NotStored {
  int X = 0;
};
BOOST_DESCRIBE_STRUCT(NotStored, (), (X))

struct AccountItem : Account {};
// Deriving from a stored record doesn't make a type stored: this one has no MODEL_TABLE line, so
// Table<AccountItem> is false.
BOOST_DESCRIBE_STRUCT(AccountItem, (Account), ())

TEST(Naming, SnakeCaseLowersAndSplitsAtEveryCapital) {
  struct Row {
    const char* in;
    const char* out;
  };
  // A capital starts a new word except at the beginning, and a digit does not, so "Weight2X"
  // splits only before the X.
  const Row rows[] = {
      {"CreateTime", "create_time"}, {"CreatorId", "creator_id"}, {"DbId", "db_id"}, {"Id", "id"},
      {"Ip", "ip"},                  {"Sql", "sql"},             {"already", "already"}, {"", ""},
      {"ABC", "a_b_c"},              {"Weight2X", "weight2_x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(model::SnakeCase(row.in), row.out);
  }
}

TEST(Naming, TableIsTPrefixAndSnakeCaseTypeName) {
  EXPECT_EQ(model::TableName<Account>(), "t_account");
  EXPECT_EQ(model::TableName<RoleResource>(), "t_role_resource");
  EXPECT_EQ(model::TableName<DbSql>(), "t_db_sql");
  EXPECT_EQ(model::TableName<MachineScript>(), "t_machine_script");
  EXPECT_EQ(model::TableNameOf("entity::MachineFile"), "t_machine_file");
  static_assert(model::Table<Account>);
  static_assert(!model::Table<NotStored>);
  static_assert(!model::Table<AccountItem>);
}

/// The members of the embedded Model come first and are columns of the record's table.
TEST(Naming, ColumnsAreSnakeCaseMembersWithBaseFirst) {
  const auto& names = model::ColumnsOf<Account>().Names;
  EXPECT_EQ(names.Columns, (std::vector<std::string>{"id", "create_time", "creator_id", "creator", "update_time",
                                                     "modifier_id", "modifier", "username"}));
  // Find takes the member name or the column name and gives the column's position, or -1.
  // "createTime" is neither spelling.
  EXPECT_EQ(names.Find("CreateTime"), 1);
  EXPECT_EQ(names.Find("create_time"), 1);
  EXPECT_EQ(names.Find("createTime"), -1);
  // Resolve keeps the order asked for, and one unknown name fails the whole list.
  EXPECT_EQ(names.Resolve({"Username", "id"}), (std::vector<std::string>{"username", "id"}));
  EXPECT_THROW(names.Resolve({"password"}), std::runtime_error);
}

}  // namespace
