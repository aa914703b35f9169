#pragma once
// Text helpers that count in Unicode code points of UTF-8 text (a byte that
// is not part of a valid UTF-8 sequence counts as one), and reverse templates.
#include <any>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

/// Number of code points.
std::size_t StrLen(std::string_view str);

/// Removes the leading and trailing bytes found in cutset; by default U+0020
/// spaces only, so tabs and line ends stay.
std::string StrTrim(std::string_view str, std::string_view cutset = " ");

/// Code points [begin, end). begin below 0 becomes 0, begin or end beyond the
/// length becomes the length; then a negative end or an end below begin
/// throws std::out_of_range.
std::string SubString(std::string_view str, long begin, long end);

/// Code point position of the first occurrence of substr (found by bytes),
/// -1 when there is none, 0 for an empty substr.
long UnicodeIndex(std::string_view str, std::string_view substr);

/// A decimal integer with an optional sign ("+5", "-3"); nothing when the
/// text is empty, has other characters or does not fit 64 bits.
std::optional<long long> ParseInt(std::string_view text);

/// Upper camel case of a snake-case name: create_time -> CreateTime,
/// user_ID -> UserID, a-b_c -> A-BC.
std::string Case2Camel(std::string_view name);

/// Reads str against a template of literal pieces and "{name}" placeholders
/// and stores each placeholder's value (a std::string, spaces trimmed) in res
/// under its name. A text that does not follow the template throws
/// std::out_of_range; values read before that stay in res.
void ReverStrTemplate(std::string_view temp, std::string_view str, std::map<std::string, std::any>& res);

}  // namespace utils
