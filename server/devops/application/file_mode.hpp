#pragma once
// File modes as operators read and type them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace application {

/// The mode as `ls -l` shows it: the type letter ("-", "d", "l", "c", "b",
/// "p", "s"; "?" for an unknown type) and the nine permission letters, with
/// s/S and t/T for the set-id and sticky bits ("-rw-r--r--", "drwxrwxrwt").
std::string ModeText(std::uint32_t mode);

/// The permission bits of an octal text of three or four digits ("644",
/// "0755", "1777"); nothing for any other text.
std::optional<std::uint32_t> ParseMode(std::string_view text);

}  // namespace application
