// The generic operations against the console's tables on the test MariaDB.
#include "base/model/model.hpp"
#include "base/model/operations.hpp"
#include "base/utils/json.hpp"
#include "server/devops/apis/vo/machine.hpp"
#include "server/devops/domain/entity/machine.hpp"
#include "server/sys/apis/vo/resource.hpp"
#include "server/sys/domain/entity/resource.hpp"
#include "server/sys/domain/entity/role.hpp"
#include "tests/support/db_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono;
using entity::Machine;
using entity::Resource;
using entity::RoleResource;
using model::TimePoint;
using vo::MachineVO;
using vo::ResourceManageVO;

/// A view with a member that t_machine does not have.
struct BadVO {
  std::optional<std::int64_t> Id;
  std::optional<std::string> Nickname;
};
// The operations see a record through this description. Id has a column in t_machine and Nickname
// has none, so a read into this view must be refused.
BOOST_DESCRIBE_STRUCT(BadVO, (), (Id, Nickname))

/// Every supported member type, on a table of the test's own.
struct KindSample {
  std::uint64_t Id = 0;
  std::int8_t Tiny = 0;
  std::uint16_t Small = 0;
  std::int32_t Medium = 0;
  std::int64_t Big = 0;
  std::uint64_t Ubig = 0;
  bool Flag = false;
  double Ratio = 0;
  std::string Label;
  // An optional member keeps NULL apart from a value such as 0 or an empty text; a plain member
  // cannot.
  std::optional<int> MaybeInt;
  std::optional<std::string> MaybeText;
  model::Time At;
  TimePoint Plain;
  // The test's table allows NULL in this column although the member is plain, which is what the
  // last part of the round-trip test needs.
  double Price = 0;
};
// Members are matched to columns by name, MaybeInt to maybe_int for example, so the table made in
// the test has to follow this list.
BOOST_DESCRIBE_STRUCT(KindSample, (), (Id, Tiny, Small, Medium, Big, Ubig, Flag, Ratio, Label, MaybeInt, MaybeText, At,
                                       Plain, Price))
MODEL_TABLE(KindSample)

/// A table that the schema does not have.
struct Missing {
  std::uint64_t Id = 0;
};
// The record itself is complete, so operations on it get as far as the server and fail there with
// the name t_missing.
BOOST_DESCRIBE_STRUCT(Missing, (), (Id))
MODEL_TABLE(Missing)

class ModelOperations : public testsupport::DbTest {
 protected:
  // Returns the id that Insert wrote back. The tests rely on ids that start at 1 and rise by one
  // in a fresh schema. The fixed password "secret" is what later tests search for in views that
  // must not show it.
  std::uint64_t addMachine(const std::string& name, int port = 22) {
    Machine m;
    m.Name = name;
    m.Ip = "10.0.0.1";
    m.Username = "root";
    m.Password = "secret";
    m.Port = port;
    m.SetBaseInfo(nullptr);
    model::Insert(m);
    return m.Id;
  }

  // Keeps the list's order, so a comparison checks both which rows came and how they were sorted.
  static std::vector<std::uint64_t> ids(const std::vector<Machine>& list) {
    std::vector<std::uint64_t> out;
    for (const auto& m : list) out.push_back(m.Id);
    return out;
  }

  // range(25, 16) gives the ten ids 25 down to 16, the shape of a page sorted newest first.
  static std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {  // inclusive, either direction
    std::vector<std::uint64_t> out;
    // The end is tested by equality after the push, so both bounds are included, equal bounds give
    // one id, and counting down to 0 stops before the unsigned value wraps.
    for (auto i = from;; from < to ? ++i : --i) {
      out.push_back(i);
      if (i == to) break;
    }
    return out;
  }
};

