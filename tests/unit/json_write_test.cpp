/*
 * Holds the writer that appends JSON straight to a string against the value-based one, and checks
 * the text kept in blocks. Both writers get the same described records and their results are
 * compared as text, byte for byte. The chunked text is tested against a plain string built beside
 * it; reading takes the bytes out, so contents are compared through Str before they are drained.
 */
#include "base/model/model.hpp"
#include "base/model/result.hpp"
#include "base/utils/chunked_text.hpp"
#include "base/utils/json_write.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <memory>
#include <random>

namespace {

struct Inner {
  int Code = 0;
  std::string Note;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (Code, Note))

struct Wide : model::Model {
  std::string Username;
  std::string Password;
  bool Flag = false;
  std::int8_t Tiny = 0;
  std::uint64_t Big = 0;
  std::int64_t Negative = 0;
  float Ratio = 0;
  double Precise = 0;
  std::optional<int> Maybe;
  std::optional<utils::TimePoint> When;
  std::shared_ptr<Inner> Child;
  std::vector<Inner> Children;
  std::map<std::string, std::vector<int>> Groups;
  boost::json::value Extra;
};
BOOST_DESCRIBE_STRUCT(Wide, (model::Model),
                      (Username, Password, Flag, Tiny, Big, Negative, Ratio, Precise, Maybe, When, Child, Children,
                       Groups, Extra))

struct AsNamed {
  std::uint64_t DbId = 0;
  std::string Sql;
};
BOOST_DESCRIBE_STRUCT(AsNamed, (), (DbId, Sql))

}  // namespace

// Specialisations have to stand outside the unnamed namespace, and before the first use of the
// writers with these types.
template <>
struct utils::JsonHidden<Wide> {
  static bool Hidden(std::string_view name) { return name == "Password"; }
};
// Keeps the member names as keys: DbId stays DbId, as the test below expects.
template <>
struct utils::JsonKeys<AsNamed> : utils::FieldNameKeys {};

