// Id lists of grant saves, the order of their statements, and the JSON of
// the account and resource records.
#include "base/utils/json.hpp"
#include "server/sys/apis/form/resource.hpp"
#include "server/sys/apis/grants.hpp"
#include "server/sys/domain/entity/account.hpp"
#include "server/sys/domain/entity/role.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace {

// Parts that are not a plain positive number are dropped without an error; the rest keep their
// order and duplicates. Blanks are not trimmed, so " 7,8 " splits into " 7" and "8 " and yields
// nothing. The largest 64-bit value is kept, and one more than that overflows and is dropped.
TEST(Grants, ParseIds) {
  struct Row {
    const char* text;
    std::vector<std::uint64_t> ids;
  } rows[] = {
      {"", {}},
      {"1,2,3", {1, 2, 3}},
      {"3,1,3", {3, 1, 3}},
      {",,", {}},
      {"0,5", {5}},
      {"-1,4", {4}},
      {"x,1x,2", {2}},
      {" 7,8 ", {}},
      {"+9", {}},
      {"18446744073709551615,18446744073709551616", {18446744073709551615ull}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(apis::ParseIds(r.text), r.ids);
  }
}

/// Added ids are inserted in order before removed ids are deleted in order;
/// all inserts share one stamp; stored ids of 0 are left alone.
TEST(Grants, SaveGrantsOrder) {
  struct Row {
    const char* name;
    std::vector<std::uint64_t> newIds, oldIds;
    // The expected log: "+" and an id for an insert, "-" and an id for a delete, in call order.
    std::string calls;
  } rows[] = {
      {"add, keep, remove", {1, 2}, {2, 3}, "+1 -3"},
      {"duplicates of a new id", {4, 4}, {}, "+4 +4"},
      {"clear", {}, {5, 6}, "-5 -6"},
      {"nothing changes", {7, 8}, {8, 7}, ""},
      {"old duplicates all matched", {1}, {1, 1}, ""},
      {"stored 0 is left alone", {}, {0, 9}, "-9"},
      {"inserts first", {3, 1}, {2, 4}, "+3 +1 -2 -4"},
  };
  const model::LoginAccount by{42, "ops"};
  // Serves as the pattern for the inserted records: RoleId is set once here and expected in each
  // of them, while ResourceId is filled through the member pointer.
  entity::RoleResource proto;
  proto.RoleId = 7;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string calls;
    std::vector<entity::RoleResource> inserted;
    apis::SaveGrantDifferences(
        r.newIds, r.oldIds, &by, proto, &entity::RoleResource::ResourceId,
        [&](entity::RoleResource& rr) {
          calls += (calls.empty() ? "+" : " +") + std::to_string(rr.ResourceId);
          inserted.push_back(rr);
        },
        [&](std::uint64_t id) { calls += (calls.empty() ? "-" : " -") + std::to_string(id); });
    // Compares the order across both callbacks, since they write to one string. For new {1,2} and
    // old {2,3}, 2 is in both and causes no call, which leaves "+1 -3".
    EXPECT_EQ(calls, r.calls);
    for (const auto& rr : inserted) {
      EXPECT_EQ(rr.RoleId, 7u);
      // Id is still 0 when the insert callback receives the record.
      EXPECT_EQ(rr.Id, 0u);
      ASSERT_TRUE(rr.CreateTime);
      EXPECT_EQ(rr.CreateTime, inserted.front().CreateTime);
      EXPECT_EQ(rr.CreatorId, 42u);
      EXPECT_EQ(rr.Creator, "ops");
    }
  }
}

// An empty list becomes null, not [].
TEST(Grants, IdsJson) {
  EXPECT_TRUE(apis::IdsJson({}).is_null());
  EXPECT_EQ(apis::IdsJson({3, 1}), (boost::json::array{3, 1}));
}

TEST(SysRecords, AccountHidesPassword) {
  entity::Account a;
  a.Id = 1;
  a.Username = "alice";
  a.Password = "0123456789abcdef0123456789abcdef";
  a.Status = 1;
  // Looks for the key and for the value, so the password would be noticed under another key as
  // well.
  const auto text = boost::json::serialize(utils::ToJson(a));
  EXPECT_EQ(text.find("password"), std::string::npos) << text;
  EXPECT_EQ(text.find(a.Password), std::string::npos) << text;
  EXPECT_NE(text.find(R"("username":"alice","status":1)"), std::string::npos) << text;
  EXPECT_TRUE(a.IsEnable());
  // Of the values tried, 1 alone counts as enabled; 0, 2 and a negative one do not.
  for (std::int8_t s : {0, 2, -1}) {
    a.Status = s;
    EXPECT_FALSE(a.IsEnable()) << int(s);
  }
}

/// Body keys bind without regard to case; meta keeps any JSON values.
TEST(SysRecords, ResourceFormBinding) {
  form::ResourceForm f;
  utils::FromJson(boost::json::parse(R"({"PID":3,"Id":-1,"code":"c","TYPE":300,"weight":2,"meta":{"b":[1],"a":null}})"),
                  f);
  EXPECT_EQ(f.Pid, 3);
  EXPECT_EQ(f.Id, -1);
  EXPECT_EQ(f.Code, "c");
  EXPECT_EQ(f.Type, 300);
  EXPECT_EQ(f.Weight, 2);
  ASSERT_TRUE(f.Meta);
  // The input has b before a and the output a before b, so the order of the request's keys is not
  // kept.
  EXPECT_EQ(boost::json::serialize(utils::ToJson(f.Meta)), R"({"a":null,"b":[1]})");
  // Without a meta key the field stays null and is written as null, not as {}.
  form::ResourceForm none;
  utils::FromJson(boost::json::parse(R"({"name":"x"})"), none);
  EXPECT_EQ(boost::json::serialize(utils::ToJson(none.Meta)), "null");
}

}  // namespace