/// Insert writes the new id back and stores the creation time that SetBaseInfo set.
TEST_F(ModelOperations, InsertWritesIdBackAndStoresEveryMember) {
  const model::LoginAccount admin{7, "admin"};
  Machine m;
  m.Name = "web-1";
  m.Ip = "192.168.1.10";
  m.Username = "deploy";
  // The quotes in the password would break a statement that pasted values into its text; the text
  // must come back unchanged.
  m.Password = "p'w\"d";
  m.Port = 2222;
  // Fills the creator, the modifier and both times from the account, which the checks below read
  // back from the row.
  m.SetBaseInfo(&admin);
  model::Insert(m);
  ASSERT_GT(m.Id, 0u);
  // This record skips SetBaseInfo, so its times stay unset, and it is read back later to show that
  // they are stored as NULL.
  Machine second;
  second.Name = "web-2";
  model::Insert(second);
  EXPECT_EQ(second.Id, m.Id + 1);

  Machine got;
  model::GetById(got, m.Id);
  EXPECT_EQ(got.Id, m.Id);
  EXPECT_EQ(got.Name, "web-1");
  EXPECT_EQ(got.Password, "p'w\"d");
  EXPECT_EQ(got.Port, 2222);
  EXPECT_EQ(got.CreatorId, 7u);
  EXPECT_EQ(got.Creator, "admin");
  EXPECT_EQ(got.Modifier, "admin");
  ASSERT_TRUE(got.CreateTime.has_value());
  // The clock may be finer than the microseconds that are stored, so the expected value is cut,
  // not rounded: .123456789 becomes .123456.
  EXPECT_EQ(*got.CreateTime, floor<microseconds>(*m.CreateTime));
  EXPECT_EQ(got.UpdateTime, got.CreateTime);
  Machine unset;
  model::GetById(unset, second.Id);
  EXPECT_FALSE(unset.CreateTime.has_value());  // null members are stored as NULL
}

TEST_F(ModelOperations, GetByIdReadsChosenColumnsOrFailsWithNotFound) {
  const auto id = addMachine("db-1", 3306);
  Machine partial;
  partial.Ip = "kept";
  // Column names are accepted in either case here: "Name" and "port" both find their member.
  model::GetById(partial, id, {"Name", "port"});
  EXPECT_EQ(partial.Name, "db-1");
  EXPECT_EQ(partial.Port, 3306);
  EXPECT_EQ(partial.Ip, "kept");  // not selected, so untouched
  // The id was not among the chosen columns, so even the key that was searched for is not written
  // into the record.
  EXPECT_EQ(partial.Id, 0u);

  Machine none;
  EXPECT_THROW(model::GetById(none, id + 100), model::NotFoundError);
  // Column names cannot be bound as values, so a name that is not a column of the record has to be
  // refused before it reaches the statement.
  EXPECT_THROW(model::GetById(none, id, {"name; DROP TABLE t_machine"}), model::DbError);
  // NotFoundError is caught first so that it is told apart from DbError even if one derives from
  // the other; a plain EXPECT_THROW would accept a derived type.
  try {
    model::GetById(none, id, {"nickname"});
    FAIL() << "an unknown column was accepted";
  } catch (const model::NotFoundError&) {
    FAIL() << "an unknown column must not look like a missing row";
  } catch (const model::DbError& e) {
    EXPECT_STREQ(e.what(), "t_machine has no column nickname");
  }
}

/// GetBy takes the first match by ascending id; an empty text or 0 takes no part.
TEST_F(ModelOperations, GetByReturnsFirstMatchByAscendingId) {
  // A row that does not match takes the lowest id, so returning simply the first row of the table
  // would fail.
  addMachine("other");
  const auto first = addMachine("twin", 1);
  addMachine("twin", 2);
  // The same record is the condition on the way in and receives the row on the way out.
  Machine probe;
  probe.Name = "twin";
  model::GetBy(probe);
  EXPECT_EQ(probe.Id, first);
  EXPECT_EQ(probe.Port, 1);

  Machine byTwo;
  byTwo.Name = "twin";
  // Two members are set, so both must match; with the name alone the row with port 1 would win.
  byTwo.Port = 2;
  model::GetBy(byTwo, {"id"});
  EXPECT_EQ(byTwo.Id, first + 1);

  Machine nobody;
  // The text is compared as a value and matches no name. Spliced into the statement it would match
  // every row.
  nobody.Name = "x' OR '1'='1";
  EXPECT_THROW(model::GetBy(nobody), model::NotFoundError);
  EXPECT_EQ(nobody.Id, 0u);
}

