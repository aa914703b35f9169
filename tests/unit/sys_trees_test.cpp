// Menu trees built from flat resource lists.
#include "base/utils/json.hpp"
#include "server/sys/apis/vo/resource.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace {

vo::ResourceManageVO Manage(std::uint64_t id, std::int64_t pid) {
  vo::ResourceManageVO v;
  v.Id = id;
  v.Pid = pid;
  v.Name = "n" + std::to_string(id);
  return v;
}

/// Ids and nesting of a tree, as "2(5),1(4,3)".
template <class Item>
std::string Shape(const std::optional<std::vector<Item>>& nodes) {
  // Tells a missing list from an empty one, which would give an empty text.
  if (!nodes) return "null";
  std::string out;
  for (const auto& n : *nodes) {
    if (!out.empty()) out += ",";
    out += std::to_string(n.Id);
    // A leaf is expected to have no child list at all: an empty one would show up as "4()" and
    // fail the comparison.
    if (n.Children) out += "(" + Shape(n.Children) + ")";
  }
  return out;
}

// Roots are the entries whose pid is 0, the second argument of ToTrees. Parents may come after
// their children in the list, and siblings keep list order: {2,0},{1,0},{5,2},{4,1},{3,1} gives
// "2(5),1(4,3)". An entry whose parent is absent disappears together with what hangs below it. The
// entry with id 0 and pid 0 becomes a root without children, so the tree does not loop, and 1
// stands beside it.
TEST(ResourceTrees, Shapes) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::int64_t>> entries;  // id, pid in list order
    std::string shape;
  } rows[] = {
      {"empty list", {}, "null"},
      {"siblings keep list order", {{2, 0}, {1, 0}, {5, 2}, {4, 1}, {3, 1}}, "2(5),1(4,3)"},
      {"children before parents in the list", {{3, 1}, {1, 0}}, "1(3)"},
      {"orphan left out with its subtree", {{1, 0}, {6, 99}, {7, 6}}, "1"},
      {"no root", {{6, 99}}, "null"},
      {"deep chain", {{1, 0}, {2, 1}, {3, 2}, {4, 3}}, "1(2(3(4)))"},
      {"an entry that is its own parent", {{0, 0}, {1, 0}}, "0,1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    vo::ResourceManageVOList list;
    for (auto [id, pid] : r.entries) list.push_back(Manage(id, pid));
    EXPECT_EQ(Shape(vo::ToTrees(list, 0)), r.shape);
  }
}

/// A node is one flat object: the view's keys, then children (null on leaves).
TEST(ResourceTrees, JsonOfNodes) {
  vo::AccountResourceVOList list(2);
  list[0].Id = 1;
  list[0].Name = "菜单";
  list[0].Code = "m";
  list[0].Type = 1;
  list[0].Meta = R"({"icon":"x"})";
  // Name, Code and Meta stay unset here: the first two appear as null in the JSON, Meta as an
  // empty string. Meta is text, so the JSON held by the first entry is written as a string with
  // its quotes escaped.
  list[1].Id = 2;
  list[1].Pid = 1;
  list[1].Type = 1;
  EXPECT_EQ(boost::json::serialize(utils::ToJson(vo::ToTrees(list, 0))),
            R"([{"id":1,"pid":0,"name":"菜单","code":"m","type":1,"meta":"{\"icon\":\"x\"}","children":)"
            R"([{"id":2,"pid":1,"name":null,"code":null,"type":1,"meta":"","children":null}]}])");

  vo::ResourceManageVOList manage{Manage(4, 0)};
  EXPECT_EQ(boost::json::serialize(utils::ToJson(vo::ToTrees(manage, 0))),
            R"([{"id":4,"pid":0,"name":"n4","type":0,"status":0,"creator":"","createTime":null,"children":null}])");
}

}  // namespace
