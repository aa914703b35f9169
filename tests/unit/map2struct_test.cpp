/*
 * Decodes maps of loosely typed values into described records with utils::Map2Struct and checks
 * both the error text it returns and the fields it leaves behind. Conversions of a single value
 * are table rows that runRows decodes into a fresh Target; pointer reuse, dotted paths and partly
 * filled records need several keys or calls and have their own tests. Field lookup rests on the
 * BOOST_DESCRIBE_STRUCT line of each record, so a member missing there can't be reached by a key.
 */
#include "base/utils/map2struct.hpp"
#include "base/utils/str_utils.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace {

struct Nested {
  int N = 0;
};
BOOST_DESCRIBE_STRUCT(Nested, (), (N))

struct Target {
  // One field for each kind of destination the rows aim at. Keys differ from these names in case
  // ("pInt" fills PInt), while error texts show the name as declared here.
  std::int8_t I8 = 0;
  int I32 = 0;
  std::int64_t I64 = 0;
  std::uint8_t U8 = 0;
  std::uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  std::shared_ptr<int> PInt;
  std::optional<std::string> OStr;
  bool B = false;
  Nested Rec;
  std::vector<int> List;
};
BOOST_DESCRIBE_STRUCT(Target, (), (I8, I32, I64, U8, U64, F32, F64, S, PInt, OStr, B, Rec, List))

struct Row {
  const char* name;
  const char* key;
  std::any value;
  // The empty string stands for success; otherwise the whole message must match.
  std::string wantErr;
  std::function<void(const Target&)> check;
};

// Each row gets its own Target and a map with one key, so no row sees what another wrote. prepare
// runs before the decoding, which lets a test tell a field that was left alone from one that was
// reset to zero.
void runRows(const std::vector<Row>& rows, const std::function<void(Target&)>& prepare = nullptr) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Target t;
    if (prepare) prepare(t);
    utils::AnyMap m{{r.key, r.value}};
    EXPECT_EQ(utils::Map2Struct(m, &t), r.wantErr);
    if (r.check) r.check(t);
  }
}

// The source type decides how an oversized value ends. Numbers are cut to the field's width: 300
// is 256 + 44, so both I8 and U8 get 44, and UINT64_MAX becomes -1 in I64. Text is range-checked
// instead, so "300" into I8 and "256" into U8 are errors. Negative numbers into an unsigned field
// are refused rather than wrapped. A base prefix in text counts, hence "010" is 8.
TEST(Map2Struct, SignedAndUnsignedFields) {
  // The row holds only the address of this variable, so it has to live until runRows returns.
  int seven = 7;
  runRows({
      {"text 010 is octal", "i32", std::string("010"), "", [](const Target& t) { EXPECT_EQ(t.I32, 8); }},
      {"text 0x1F is hexadecimal", "i32", std::string("0x1F"), "", [](const Target& t) { EXPECT_EQ(t.I32, 31); }},
      {"text 0b101 is binary", "i32", std::string("0b101"), "", [](const Target& t) { EXPECT_EQ(t.I32, 5); }},
      {"text 0o17 is octal", "i32", std::string("0o17"), "", [](const Target& t) { EXPECT_EQ(t.I32, 15); }},
      {"signed hexadecimal text", "i64", std::string("-0x10"), "", [](const Target& t) { EXPECT_EQ(t.I64, -16); }},
      {"text 0 is zero", "i32", std::string("0"), "", [](const Target& t) { EXPECT_EQ(t.I32, 0); }},
      {"text 12.5 into an int names the field", "i32", std::string("12.5"),
       "cannot parse 'I32' as int: parsing \"12.5\": invalid syntax", nullptr},
      {"empty text", "i32", std::string(""), "cannot parse 'I32' as int: parsing \"\": invalid syntax", nullptr},
      {"integer 300 is cut to 8 bits", "i8", 300, "", [](const Target& t) { EXPECT_EQ(t.I8, 44); }},
      {"text 300 is out of an 8-bit range", "i8", std::string("300"),
       "cannot parse 'I8' as int: parsing \"300\": value out of range", nullptr},
      {"text -128 fits 8 bits", "i8", std::string("-128"), "", [](const Target& t) { EXPECT_EQ(t.I8, -128); }},
      {"bool into int", "i32", true, "", [](const Target& t) { EXPECT_EQ(t.I32, 1); }},
      {"float into int drops the fraction", "i32", -3.9, "", [](const Target& t) { EXPECT_EQ(t.I32, -3); }},
      {"unsigned into signed is cut", "i64", std::uint64_t{UINT64_MAX}, "", [](const Target& t) { EXPECT_EQ(t.I64, -1); }},
      {"through one pointer", "i64", &seven, "", [](const Target& t) { EXPECT_EQ(t.I64, 7); }},
      {"through a shared pointer", "i32", std::make_shared<std::string>("9"), "",
       [](const Target& t) { EXPECT_EQ(t.I32, 9); }},
      {"integer -1 into uint", "u64", -1, "cannot parse 'U64', -1 overflows uint", nullptr},
      {"float -1.5 into uint", "u8", -1.5, "cannot parse 'U8', -1.500000 overflows uint", nullptr},
      {"float 2.5 into uint", "u64", 2.5, "", [](const Target& t) { EXPECT_EQ(t.U64, 2u); }},
      {"integer 300 into uint8 is cut", "u8", 300, "", [](const Target& t) { EXPECT_EQ(t.U8, 44); }},
      {"text 256 is out of uint8 range", "u8", std::string("256"),
       "cannot parse 'U8' as uint: parsing \"256\": value out of range", nullptr},
      {"signed text into uint", "u64", std::string("-1"), "cannot parse 'U64' as uint: parsing \"-1\": invalid syntax",
       nullptr},
      {"largest uint64 text", "u64", std::string("18446744073709551615"), "",
       [](const Target& t) { EXPECT_EQ(t.U64, UINT64_MAX); }},
      {"bytes into int", "i32", std::vector<char>{'1'}, "'I32' expected type 'int32', got unconvertible type '[]uint8'",
       nullptr},
      {"list into uint", "u8", std::vector<std::string>{"1"},
       "'U8' expected type 'uint8', got unconvertible type '[]string'", nullptr},
  });
}

