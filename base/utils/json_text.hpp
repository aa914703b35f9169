#pragma once
// Compact JSON text of a JSON value, as every answer and log line writes it.
//
// Numbers are written plainly: integers in decimal, and a double as the
// shortest decimal that reads back to the same value, without an exponent
// from 1e-6 up to 1e21 (100, 0, 1.5, 0.01; 1e+21 and 1e-7 outside that range).
// A double that is not finite has no JSON form and is written as null.
// Texts are escaped like any JSON writer does ('"', '\\' and control
// characters); a byte sequence that is not valid UTF-8 is replaced by U+FFFD,
// one per maximal invalid sequence, so the output is always valid UTF-8.
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

/// Appends the JSON text of v to out.
void AppendJson(std::string& out, const boost::json::value& v);

/// The JSON text of v.
std::string Serialize(const boost::json::value& v);

/// Appends s as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);

/// Appends a number as AppendJson writes it.
void AppendJsonNumber(std::string& out, std::int64_t v);
void AppendJsonNumber(std::string& out, std::uint64_t v);
void AppendJsonNumber(std::string& out, double v);

}  // namespace utils
