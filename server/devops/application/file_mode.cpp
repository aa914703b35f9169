/*
 * Converts file modes between numbers and text: ModeText writes the ls -l form, and ParseMode
 * reads octal digits.
 */
#include "server/devops/application/file_mode.hpp"

#include <sys/stat.h>

namespace application {

namespace {

char typeLetter(std::uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return '-';
    case S_IFDIR: return 'd';
    case S_IFLNK: return 'l';
    case S_IFCHR: return 'c';
    case S_IFBLK: return 'b';
    case S_IFIFO: return 'p';
    case S_IFSOCK: return 's';
    default: return '?';
  }
}

// One rwx triple; special is the set-id or sticky bit shown in its x place
// as lower (with x) or upper case (without).
std::string triple(std::uint32_t bits, bool special, char specialLetter) {
  std::string out;
  out += bits & 4 ? 'r' : '-';
  out += bits & 2 ? 'w' : '-';
  const bool x = bits & 1;
  if (special) {
    // Bits 6 with 's' give "rwS", bits 7 give "rws".
    out += x ? specialLetter : static_cast<char>(specialLetter - 'a' + 'A');
  } else {
    out += x ? 'x' : '-';
  }
  return out;
}

}  // namespace

std::string ModeText(std::uint32_t mode) {
  std::string out(1, typeLetter(mode));
  // The shift binds tighter than the mask: 0754 >> 6 & 7 is 7, the owner's bits.
  out += triple(mode >> 6 & 7, mode & S_ISUID, 's');
  out += triple(mode >> 3 & 7, mode & S_ISGID, 's');
  out += triple(mode & 7, mode & S_ISVTX, 't');
  return out;
}

std::optional<std::uint32_t> ParseMode(std::string_view text) {
  // At most four octal digits keep the result within 07777, so no file type bits can get in. "755"
  // runs 7, 61, 493.
  if (text.size() < 3 || text.size() > 4) return std::nullopt;
  std::uint32_t mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
  }
  return mode;
}

}  // namespace application