namespace {

// Returns only the text the writer added: 7 is the length of the prefix, which must still be
// there.
template <class T>
std::string written(const T& v) {
  std::string out = "prefix:";  // appends to what is there
  utils::WriteJson(out, v);
  EXPECT_TRUE(out.starts_with("prefix:"));
  return out.substr(7);
}

// Variant 0 leaves Maybe, When, Children and Groups empty and higher ones fill them; only variant
// 1 has no Child.
Wide sample(int variant) {
  Wide w;
  w.Id = 7 + variant;
  // Ten bytes are taken, ending in E4 B8, an unfinished three-byte sequence; with the lone FF both
  // writers have to replace bad bytes alike.
  w.Username = variant == 0 ? "plain" : std::string("q\"b\\s\n\x01\xff\xe4\xb8\xad", 10);
  w.Password = "secret";
  w.Flag = variant % 2 == 1;
  w.Tiny = static_cast<std::int8_t>(-128 + variant);
  w.Big = std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(variant);
  w.Negative = std::numeric_limits<std::int64_t>::min() + variant;
  w.Ratio = 0.01f * static_cast<float>(variant + 1);
  // 1e21 and 1e-7 are written with an exponent; variants 2 and 3 give -1 and -1.5.
  w.Precise = variant == 0 ? 1e21 : (variant == 1 ? 1e-7 : -0.5 * variant);
  if (variant > 0) w.Maybe = -variant;
  if (variant > 1) w.When = utils::TimePoint(std::chrono::microseconds(1700000000123456LL + variant));
  if (variant != 1) w.Child = std::make_shared<Inner>(Inner{variant, "c"});
  for (int i = 0; i < variant; ++i) w.Children.push_back({i, std::to_string(i)});
  if (variant > 0) w.Groups = {{"b", {1, 2}}, {"a", {}}, {"\xe4\xb8\xad", {3}}};
  w.Extra = variant == 2 ? boost::json::value(boost::json::object{{"z", 1}, {"a", boost::json::array{1.5, nullptr}}})
                         : boost::json::value(nullptr);
  return w;
}

/// The direct writer gives exactly the text of the value-based one.
TEST(WriteJson, SameTextAsTheValueWriter) {
  for (int variant = 0; variant < 4; ++variant) {
    SCOPED_TRACE(variant);
    const auto w = sample(variant);
    EXPECT_EQ(written(w), utils::ToJsonText(w));
    // Pairs 0 with 3 and 1 with 2, in both orders, so unlike records stand next to each other.
    const std::vector<Wide> list{w, sample(3 - variant)};
    EXPECT_EQ(written(list), utils::ToJsonText(list));
    EXPECT_EQ(written(std::optional<Wide>()), "null");
  }
  EXPECT_EQ(written(std::vector<Wide>{}), "[]");
  EXPECT_EQ(written(AsNamed{5, "select 1"}), R"({"DbId":5,"Sql":"select 1"})");
  EXPECT_EQ(written(sample(0)).find("secret"), std::string::npos);
}

TEST(WriteJson, RandomNumbersAndTextsMatch) {
  std::mt19937_64 rng(17);
  for (int i = 0; i < 2000; ++i) {
    Inner in{static_cast<int>(rng()), {}};
    for (int k = static_cast<int>(rng() % 12); k > 0; --k) in.Note += static_cast<char>(rng() % 256);
    // Any 64 bits as a double, so NaN, infinities and subnormal numbers can turn up; the second
    // number is one of ordinary size.
    const double d = std::bit_cast<double>(rng());
    const std::vector<double> numbers{d, static_cast<double>(static_cast<std::int64_t>(rng())) / 1000};
    ASSERT_EQ(written(in), utils::ToJsonText(in)) << i;
    ASSERT_EQ(written(numbers), utils::ToJsonText(numbers)) << i;
  }
}

/// The page text is the text of the PageResult with the same total and rows.
TEST(PageJson, TextIsThePageResultText) {
  const std::vector<Inner> rows{{1, "a"}, {2, "b"}};
  model::PageJson page{42, {}};
  page.List.Append(utils::ToJsonText(rows));
  EXPECT_EQ(std::move(page).Text().Str(), utils::ToJsonText(model::PageResult{42, utils::ToJson(rows)}));
}

// Drains the text in reads of at most step bytes until a read gives 0.
std::string readAll(utils::ChunkedText& t, std::size_t step) {
  std::string out;
  std::string buf(step, '\0');
  while (const auto n = t.ReadFront(buf.data(), buf.size())) out.append(buf, 0, n);
  return out;
}

/// Pieces of every size across block boundaries, moved blocks and a prefix
/// read back in order, whatever size the reads have.
TEST(ChunkedText, KeepsTheBytesInOrder) {
  std::mt19937 rng(5);
  for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, 3 * utils::ChunkedText::kBlockSize}) {
    SCOPED_TRACE(step);
    utils::ChunkedText text;
    std::string want;
    for (int i = 0; i < 300; ++i) {
      // Every fiftieth piece, from the first on, is at least one block long; the letter changes
      // with each piece, so a swap of neighbours shows.
      const std::size_t len = i % 50 == 0 ? utils::ChunkedText::kBlockSize + rng() % 1000 : rng() % 5000;
      std::string piece(len, static_cast<char>('a' + i % 26));
      if (i % 3 == 0) {
        utils::ChunkedText other;
        other.Append(piece);
        other.Append("!");
        text.Append(std::move(other));
        EXPECT_TRUE(other.Empty());
        piece += '!';
      } else {
        text.Append(piece);
      }
      want += piece;
    }
    text.Prepend("<<");
    want = "<<" + want;
    ASSERT_EQ(text.Size(), want.size());
    EXPECT_EQ(text.Str(), want);
    ASSERT_EQ(readAll(text, step), want);
    EXPECT_TRUE(text.Empty());
  }
}

/// A text partly read keeps only what is left, also after more is put around it.
TEST(ChunkedText, PartlyReadTextContinues) {
  utils::ChunkedText text;
  text.Append("hello world");
  char buf[6];
  ASSERT_EQ(text.ReadFront(buf, sizeof buf), 6u);
  EXPECT_EQ(std::string(buf, 6), "hello ");
  EXPECT_EQ(text.Str(), "world");
  // The prefix has to land before the unread "world", not before the bytes already taken: 1 + 5 +
  // 1 gives the size 7.
  text.Prepend("[");
  utils::ChunkedText tail;
  tail.Append("]");
  text.Append(std::move(tail));
  EXPECT_EQ(text.Size(), 7u);
  EXPECT_EQ(readAll(text, 2), "[world]");
}

}  // namespace