// 3.5e38 lies above the largest float, about 3.4028e38, but well within double, so the same text
// fails for F32 and passes for F64. A float source is printed with the digits of a double, which
// makes 0.1f come out as 0.10000000149011612. Byte vectors become text here, although an integer
// field refuses them. A bool field is refused even when the source is a bool.
TEST(Map2Struct, FloatAndTextFields) {
  runRows({
      {"text into float32", "f32", std::string("12.5"), "", [](const Target& t) { EXPECT_EQ(t.F32, 12.5f); }},
      {"negative text into float64", "f64", std::string("-2.25"), "", [](const Target& t) { EXPECT_EQ(t.F64, -2.25); }},
      {"integer into float", "f64", 3, "", [](const Target& t) { EXPECT_EQ(t.F64, 3.0); }},
      {"false into float", "f64", false, "", [](const Target& t) { EXPECT_EQ(t.F64, 0.0); }},
      {"text beyond float32", "f32", std::string("3.5e38"),
       "cannot parse 'F32' as float: parsing \"3.5e38\": value out of range", nullptr},
      {"same text fits float64", "f64", std::string("3.5e38"), "", [](const Target& t) { EXPECT_EQ(t.F64, 3.5e38); }},
      {"not a number", "f64", std::string("abc"), "cannot parse 'F64' as float: parsing \"abc\": invalid syntax",
       nullptr},
      {"sign without digits", "f64", std::string("-"), "cannot parse 'F64' as float: parsing \"-\": invalid syntax",
       nullptr},
      {"true into text", "s", true, "", [](const Target& t) { EXPECT_EQ(t.S, "1"); }},
      {"float 2.5 into text", "s", 2.5, "", [](const Target& t) { EXPECT_EQ(t.S, "2.5"); }},
      {"float 1e21 into text has no exponent", "s", 1e21, "",
       [](const Target& t) { EXPECT_EQ(t.S, "1000000000000000000000"); }},
      {"float32 into text reads back as the same double", "s", 0.1f, "",
       [](const Target& t) { EXPECT_EQ(t.S, "0.10000000149011612"); }},
      {"negative integer into text", "s", -7, "", [](const Target& t) { EXPECT_EQ(t.S, "-7"); }},
      {"unsigned into text", "s", std::uint64_t{UINT64_MAX}, "",
       [](const Target& t) { EXPECT_EQ(t.S, "18446744073709551615"); }},
      {"bytes into text", "s", std::vector<unsigned char>{'h', 'i'}, "", [](const Target& t) { EXPECT_EQ(t.S, "hi"); }},
      {"C text", "s", "plain", "", [](const Target& t) { EXPECT_EQ(t.S, "plain"); }},
      {"record into text", "s", Nested{},
       "'S' expected type 'string', got unconvertible type '(anonymous namespace)::Nested'", nullptr},
      {"bool field", "b", true, "B: unsupported type: bool", nullptr},
      {"record field", "rec", 1, "Rec: unsupported type: struct", nullptr},
      {"list field", "list", 1, "List: unsupported type: slice", nullptr},
  });
}

