#pragma once
// HTTP dates (IMF-fixdate, always GMT): the Date and Last-Modified headers
// and the If-Modified-Since condition.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace httpx {

/// "Sun, 06 Nov 1994 08:49:37 GMT" for a time in seconds since the epoch.
std::string FormatHttpDate(std::time_t t);

/// The time an IMF-fixdate names, or nothing for any other text (the
/// obsolete RFC 850 and asctime forms included: a condition that cannot be
/// read is ignored, which only costs a full answer).
std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace httpx
