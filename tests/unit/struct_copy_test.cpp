/*
 * Checks utils::Copy, which fills a target from a source by matching field names and returns a
 * text: empty on success, a message when the target is null. Two pairs of records, ResourceForm
 * with Resource and RefForm with RefEntity, share field names but differ in field types, so each
 * test can see what is converted, wrapped, skipped or appended. Targets are mostly given values
 * beforehand, because only then can a field left alone be told from one that was cleared or
 * overwritten.
 */
#include "base/utils/struct_copy.hpp"
#include "base/model/model.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace {

// Shaped like a resource form and its entity.
struct ResourceForm {
  // Signed here, while the entity's Id, inherited from model::Model, is compared as an unsigned
  // 64-bit number below.
  std::int64_t Id = 0;
  std::uint64_t Pid = 0;
  std::string Code;
  std::string Name;
  // Wider than the entity's std::uint8_t, so values above 255 lose their high bits in the copy.
  int Type = 0;
  int Weight = 0;
  // A map here and a std::string in the entity: the names match but no conversion exists, so the
  // entity keeps its own text.
  std::map<std::string, boost::json::value> Meta;
  std::string Password;
};
BOOST_DESCRIBE_STRUCT(ResourceForm, (), (Id, Pid, Code, Name, Type, Weight, Meta, Password))

struct Resource : model::Model {
  std::uint64_t Pid = 0;
  std::string Code;
  std::string Name;
  std::uint8_t Type = 0;
  int Weight = 0;
  std::string Meta;
  std::string Password;
  std::string Remark;  // the form has none
};
BOOST_DESCRIBE_STRUCT(Resource, (model::Model), (Pid, Code, Name, Type, Weight, Meta, Password, Remark))

struct InnerForm {
  long A = 0;
  std::string B;
};
BOOST_DESCRIBE_STRUCT(InnerForm, (), (A, B))

struct Inner {
  int A = 0;
  std::string B;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (A, B))

struct RefForm {
  std::shared_ptr<InnerForm> Sub;
  std::shared_ptr<Inner> Same;
  std::optional<int> Count;
  // Optional here and a plain int in RefEntity, so a null source has no null to write there.
  std::optional<int> Plain;
  InnerForm Nested;
  std::vector<InnerForm> List;
  std::vector<std::uint8_t> Bytes;
};
BOOST_DESCRIBE_STRUCT(RefForm, (), (Sub, Same, Count, Plain, Nested, List, Bytes))

struct RefEntity {
  std::shared_ptr<Inner> Sub;
  std::shared_ptr<Inner> Same;
  std::optional<long> Count;
  // Starts at a value other than 0, so a skipped copy (still 7) differs from a zeroed field.
  int Plain = 7;
  Inner Nested;
  std::vector<Inner> List;
  std::string Bytes;
};
BOOST_DESCRIBE_STRUCT(RefEntity, (), (Sub, Same, Count, Plain, Nested, List, Bytes))

}  // namespace

// A specialization must stand in a namespace that encloses utils, so the unnamed namespace is
// closed before it and opened again after it. It hides Password from JSON; the first test expects
// Copy to carry that field all the same.
template <>
struct utils::JsonHidden<Resource> {
  static bool Hidden(std::string_view name) { return name == "Password"; }
};

