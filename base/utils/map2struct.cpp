/*
 * Does the part of storing loosely typed map values into record fields that does not depend on the
 * record type; the header's templates find the field and call in here. inspectValue first reduces
 * a value to a DecodeInput, a kind with its matching payload, and decodeInt, decodeUint,
 * decodeFloat or decodeString turns that into what the field needs. Errors travel as text, empty
 * meaning success, and these decoders write their out parameter only on success. Keys are handled
 * apart from values: getInnerStructMaps and splitPath serve dotted keys, fieldNameOfKey plain
 * ones.
 */
#include "base/utils/map2struct.hpp"

#include "base/utils/numeric_cast.hpp"
#include "base/utils/str_utils.hpp"

#include <boost/mp11.hpp>
#include <cxxabi.h>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace utils::detail {
namespace {

using K = DecodeInput::Kind;

template <class T>
void fill(DecodeInput& in, const T& x) {
  in.typeName = typeName<T>();
  if constexpr (std::is_same_v<T, bool>) {
    in.kind = K::Bool;
    in.b = x;
  } else if constexpr (isSignedInt<T>) {
    in.kind = K::Int;
    in.i = x;
  } else if constexpr (isUnsignedInt<T>) {
    in.kind = K::Uint;
    in.u = x;
  } else if constexpr (std::is_floating_point_v<T>) {
    in.kind = K::Float;
    in.f = x;
  } else if constexpr (std::is_same_v<T, std::string>) {
    in.kind = K::Text;
    in.s = x;
  } else if constexpr (std::is_same_v<T, std::vector<char>> || std::is_same_v<T, std::vector<unsigned char>>) {
    in.kind = K::Bytes;
    in.typeName = "[]uint8";
    in.s.assign(x.begin(), x.end());
  } else {
    // No payload is copied: decodePtr resets the reference for this kind, and the other decoders
    // need only the type name for their error.
    in.kind = K::Nilable;  // lists and maps
    if constexpr (std::is_same_v<T, std::vector<std::string>>) in.typeName = "[]string";
    if constexpr (std::is_same_v<T, std::vector<std::any>>) in.typeName = "[]any";
    if constexpr (std::is_same_v<T, AnyMap>) in.typeName = "map[string]any";
  }
}

using ValueTypes = boost::mp11::mp_list<bool, char, signed char, short, int, long, long long, unsigned char,
                                        unsigned short, unsigned int, unsigned long, unsigned long long, float,
                                        double, std::string, std::vector<char>, std::vector<unsigned char>,
                                        std::vector<std::string>, std::vector<std::any>, AnyMap>;

/// Fills in from a value of type T, or through one pointer to one; false when
/// v holds none of these.
template <class T>
bool inspectAs(const std::any& v, DecodeInput& in) {
  const T* p = nullptr;
  // any_cast matches the held type exactly and converts nothing, which is why each type and each
  // pointer form is probed separately.
  if (const auto* x = std::any_cast<T>(&v)) {
    fill(in, *x);
    return true;
  }
  if (const auto* raw = std::any_cast<T*>(&v)) {
    p = *raw;
  } else if (const auto* rawConst = std::any_cast<const T*>(&v)) {
    p = *rawConst;
  } else if (const auto* shared = std::any_cast<std::shared_ptr<T>>(&v)) {
    p = shared->get();
  } else if (const auto* sharedConst = std::any_cast<std::shared_ptr<const T>>(&v)) {
    p = sharedConst->get();
  } else {
    return false;
  }
  // The target is copied, so the result does not depend on its lifetime. A null pointer still
  // reports its type, such as *int32, and kind Null makes decode zero the field.
  if (p) {
    fill(in, *p);
  } else {
    in.kind = K::Null;
    in.typeName = "*" + typeName<T>();
  }
  return true;
}

std::string syntaxError(std::string_view s) { return fmt::format("parsing \"{}\": invalid syntax", s); }
std::string rangeError(std::string_view s) { return fmt::format("parsing \"{}\": value out of range", s); }

/// Unsigned integer text with the base taken from its prefix (0x, 0o, 0b,
/// leading 0 for octal, else decimal), at most bits wide. Answers the
/// parser's error text, or the empty text.
std::string parseUintText(std::string_view text, std::string_view whole, int bits, std::uint64_t& out) {
  // whole is the text to quote in errors: parseIntText strips the sign from text, yet the message
  // for "-9x" should show it.
  std::string_view s = text;
  if (s.empty()) return syntaxError(whole);
  unsigned base = 10;
  if (s[0] == '0') {
    // A base prefix counts only when something follows it. A lone "0x" is taken as octal and fails
    // at the x, while "0" has no digits left and gives 0. Setting bit 0x20 lowers the letter, so
    // "0X1F" is read as 31 too.
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width has its own case. For 8 bits the
  // result is 255.
  const std::uint64_t max = bits >= 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    else return syntaxError(whole);
    if (d >= base) return syntaxError(whole);
    // Tested before multiplying, so n cannot wrap. For 256 in 8 bits, n is 25 and d is 6: (255 -
    // 6) / 10 is 24, and 25 exceeds it.
    if (n > (max - d) / base) return rangeError(whole);
    n = n * base + d;
  }
  out = n;
  return {};
}

std::string parseIntText(std::string_view s, int bits, std::int64_t& out) {
  if (s.empty()) return syntaxError(s);
  const bool neg = s[0] == '-';
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') digits.remove_prefix(1);
  std::uint64_t u = 0;
  if (auto err = parseUintText(digits, s, 64, u); !err.empty()) return err;
  // The magnitude was read at 64 bits; the signed limit is applied here. For 8 bits the cutoff is
  // 128, so 127 and -128 pass while 128 and -129 are out of range.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if ((!neg && u >= cutoff) || (neg && u > cutoff)) return rangeError(s);
  // Negating while still unsigned keeps the lowest 64-bit value, whose magnitude has no signed
  // form, from overflowing.
  out = neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
  return {};
}

// Parses as T, not always as double, so that text for a float field is rounded once and held to
// float's range: "1e39" is out of range for float but not for double.
template <class T>
std::string parseFloatAs(std::string_view s, double& out) {
  std::string_view body = s;
  const bool neg = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  // from_chars takes a minus but no plus, so the sign was removed by hand. A second sign must be
  // refused here, or "+-1" would pass.
  if (body.empty() || body[0] == '+' || body[0] == '-') return syntaxError(s);
  auto format = std::chars_format::general;
  if (body.size() > 2 && body[0] == '0' && (body[1] | 0x20) == 'x') {
    format = std::chars_format::hex;
    body.remove_prefix(2);
  }
  T v{};
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, format);
  if (ec == std::errc::result_out_of_range) return rangeError(s);
  // Text left over after the number is an error, so "1.5kg" is not read as 1.5.
  if (ec != std::errc() || ptr != body.data() + body.size()) return syntaxError(s);
  out = neg ? -static_cast<double>(v) : static_cast<double>(v);
  return {};
}