/// An absent value leaves the field alone; a null pointer sets its zero value.
TEST(Map2Struct, NullValues) {
  // Three kinds of nothing reach the decoder: an any without a value, an any holding nullptr
  // itself, and an any holding this int* that is null. Only the first leaves the field untouched.
  int* nullInt = nullptr;
  const auto prefill = [](Target& t) {
    t.I32 = 5;
    t.S = "x";
    // Without this object both pointer rows would pass even if the decoder did nothing.
    t.PInt = std::make_shared<int>(1);
  };
  runRows({{"absent value", "i32", std::any(), "", [](const Target& t) { EXPECT_EQ(t.I32, 5); }},
           {"nullptr", "i32", nullptr, "", [](const Target& t) { EXPECT_EQ(t.I32, 0); }},
           {"typed null pointer", "s", nullInt, "", [](const Target& t) { EXPECT_EQ(t.S, ""); }},
           {"null into a pointer field", "pInt", nullptr, "", [](const Target& t) { EXPECT_EQ(t.PInt, nullptr); }},
           {"list into a pointer field clears it", "pInt", std::vector<std::any>{}, "",
            [](const Target& t) { EXPECT_EQ(t.PInt, nullptr); }}},
          prefill);
}

TEST(Map2Struct, PointerFields) {
  Target t;
  utils::AnyMap m{{"pInt", std::string("5")}, {"oStr", 12}};
  ASSERT_EQ(utils::Map2Struct(m, &t), "");
  ASSERT_NE(t.PInt, nullptr);
  EXPECT_EQ(*t.PInt, 5);
  EXPECT_EQ(t.OStr, "12");

  // A second owner keeps the first int alive, so the address comparison below can't be fooled by a
  // new object placed at a freed address.
  const auto kept = t.PInt;
  utils::AnyMap again{{"pInt", 6}};
  ASSERT_EQ(utils::Map2Struct(again, &t), "");
  EXPECT_EQ(t.PInt, kept);  // written into the object it already had
  EXPECT_EQ(*kept, 6);

  utils::AnyMap bad{{"pInt", std::string("x")}};
  EXPECT_EQ(utils::Map2Struct(bad, &t), "cannot parse 'PInt' as int: parsing \"x\": invalid syntax");
  EXPECT_EQ(*kept, 6);  // a failed decode leaves the field as it was
  // With no object to begin with, a failed conversion must not leave a freshly made int behind.
  Target fresh;
  utils::AnyMap bad2{{"pInt", std::string("x")}};
  EXPECT_NE(utils::Map2Struct(bad2, &fresh), "");
  EXPECT_EQ(fresh.PInt, nullptr);
}

struct MachineMonitor {
  float CpuRate = 0;
  float MemRate = 0;
  std::string SysLoad;
  std::uint64_t MachineId = 0;
};
BOOST_DESCRIBE_STRUCT(MachineMonitor, (), (CpuRate, MemRate, SysLoad, MachineId))

/// The monitoring line end to end: reverse template, then decoding; unknown keys are ignored.
TEST(Map2Struct, MonitorLine) {
  utils::AnyMap m;
  // The text between the fixed parts of the template becomes the values. The last one runs to the
  // newline, so SysLoad receives all of "0.5,0.4,0.3", commas included. The placeholder mem_rate
  // still reaches MemRate, despite its underscore.
  utils::ReverStrTemplate("cpuRate:{cpuRate}%,memRate:{mem_rate}%,sysLoad:{sysLoad}\n",
                          "cpuRate:12.5%,memRate:40.1%,sysLoad:0.5,0.4,0.3\n", m);
  m["other"] = std::string("x");
  auto monitor = std::make_shared<MachineMonitor>();
  ASSERT_EQ(utils::Map2Struct(m, &monitor), "");  // seen through the shared pointer
  EXPECT_EQ(monitor->CpuRate, 12.5f);
  EXPECT_EQ(monitor->MemRate, 40.1f);
  EXPECT_EQ(monitor->SysLoad, "0.5,0.4,0.3");
  EXPECT_EQ(monitor->MachineId, 0u);

  // Nothing is created for a null destination: the plain or shared pointer passed in must already
  // lead to a record. Pointer fields inside a record differ, and do get an object when a key needs
  // one.
  MachineMonitor* none = nullptr;
  EXPECT_EQ(utils::Map2Struct(m, none), "to value is unaddressable");
  std::shared_ptr<MachineMonitor> nullShared;
  EXPECT_EQ(utils::Map2Struct(m, &nullShared), "to value is unaddressable");
}