TEST_F(ModelOperations, UpdateWritesOnlyNonEmptyMembers) {
  const auto id = addMachine("before", 22);
  Machine change;
  change.Id = id;
  change.Name = "after";  // Port 0 and the empty texts are left alone
  // The result is the number of rows changed.
  EXPECT_EQ(model::UpdateById(change), 1u);
  Machine got;
  model::GetById(got, id);
  EXPECT_EQ(got.Name, "after");
  EXPECT_EQ(got.Port, 22);
  EXPECT_EQ(got.Ip, "10.0.0.1");
  EXPECT_EQ(got.Password, "secret");

  // With just the id set there is no column to write, which gives 0 rows rather than an invalid
  // statement.
  Machine nothing;
  nothing.Id = id;
  EXPECT_EQ(model::UpdateById(nothing), 0u);  // nothing to write is no error

  // Without an id the update has no row to aim at; it must throw instead of renaming the whole
  // table.
  Machine noId;
  noId.Name = "everyone";
  EXPECT_THROW(model::UpdateById(noId), model::DbError);
  Machine again;
  model::GetById(again, id);
  EXPECT_EQ(again.Name, "after");
}

TEST_F(ModelOperations, DeleteByConditionRefusesEmptyCondition) {
  const auto a = addMachine("a");
  addMachine("b");
  addMachine("b");
  // A record with no member set means no condition. Counting accepts that and counts each row, but
  // deleting must refuse it, or one forgotten field would empty the table.
  EXPECT_THROW(model::DeleteByCondition(Machine{}), model::DbError);
  EXPECT_EQ(model::CountBy(Machine{}), 3);

  Machine cond;
  cond.Name = "b";
  EXPECT_EQ(model::DeleteByCondition(cond), 2u);
  EXPECT_EQ(model::CountBy(Machine{}), 1);
  EXPECT_EQ(model::DeleteById(Machine{}, a), 1u);
  // Deleting an id that is already gone reports 0 rows and is no error.
  EXPECT_EQ(model::DeleteById(Machine{}, a), 0u);
  EXPECT_EQ(model::CountBy(Machine{}), 0);
}

TEST_F(ModelOperations, GetByIdInOrdersNewestFirstAndTakesNoIdsAsNoRows) {
  // The rows get ids 1 to 5 with names m0 to m4, so id 5 is "m4".
  for (int i = 0; i < 5; ++i) addMachine("m" + std::to_string(i));
  std::vector<Machine> list;
  model::GetByIdIn(Machine{}, list, {1, 2, 3});
  EXPECT_EQ(ids(list), (std::vector<std::uint64_t>{3, 2, 1}));
  // Id 99 does not exist and is passed over silently, and the given order replaces newest first.
  model::GetByIdIn(Machine{}, list, {4, 2, 99}, {"id asc"});
  EXPECT_EQ(ids(list), (std::vector<std::uint64_t>{2, 4}));

  std::vector<MachineVO> views;
  model::GetByIdIn(Machine{}, views, {5});
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].Name, "m4");

  // An empty id list would make an invalid IN (). It counts as a successful read of nothing, so
  // the two rows left in the list from before are removed.
  model::GetByIdIn(Machine{}, list, {});
  EXPECT_TRUE(list.empty());
}

TEST_F(ModelOperations, ListByFiltersAndFillsViewsOrChosenColumns) {
  addMachine("x", 1);
  addMachine("y", 2);
  addMachine("x", 3);
  Machine cond;
  cond.Name = "x";
  std::vector<Machine> list;
  model::ListBy(cond, list);
  ASSERT_EQ(list.size(), 2u);
  // Without a requested order the two rows may come either way round; the sum 1 + 3 = 4 holds for
  // both.
  EXPECT_EQ(list[0].Port + list[1].Port, 4);
  EXPECT_EQ(list[0].Password, "secret");

  // The list still holds complete rows from the first read. Id 0 and an empty name show that it is
  // filled with fresh records and not written over the old ones.
  model::ListBy(cond, list, {"port"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Id, 0u);
  EXPECT_EQ(list[0].Name, "");

  std::vector<MachineVO> views;
  model::ListBy(Machine{}, views);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_TRUE(views[0].Id.has_value());
  EXPECT_TRUE(views[0].CreateTime.has_value());
  // The view reads only its own columns: its JSON has no password.
  EXPECT_EQ(utils::ToJsonText(views[0]).find("secret"), std::string::npos);
}

TEST_F(ModelOperations, ListByOrderDefaultsToNewestFirst) {
  // Ids 1, 2, 3 get weights 30, 10, 20, so insertion order and weight order differ: by weight the
  // ids are 2, 3, 1.
  const int weights[] = {30, 10, 20};
  for (const int w : weights) {
    Resource r;
    // The code must differ per row, since the table refuses a second row with the same code.
    r.Code = "code" + std::to_string(w);
    r.Weight = w;
    r.Status = 1;
    model::Insert(r);
  }
  std::vector<Resource> list;
  model::ListByOrder(Resource{}, list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Id, 3u);
  std::vector<ResourceManageVO> views;
  model::ListByOrder(Resource{}, views, {"weight asc"});
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].Id, 2u);
  EXPECT_EQ(views[2].Id, 1u);
}