/// The shortest decimal text that reads back as the same double, never in
/// exponent form.
std::string formatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // The fixed form can take 309 integer digits, or somewhat over 320 characters for the tiniest
  // values.
  char buf[400];
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, ptr);
}

std::string unconvertible(const std::string& name, const std::string& type, const DecodeInput& in) {
  return fmt::format("'{}' expected type '{}', got unconvertible type '{}'", name, type, in.typeName);
}

}  // namespace

DecodeInput inspectValue(const std::any& v) {
  DecodeInput in;
  if (!v.has_value()) return in;
  if (v.type() == typeid(std::nullptr_t)) {
    in.kind = K::Null;
    in.typeName = "nil";
    return in;
  }
  const char* const* cstr = std::any_cast<const char*>(&v);
  // C strings must be settled before the ValueTypes loop: char is in that list, so a char* would
  // match there as a pointer to one character and lose the rest of the text.
  if (!cstr) cstr = std::any_cast<char*>(&v);
  if (const auto* p = cstr) {
    if (*p) {
      fill(in, std::string(*p));
    } else {
      in.kind = K::Null;
      in.typeName = "*uint8";
    }
    return in;
  }
  bool done = false;
  // The objects handed to the lambda serve only to name a type; after the first match the
  // remaining types are skipped.
  boost::mp11::mp_for_each<ValueTypes>([&](auto t) {
    if (!done) done = inspectAs<decltype(t)>(v, in);
  });
  if (!done) {
    in.kind = K::Other;
    in.typeName = demangledName(v.type());
  }
  return in;
}