struct Inner {
  int A = 0;
  std::string B;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (A, B))

struct Mid {
  std::shared_ptr<Inner> Leaf;
};
BOOST_DESCRIBE_STRUCT(Mid, (), (Leaf))

struct Outer {
  std::shared_ptr<Inner> Sub;
  std::shared_ptr<Mid> Middle;
  Inner Held;
  int Plain = 0;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (Sub, Middle, Held, Plain))

TEST(Map2Struct, DottedKeys) {
  Outer o;
  // Each part before the last dot selects a field by its exact name, and the last part is matched
  // like an ordinary key. "Middle.Leaf.b" thus creates a Mid, then an Inner in its Leaf, and sets
  // B. Since "sub" isn't "Sub", the 9 is dropped and Sub->A stays 3.
  utils::AnyMap m{{"Sub.a", std::string("3")},
                  {"Sub.b", std::string("x")},
                  {"Middle.Leaf.b", std::string("deep")},
                  {"Held.a", 2},
                  {"missing.a", 1},
                  {"sub.a", 9},  // paths are field names as written
                  {"plain", 4}};
  ASSERT_EQ(utils::Map2Struct(m, &o), "");
  ASSERT_NE(o.Sub, nullptr);
  EXPECT_EQ(o.Sub->A, 3);
  EXPECT_EQ(o.Sub->B, "x");
  ASSERT_NE(o.Middle, nullptr);
  ASSERT_NE(o.Middle->Leaf, nullptr);
  EXPECT_EQ(o.Middle->Leaf->B, "deep");
  EXPECT_EQ(o.Held.A, 2);
  EXPECT_EQ(o.Plain, 4);
  // Six of the seven keys have a dot, and all six go, including "missing.a" and "sub.a", which
  // match no field. A caller that needs the map afterwards has to pass a copy.
  EXPECT_EQ(m.size(), 1u);  // dotted keys are removed as they are used
  EXPECT_EQ(m.count("plain"), 1u);

  // Plain is an int, so a path through it is an error, unlike a path whose first part names no
  // field, which is ignored.
  utils::AnyMap notRecord{{"Plain.x", 1}};
  EXPECT_EQ(utils::Map2Struct(notRecord, &o), "Plain不是结构体");
  utils::AnyMap innerError{{"Sub.a", std::string("zz")}};
  EXPECT_EQ(utils::Map2Struct(innerError, &o), "cannot parse 'A' as int: parsing \"zz\": invalid syntax");
}

struct Base {
  std::uint64_t Id = 0;
};
BOOST_DESCRIBE_STRUCT(Base, (), (Id))

struct WithBase : Base {
  double Rate = 0;
  int Count = 0;
};
// Naming Base in the second argument is what makes Id reachable; without it "id" would be an
// unknown key and be silently ignored.
BOOST_DESCRIBE_STRUCT(WithBase, (Base), (Rate, Count))

/// Fields of a described base count as the record's own; the first error
/// ends the call and what was set before it stays set (keys in map order).
TEST(Map2Struct, BaseFieldsAndPartialFill) {
  WithBase w;
  utils::AnyMap m{{"id", std::string("7")}, {"rate", std::string("1.5")}};
  ASSERT_EQ(utils::Map2Struct(m, &w), "");
  EXPECT_EQ(w.Id, 7u);
  EXPECT_EQ(w.Rate, 1.5);

  WithBase partial;
  utils::AnyMap bad{{"count", std::string("x")}, {"id", std::string("9")}, {"rate", std::string("2.5")}};
  EXPECT_EQ(utils::Map2Struct(bad, &partial), "cannot parse 'Count' as int: parsing \"x\": invalid syntax");
  EXPECT_EQ(partial.Count, 0);
  EXPECT_EQ(partial.Id, 0u);  // "id" comes after "count": never reached
  WithBase early;
  // Here "id" sorts before the failing "rate", so 9 is already stored when the call ends; an error
  // doesn't mean an untouched record.
  utils::AnyMap late{{"id", std::string("9")}, {"rate", std::string("x")}};
  EXPECT_NE(utils::Map2Struct(late, &early), "");
  EXPECT_EQ(early.Id, 9u);  // set before the failing key, and kept
}

}  // namespace