namespace {

ResourceForm sampleForm() {
  ResourceForm f;
  f.Id = -1;
  f.Pid = 4;
  f.Code = "machine:script:run";
  f.Name = "运行脚本";
  f.Type = 300;
  f.Weight = 20;
  f.Meta = {{"icon", "play"}};
  f.Password = "pw";
  return f;
}

/// Field names decide; ids and types wrap; a map never becomes text; hidden members copy too.
TEST(Copy, FormOntoEntity) {
  // Presets the two fields that the form cannot fill: Meta has another type there, and Remark has
  // no counterpart.
  Resource r;
  r.Meta = "kept";
  r.Remark = "own";
  EXPECT_EQ(utils::Copy(&r, sampleForm()), "");
  // -1 converted to 64 unsigned bits is 2^64 - 1.
  EXPECT_EQ(r.Id, 18446744073709551615u);
  EXPECT_EQ(r.Pid, 4u);
  EXPECT_EQ(r.Code, "machine:script:run");
  EXPECT_EQ(r.Name, "运行脚本");
  // 300 does not fit into 8 bits: 300 - 256 = 44.
  EXPECT_EQ(r.Type, 44);
  EXPECT_EQ(r.Weight, 20);
  EXPECT_EQ(r.Meta, "kept");
  EXPECT_EQ(r.Password, "pw");
  EXPECT_EQ(r.Remark, "own");
  // Id came from the form although it sits in the base, but the other base fields have no namesake
  // there and stay at their defaults.
  EXPECT_FALSE(r.CreateTime);
  EXPECT_EQ(r.CreatorId, 0u);
}

TEST(Copy, NullTargetAndNullSource) {
  Resource* none = nullptr;
  EXPECT_EQ(utils::Copy(none, sampleForm()), "copy to value is unaddressable");
  // The pointer passed is valid, but the reference it leads to is null. Copy reports this as an
  // error and does not create a record, whereas a null reference field inside a record does get a
  // new object, as ReferenceFields shows for Sub.
  std::shared_ptr<Resource> nullShared;
  EXPECT_EQ(utils::Copy(&nullShared, sampleForm()), "copy to value is unaddressable");

  Resource r;
  r.Name = "before";
  // A null source is no error: the result is the empty text and the target stays as it was, for a
  // shared pointer and a raw one alike.
  std::shared_ptr<ResourceForm> nullForm;
  EXPECT_EQ(utils::Copy(&r, nullForm), "");
  const ResourceForm* nullRaw = nullptr;
  EXPECT_EQ(utils::Copy(&r, nullRaw), "");
  EXPECT_EQ(r.Name, "before");

  auto target = std::make_shared<Resource>();
  const auto form = std::make_shared<ResourceForm>(sampleForm());
  EXPECT_EQ(utils::Copy(&target, form), "");  // both seen through their references
  EXPECT_EQ(target->Code, "machine:script:run");
}

/// Reference fields: null clears, present is copied into the target's own object.
TEST(Copy, ReferenceFields) {
  struct Case {
    const char* name;
    RefForm from;
    RefEntity to;
  };
  // Held outside the cases so that the test can look at the same object after the copy and prove
  // it was written in place.
  auto existing = std::make_shared<Inner>(Inner{1, "old"});
  std::vector<Case> cases;
  {
    Case c{"null sources", {}, {}};
    // Filled in so that clearing them by the null sources can be seen.
    c.to.Sub = std::make_shared<Inner>(Inner{5, "x"});
    c.to.Count = 3;
    cases.push_back(std::move(c));
  }
  {
    Case c{"present sources", {}, {}};
    c.from.Sub = std::make_shared<InnerForm>(InnerForm{300, "s"});
    c.from.Same = std::make_shared<Inner>(Inner{9, "same"});
    c.from.Count = 5;
    c.from.Plain = 9;
    c.to.Same = existing;
    cases.push_back(std::move(c));
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefEntity& to = c.to;
    // Keeps a second reference to the target's object, since the copy could replace to.Same
    // itself.
    const auto sameBefore = to.Same;
    EXPECT_EQ(utils::Copy(&to, c.from), "");
    // A null Sub marks the first case; the checks for the second would dereference null here.
    if (!c.from.Sub) {
      EXPECT_EQ(to.Sub, nullptr);
      EXPECT_FALSE(to.Count);
      EXPECT_EQ(to.Plain, 7);  // null source into a plain field: unchanged
      EXPECT_EQ(to.Same, nullptr);
      continue;
    }
    // The target's Sub was null before, so the copy had to create an Inner and fill it from an
    // InnerForm, a different type.
    ASSERT_NE(to.Sub, nullptr);
    EXPECT_EQ(to.Sub->A, 300);
    EXPECT_EQ(to.Sub->B, "s");
    ASSERT_NE(to.Same, nullptr);
    EXPECT_NE(to.Same, c.from.Same);  // never the source's object
    EXPECT_EQ(to.Same, sameBefore);   // written into the object the target already had
    EXPECT_EQ(existing->A, 9);
    EXPECT_EQ(existing->B, "same");
    EXPECT_EQ(to.Count, 5);
    EXPECT_EQ(to.Plain, 9);
  }
}

/// Records of other types with same-named fields copy recursively; list fields append; bytes become text.
TEST(Copy, NestedRecordsListsAndBytes) {
  RefForm from;
  from.Nested = {42, "n"};
  from.List = {{1, "a"}, {2, "b"}};
  from.Bytes = {'h', 'i'};
  RefEntity to;
  to.List = {{0, "kept"}};
  EXPECT_EQ(utils::Copy(&to, from), "");
  EXPECT_EQ(to.Nested.A, 42);
  EXPECT_EQ(to.Nested.B, "n");
  // One element was there and two were added: 1 + 2 = 3. The ASSERT stops the test before the
  // indexing below could run past the end.
  ASSERT_EQ(to.List.size(), 3u);
  EXPECT_EQ(to.List[0].B, "kept");
  EXPECT_EQ(to.List[1].A, 1);
  EXPECT_EQ(to.List[2].B, "b");
  EXPECT_EQ(to.Bytes, "hi");
}

/// A list target keeps what it holds and gets the copies appended.
TEST(Copy, ListTargets) {
  std::vector<Resource> list(2);
  list[0].Name = "first";
  list[1].Name = "second";
  ResourceForm a = sampleForm(), b = sampleForm();
  a.Name = "a";
  b.Name = "b";
  EXPECT_EQ(utils::Copy(&list, std::vector<ResourceForm>{a, b}), "");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Name, "first");
  EXPECT_EQ(list[1].Name, "second");
  EXPECT_EQ(list[2].Name, "a");
  EXPECT_EQ(list[3].Name, "b");
  EXPECT_EQ(list[3].Type, 44);

  std::vector<std::shared_ptr<Resource>> refs;
  EXPECT_EQ(utils::Copy(&refs, a), "");  // a single record gives one element
  EXPECT_EQ(utils::Copy(&refs, std::vector<std::shared_ptr<ResourceForm>>{nullptr, std::make_shared<ResourceForm>(b)}), "");
  // One from the single record and two from the list, the null element included: 1 + 2 = 3.
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0]->Name, "a");
  EXPECT_EQ(refs[1]->Name, "");  // a null source element still appends a zero record
  EXPECT_EQ(refs[2]->Name, "b");
}

// Plain values are assigned, and a std::any takes on the source's type. A map copied to a string
// changes nothing yet still returns the empty text, so an empty result does not prove that
// something was written.
TEST(Copy, NonRecords) {
  int n = 1;
  EXPECT_EQ(utils::Copy(&n, 5), "");
  EXPECT_EQ(n, 5);
  std::any any;
  EXPECT_EQ(utils::Copy(&any, std::string("v")), "");
  EXPECT_EQ(std::any_cast<std::string>(any), "v");
  std::string text = "same";
  EXPECT_EQ(utils::Copy(&text, std::map<std::string, int>{{"a", 1}}), "");
  EXPECT_EQ(text, "same");
}

}  // namespace