/// An ORDER BY term from outside the record, a view member without a column or
/// a missing table: the list operations log the error and leave the list alone.
TEST_F(ModelOperations, FailedReadsThrowAndKeepTheList) {
  addMachine("keep");
  // Two blank records against one stored row: a read that went through, or cleared its target
  // before failing, would leave a size other than 2.
  const std::vector<Machine> sentinel(2);
  struct Row {
    const char* name;
    std::function<void()> read;
    std::string error;
  };
  auto list = sentinel;
  std::vector<BadVO> bad(2);
  std::vector<Missing> missing(2);
  // The order terms and the unknown view member are refused with messages of the operations
  // themselves; for the missing table it is enough that the error names t_missing.
  const Row rows[] = {
      {"order term", [&] { model::ListByOrder(Machine{}, list, {"id; DROP TABLE t_machine"}); },
       "invalid ORDER BY term [id; DROP TABLE t_machine]"},
      {"page order term", [&] { model::GetPage({1, 10}, Machine{}, list, {"nope"}); }, "invalid ORDER BY term [nope]"},
      {"view column", [&] { model::ListBy(Machine{}, bad); }, "t_machine has no column Nickname"},
      {"missing table", [&] { model::ListBy(Missing{}, missing); }, "t_missing"},
      {"missing table count", [&] { model::CountBy(Missing{}); }, "t_missing"},
      {"missing table page", [&] { model::GetPage({1, 10}, Missing{}, missing); }, "t_missing"},
      {"id list", [&] { model::GetByIdIn(Missing{}, missing, {1, 2}); }, "t_missing"},
      {"one by id", [&] { model::FindById<Missing>(1); }, "t_missing"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      r.read();
      // Not fatal, so the remaining rows still run when one read unexpectedly succeeds.
      ADD_FAILURE() << "the read succeeded";
    } catch (const model::DbError& e) {
      EXPECT_NE(std::string(e.what()).find(r.error), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(bad.size(), 2u);
  EXPECT_EQ(missing.size(), 2u);
  // The machine is still there, so the DROP TABLE inside the order term was not run.
  EXPECT_EQ(model::CountBy(Machine{}), 1);
  // Not found is no failure.
  const auto found = model::FindById<Machine>(1, {"name"});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Name, "keep");
  // FindById reports a missing row as an empty optional, while a missing table throws; callers can
  // tell the two apart.
  EXPECT_FALSE(model::FindById<Machine>(2).has_value());
}

TEST_F(ModelOperations, PageRulesForLimitOffsetAndOrder) {
  // Ids run from 1 to 25 and follow i, which gives 12 rows named "even" and 13 named "odd".
  for (int i = 1; i <= 25; ++i) addMachine(i % 2 == 0 ? "even" : "odd");
  struct Row {
    const char* name;
    model::PageParam page;
    model::OrderBy order;
    std::vector<std::uint64_t> want;
  };
  // The offset is (page - 1) * size. Page 3 of 10 skips 20 rows of 25, 24, ... and leaves ids 5 to
  // 1; page 2 of 5 with ascending ids skips 1 to 5 and gives 6 to 10.
  const Row rows[] = {
      {"page 1 of 10", {1, 10}, {}, range(25, 16)},
      {"page 3 of 10 reads from offset 20", {3, 10}, {}, range(5, 1)},
      {"page 0 reads like page 1", {0, 10}, {}, range(25, 16)},
      {"size 0 reads every row", {1, 0}, {}, range(25, 1)},
      {"size 0 on page 4 still reads every row", {4, 0}, {}, range(25, 1)},
      {"page beyond the end", {9, 10}, {}, {}},
      {"own order", {2, 5}, {"id asc"}, range(6, 10)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Machine> list;
    const auto page = model::GetPage(row.page, Machine{}, list, row.order);
    // The total counts the matching rows, not those on the page, so it stays 25 even for a page
    // beyond the end.
    EXPECT_EQ(page.Total, 25);
    EXPECT_EQ(ids(list), row.want);
    EXPECT_EQ(page.List.as_array().size(), row.want.size());
  }

  Machine even;
  even.Name = "even";
  std::vector<MachineVO> views;
  const auto page = model::GetPage(model::PageParam{1, 3}, even, views);
  // The condition applies to the total as well as to the rows: 12 names match, and a page of 3
  // begins at id 24, the newest even one.
  EXPECT_EQ(page.Total, 12);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].Id, 24);
  const auto& first = page.List.as_array().at(0).as_object();
  EXPECT_EQ(first.at("id").as_int64(), 24);
  EXPECT_EQ(first.at("name").as_string(), "even");
  // The page's JSON is built from the view, so a column that the view lacks cannot appear in it.
  EXPECT_FALSE(first.contains("password"));
}

/// Nothing matches: total 0 and list [] without reading rows, so the target list stays as it was.
TEST_F(ModelOperations, EmptyPageSkipsTheRowQuery) {
  std::vector<Machine> list(1);
  list[0].Name = "sentinel";
  const auto page = model::GetPage(model::PageParam{1, 10}, Machine{}, list);
  // A fresh schema has no machines. The list must be written as [] and not as null, so that
  // clients can loop over it without a check.
  EXPECT_EQ(utils::ToJsonText(page), R"({"total":0,"list":[]})");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "sentinel");
}