std::string demangledName(const std::type_info& t) {
  int status = 0;
  // The demangled name is allocated with malloc, so it has to be released with free.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

// Raises the first letter and any letter after a non-word character: "net-ioRate" becomes
// "Net-IoRate". Bytes from 0x80 count as word characters, so a letter after non-ASCII text keeps
// its case.
std::string fieldNameOfKey(std::string_view key) {
  std::string out(key);
  bool raise = true;
  for (char& c : out) {
    if (raise && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const auto u = static_cast<unsigned char>(c);
    const bool word = u >= 0x80 || c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    raise = !word;
  }
  if (out.find('_') != std::string::npos) out = Case2Camel(out);
  return out;
}

void getInnerStructMaps(AnyMap& m, std::map<std::string, AnyMap>& inner) {
  for (auto it = m.begin(); it != m.end();) {
    const auto dot = it->first.rfind('.');
    if (dot == std::string::npos) {
      ++it;
      continue;
    }
    // Keys with the same path share one inner map: "a.b.c" and "a.b.d" both land in inner["a.b"].
    // The key and value must be taken before erase destroys the entry.
    inner[it->first.substr(0, dot)][it->first.substr(dot + 1)] = std::move(it->second);
    it = m.erase(it);
  }
}

// Gives at least one part, even for an empty path, so applyPath can read the first one unchecked.
// Empty parts are kept: "a..b" gives "a", "" and "b".
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  for (;;) {
    const auto dot = path.find('.');
    parts.emplace_back(path.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    path.remove_prefix(dot + 1);
  }
}

// bits limits only text. Numbers leave here at 64 bits and decode narrows them with a cast, so for
// an 8-bit field the number 300 becomes 44, while the text "300" is a range error.
std::string decodeInt(const std::string& name, const DecodeInput& in, int bits, const std::string& type,
                      std::int64_t& out) {
  switch (in.kind) {
    case K::Bool:
      out = in.b ? 1 : 0;
      return {};
    case K::Int:
      out = in.i;
      return {};
    case K::Uint:
      out = static_cast<std::int64_t>(in.u);
      return {};
    case K::Float:
      out = NumericCast<std::int64_t>(in.f);
      return {};
    case K::Text:
      if (auto err = parseIntText(in.s, bits, out); !err.empty()) {
        return fmt::format("cannot parse '{}' as int: {}", name, err);
      }
      return {};
    default:
      return unconvertible(name, type, in);
  }
}

std::string decodeUint(const std::string& name, const DecodeInput& in, int bits, const std::string& type,
                       std::uint64_t& out) {
  switch (in.kind) {
    case K::Bool:
      out = in.b ? 1 : 0;
      return {};
    case K::Int:
      // Unlike decodeInt, which lets large unsigned values wrap, a negative number is refused
      // here.
      if (in.i < 0) return fmt::format("cannot parse '{}', {} overflows uint", name, in.i);
      out = static_cast<std::uint64_t>(in.i);
      return {};
    case K::Uint:
      out = in.u;
      return {};
    case K::Float:
      // The test comes before the fraction is dropped, so -0.5 is refused as well. NaN passes it
      // and becomes 0.
      if (in.f < 0) return fmt::format("cannot parse '{}', {:f} overflows uint", name, in.f);
      out = NumericCast<std::uint64_t>(in.f);
      return {};
    case K::Text:
      // No sign is stripped for unsigned fields, so "+5" is a syntax error here although decodeInt
      // takes it.
      if (auto err = parseUintText(in.s, in.s, bits, out); !err.empty()) {
        return fmt::format("cannot parse '{}' as uint: {}", name, err);
      }
      return {};
    default:
      return unconvertible(name, type, in);
  }
}

std::string decodeFloat(const std::string& name, const DecodeInput& in, int bits, const std::string& type,
                        double& out) {
  switch (in.kind) {
    case K::Bool:
      out = in.b ? 1 : 0;
      return {};
    case K::Int:
      out = static_cast<double>(in.i);
      return {};
    case K::Uint:
      out = static_cast<double>(in.u);
      return {};
    case K::Float:
      out = in.f;
      return {};
    case K::Text:
      // The field's width selects the parser, which sets both rounding and range.
      if (auto err = bits == 32 ? parseFloatAs<float>(in.s, out) : parseFloatAs<double>(in.s, out); !err.empty()) {
        return fmt::format("cannot parse '{}' as float: {}", name, err);
      }
      return {};
    default:
      return unconvertible(name, type, in);
  }
}

std::string decodeString(const std::string& name, const DecodeInput& in, const std::string& type, std::string& out) {
  switch (in.kind) {
    case K::Bool:
      out = in.b ? "1" : "0";
      return {};
    case K::Int:
      out = std::to_string(in.i);
      return {};
    case K::Uint:
      out = std::to_string(in.u);
      return {};
    case K::Float:
      // Whole numbers come out without a fraction or exponent: 3.0 gives "3".
      out = formatFloat(in.f);
      return {};
    case K::Text:
    case K::Bytes:
      out = in.s;
      return {};
    default:
      return unconvertible(name, type, in);
  }
}

std::string unsupportedType(const std::string& name, const std::string& kind) {
  return fmt::format("{}: unsupported type: {}", name, kind);
}

std::string notARecord(const std::string& path) { return path + "不是结构体"; }

}  // namespace utils::detail