/// The page written while its rows are read is the text of GetPage's page, for
/// every paging rule, for views, and when the rows cannot be read.
/// A match keeps the rows where one of its columns contains the text; LIKE's
/// wildcards and its escape character in the text stand for themselves, and
/// the match adds to the record's condition.
TEST_F(ModelOperations, MatchFindsTheTextLiterally) {
  // These names have port 22 and hold one special character each where it matters; db-7 below has
  // another port, so the record's condition can exclude it.
  for (const char* name : {"web-1", "web_2", "db%3", "db\\4", "WEB-5", "cache"}) addMachine(name, 22);
  addMachine("db-7", 2222);
  Machine any;
  Machine onPort;
  onPort.Port = 22;
  struct Row {
    const char* name;
    model::Match match;
    // A pointer, because the rows share the two conditions above: any leaves all members unset,
    // and onPort keeps port 22.
    const Machine* condition;
    std::vector<std::string> names;  // newest first
  };
  // Unescaped, "%" and "_" would match each name, and a lone backslash would escape what follows
  // it. In the last row "db" is contained in three names, but db-7 has port 2222 and drops out.
  const Row rows[] = {
      {"no text: every row", {{"name"}, ""}, &onPort, {"cache", "WEB-5", "db\\4", "db%3", "web_2", "web-1"}},
      {"contained, case as the collation compares", {{"name"}, "web"}, &any, {"WEB-5", "web_2", "web-1"}},
      {"percent is a percent", {{"name"}, "%"}, &any, {"db%3"}},
      {"underscore is an underscore", {{"name"}, "_"}, &any, {"web_2"}},
      {"backslash is a backslash", {{"name"}, "\\"}, &any, {"db\\4"}},
      {"any of the columns", {{"ip", "name"}, "cach"}, &any, {"cache"}},
      {"nothing contains it", {{"name"}, "zzz"}, &any, {}},
      {"with the record's condition", {{"name"}, "db"}, &onPort, {"db\\4", "db%3"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The count and the page must apply the match alike, or the total would disagree with the rows
    // shown.
    EXPECT_EQ(model::CountBy(*row.condition, row.match), static_cast<std::int64_t>(row.names.size()));
    // The page size of 10 is above the 7 stored rows, so the list holds every match and its length
    // can be compared with the total.
    const auto text = model::WritePage<Machine, MachineVO>({1, 10}, *row.condition, {}, row.match).Text().Str();
    const auto page = boost::json::parse(text).as_object();
    EXPECT_EQ(page.at("total").as_int64(), static_cast<std::int64_t>(row.names.size()));
    std::vector<std::string> names;
    for (const auto& m : page.at("list").as_array()) names.emplace_back(m.at("name").as_string());
    EXPECT_EQ(names, row.names);
  }
}

TEST_F(ModelOperations, WritePageIsTheTextOfGetPage) {
  // Taking the text uses up the page, hence the parameter by value and the move.
  const auto pageText = [](model::PageJson p) { return std::move(p).Text().Str(); };
  EXPECT_EQ(pageText(model::WritePage<Machine, Machine>({1, 10}, Machine{})), R"({"total":0,"list":[]})");
  // The quotes in the odd names must be escaped in the written text; the ports 21 to 45 rise with
  // the id, so "port asc" reverses the default order.
  for (int i = 1; i <= 25; ++i) addMachine(i % 2 == 0 ? "even" : "odd \"quoted\"", 20 + i);
  struct Row {
    const char* name;
    model::PageParam page;
    model::OrderBy order;
  };
  const Row rows[] = {
      {"first page", {1, 10}, {}},   {"third page", {3, 10}, {}}, {"every row", {1, 0}, {}},
      {"beyond the end", {9, 10}, {}}, {"own order", {2, 5}, {"port asc"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Machine> list;
    std::vector<MachineVO> views;
    // Both ways of building a page are compared character by character, so key order, escaping and
    // null handling must agree, for the entity as well as for the view.
    EXPECT_EQ(pageText(model::WritePage<Machine, Machine>(row.page, Machine{}, row.order)),
              utils::ToJsonText(model::GetPage(row.page, Machine{}, list, row.order)));
    EXPECT_EQ(pageText(model::WritePage<Machine, MachineVO>(row.page, Machine{}, row.order)),
              utils::ToJsonText(model::GetPage(row.page, Machine{}, views, row.order)));
  }
  Machine even;
  even.Name = "even";
  const auto evens = pageText(model::WritePage<Machine, MachineVO>({1, 2}, even));
  // The first 36 characters are exactly the expected prefix. It fixes that total comes before list
  // and id before name in the written text.
  EXPECT_EQ(evens.substr(0, 36), R"({"total":12,"list":[{"id":24,"name":)") << evens;
  EXPECT_EQ(evens.find("secret"), std::string::npos);

  // A failed read is a failure, as for GetPage.
  EXPECT_THROW((model::WritePage<Machine, Machine>({1, 10}, Machine{}, {"id; DROP TABLE t_machine"})), model::DbError);
}

TEST_F(ModelOperations, EveryMemberTypeRoundTrips) {
  schema_->Run(
      "CREATE TABLE t_kind_sample (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, tiny TINYINT NOT NULL, "
      "small SMALLINT UNSIGNED NOT NULL, medium INT NOT NULL, big BIGINT NOT NULL, ubig BIGINT UNSIGNED NOT NULL, "
      "flag TINYINT(1) NOT NULL, ratio DOUBLE NOT NULL, label VARCHAR(64) NOT NULL, maybe_int INT NULL, "
      "maybe_text VARCHAR(32) NULL, at DATETIME(6) NULL, plain DATETIME(6) NOT NULL, price DECIMAL(10,2) NULL)");
  // This is 10:20:30 UTC with no fraction; the microseconds are added separately, so the same
  // second is tested with and without them.
  const TimePoint whole = sys_days(2024y / 3 / 5) + 10h + 20min + 30s;
  struct Row {
    const char* name;
    KindSample value;
  };
  KindSample full;
  // Most of these values lie at or next to the limits of their types, where a wrong signedness or
  // a narrower conversion on the way would change them.
  full.Tiny = -128;
  full.Small = 65535;
  full.Medium = -2147483647;
  full.Big = INT64_MIN;
  full.Ubig = UINT64_MAX;
  full.Flag = true;
  full.Ratio = -0.125;
  // The last character takes four bytes in UTF-8, so it survives only if both the connection and
  // the column use utf8mb4.
  full.Label = "中文 ✓ 😀";
  // Zero and an empty text are values here and must not turn into NULL.
  full.MaybeInt = 0;
  full.MaybeText = "";
  full.At = whole + microseconds(123456);
  full.Plain = whole;
  full.Price = 12.5;
  KindSample empty;
  // The plain time needs a value because its column is NOT NULL. One microsecond is the smallest
  // step that the column can hold.
  empty.Plain = sys_days(2001y / 1 / 1) + microseconds(1);
  const Row rows[] = {{"extremes, fractions, utf8mb4", full}, {"zeros and nulls", empty}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Insert writes the new id into its argument, so it works on a copy of the constant row.
    KindSample in = row.value;
    model::Insert(in);
    KindSample got;
    model::GetById(got, in.Id);
    EXPECT_EQ(got.Tiny, in.Tiny);
    EXPECT_EQ(got.Small, in.Small);
    EXPECT_EQ(got.Medium, in.Medium);
    EXPECT_EQ(got.Big, in.Big);
    EXPECT_EQ(got.Ubig, in.Ubig);
    EXPECT_EQ(got.Flag, in.Flag);
    // Exact comparison is right here: -0.125 is a sum of powers of two, and so is the price 12.5,
    // which also fits two decimals.
    EXPECT_EQ(got.Ratio, in.Ratio);
    EXPECT_EQ(got.Label, in.Label);
    EXPECT_EQ(got.MaybeInt, in.MaybeInt);
    EXPECT_EQ(got.MaybeText, in.MaybeText);
    EXPECT_EQ(got.At, in.At);
    EXPECT_EQ(got.Plain, in.Plain);
    EXPECT_EQ(got.Price, in.Price);
  }
  // Stored in local time: the server shows the wall clock of this process's zone.
  const std::time_t tt = system_clock::to_time_t(whole);
  std::tm tm{};
  // Gives the wall clock in this process's zone. At UTC+8, for example, 10:20:30 UTC becomes
  // 18:20:30, and that is what the column must show.
  localtime_r(&tt, &tm);
  char wall[32];
  // strftime knows no fractions, so the microseconds of the stored value stand in the format as
  // literal text.
  std::strftime(wall, sizeof wall, "%Y-%m-%d %H:%M:%S.123456", &tm);
  EXPECT_EQ(testsupport::QueryScalar(schema_->Env(), "SELECT at FROM " + schema_->Name() + ".t_kind_sample WHERE id = 1"),
            wall);
  // A SQL NULL in a plain member gives its default value.
  schema_->Run("INSERT INTO t_kind_sample (tiny, small, medium, big, ubig, flag, ratio, label, plain) "
               "VALUES (1, 1, 1, 1, 1, 1, 1, 'n', '2020-01-01')");
  // The two rows above took ids 1 and 2, so the row inserted by SQL is 3. The 99 shows that NULL
  // really resets the member and does not just leave it alone.
  KindSample withNull;
  withNull.Price = 99;
  model::GetById(withNull, 3);
  EXPECT_EQ(withNull.Price, 0);
  EXPECT_FALSE(withNull.At.has_value());
}

TEST_F(ModelOperations, SqlToModelMapsAliasedAndSnakeCaseColumns) {
  const model::LoginAccount admin{1, "admin"};
  std::uint64_t resourceIds[3] = {};
  const int weights[] = {2, 1, 3};
  for (int i = 0; i < 3; ++i) {
    Resource r;
    // The third resource is a child of id 1, so sorting by pid puts it last whatever its weight.
    r.Pid = i == 2 ? 1 : 0;
    r.Type = 1;
    r.Status = 1;
    r.Code = "c" + std::to_string(i);
    r.Name = "资源" + std::to_string(i);
    r.Weight = weights[i];
    r.SetBaseInfo(&admin);
    model::Insert(r);
    resourceIds[i] = r.Id;
  }
  const TimePoint granted = sys_days(2023y / 12 / 31) + 23h + 59min + 59s + microseconds(500000);
  for (const auto id : resourceIds) {
    RoleResource rr;
    rr.RoleId = 5;
    rr.ResourceId = id;
    rr.CreateTime = granted;
    rr.Creator = "grantor";
    model::Insert(rr);
  }
  // A grant of another role on the same resource: if the role condition were lost, the list would
  // have four rows instead of three.
  RoleResource otherRole;
  otherRole.RoleId = 6;
  otherRole.ResourceId = resourceIds[0];
  model::Insert(otherRole);

  // Result columns are matched to members by their alias, whether written creator or CreateTime.
  // The alias "unmapped" has no member and must be ignored without an error.
  const char* sql =
      "select rr.creator AS creator, rr.create_time AS CreateTime, rr.resource_id AS id, r.pid AS pid, r.name AS "
      "name, r.type AS type, r.status AS status, r.code AS unmapped FROM t_role_resource rr JOIN t_resource r ON "
      "rr.resource_id = r.id WHERE rr.role_id = ? ORDER BY r.pid ASC, r.weight ASC";
  std::vector<ResourceManageVO> list;
  // The 5 is bound to the one placeholder, the role id.
  model::GetListBySql2Model(sql, list, 5);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Id, resourceIds[1]);  // pid 0, weight 1
  EXPECT_EQ(list[1].Id, resourceIds[0]);  // pid 0, weight 2
  EXPECT_EQ(list[2].Id, resourceIds[2]);  // pid 1
  EXPECT_EQ(list[2].Pid, 1);
  EXPECT_EQ(list[0].Name, "资源1");
  EXPECT_EQ(list[0].Type, 1);
  EXPECT_EQ(list[0].Creator, "grantor");
  EXPECT_EQ(list[0].CreateTime, granted);

  // A value is only ever a value.
  model::GetListBySql2Model(sql, list, "0 OR 1=1");
  // Bound as a value, the text is compared with role_id and equals neither 5 nor 6. Pasted into
  // the statement it would have returned the grants of both roles.
  EXPECT_TRUE(list.empty());

  // Too few values: the read fails and the list is kept.
  std::vector<ResourceManageVO> kept(2);
  try {
    model::GetListBySql2Model(sql, kept);
    ADD_FAILURE() << "the read succeeded";
  } catch (const model::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("statement has 1 placeholders but 0 values were given"), std::string::npos)
        << e.what();
  }
  // The number of values is checked before any row is read, so the two records put in beforehand
  // remain.
  EXPECT_EQ(kept.size(), 2u);
}

TEST_F(ModelOperations, ServerErrorsCarryTheirCode) {
  Resource a;
  a.Code = "same";
  model::Insert(a);
  Resource b;
  b.Code = "same";
  try {
    model::Insert(b);
    FAIL() << "a duplicate code was stored";
  } catch (const model::DbError& e) {
    EXPECT_EQ(e.Code(), 1062u) << e.what();  // ER_DUP_ENTRY
  }
  // The id is written back only after a successful insert, so a failed record still looks unsaved.
  EXPECT_EQ(b.Id, 0u);
  // The connection that saw the error keeps serving.
  EXPECT_EQ(model::CountBy(Resource{}), 1);
}

}  // namespace

namespace {

/// A transaction commits what its work wrote, or nothing when the work
/// throws; other threads see its rows only once committed; an inner
/// transaction joins the outer one; the connection goes back to the pool.
TEST_F(ModelOperations, TransactionCommitsOrRollsBack) {
  // Sorted by ascending id, so the joined text shows exactly which rows exist and in what order
  // they were added.
  const auto names = [] {
    std::vector<Machine> list;
    model::ListByOrder(Machine{}, list, {"id asc"});
    std::string out;
    for (const auto& m : list) out += (out.empty() ? "" : ",") + m.Name;
    return out;
  };
  model::Transaction([&] {
    addMachine("a");
    // The inner call ends before the outer one. If it committed by itself, the other thread below
    // would see a row.
    model::Transaction([&] { addMachine("b"); });
    // Another thread does not see the rows before the commit.
    std::int64_t seen = -1;
    // A transaction belongs to its thread, so a new thread counts from outside it. join() makes
    // seen complete before it is read.
    std::thread([&] { seen = model::CountBy(Machine{}); }).join();
    EXPECT_EQ(seen, 0);
    // Within the thread both uncommitted rows are visible, so later steps of the work can build on
    // earlier ones.
    EXPECT_EQ(model::CountBy(Machine{}), 2);
  });
  EXPECT_EQ(names(), "a,b");

  // Three ways to fail: an exception that has nothing to do with the database, an error from the
  // server, and an exception that crosses an inner transaction on its way out.
  struct Row {
    const char* name;
    std::function<void()> fail;
  } rows[] = {
      {"a business failure", [] { throw std::runtime_error("stop"); }},
      {"a failed statement", [] { model::CountBy(Missing{}); }},
      {"a failure in an inner transaction", [] { model::Transaction([] { throw std::runtime_error("inner"); }); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The work adds "c" and deletes "a" before it fails, so "a,b" afterwards proves that both an
    // insert and a delete were undone. The exception must also reach the caller.
    EXPECT_ANY_THROW(model::Transaction([&] {
      addMachine("c");
      model::DeleteById(Machine{}, 1);
      r.fail();
    }));
    EXPECT_EQ(names(), "a,b");
  }
  // Checked after commits and rollbacks alike: a connection kept after a failure would slowly
  // drain the pool.
  EXPECT_EQ(db_->Stats().InUse, 0);
}

}  // namespace
