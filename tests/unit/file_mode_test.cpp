// File modes shown and typed on the file page.
#include "server/devops/application/file_mode.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Set-id and sticky bits take the place of the x in their group, in lower case if x is set and in
// upper case if not: 04755 gives rws, 02644 gives r-S. A mode without type bits starts with a
// question mark.
TEST(FileMode, ModeText) {
  struct Row {
    std::uint32_t mode;
    const char* text;
  } rows[] = {
      {S_IFREG | 0644, "-rw-r--r--"}, {S_IFDIR | 0755, "drwxr-xr-x"}, {S_IFLNK | 0777, "lrwxrwxrwx"},
      {S_IFDIR | 01777, "drwxrwxrwt"}, {S_IFDIR | 01770, "drwxrwx--T"}, {S_IFREG | 04755, "-rwsr-xr-x"},
      {S_IFREG | 02644, "-rw-r-Sr--"}, {S_IFCHR | 0620, "crw--w----"}, {S_IFIFO | 0600, "prw-------"},
      {S_IFSOCK | 0777, "srwxrwxrwx"}, {S_IFBLK | 0660, "brw-rw----"}, {0644, "?rw-r--r--"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(application::ModeText(r.mode), r.text);
  }
}

TEST(FileMode, ParseMode) {
  EXPECT_EQ(application::ParseMode("644"), 0644u);
  EXPECT_EQ(application::ParseMode("0755"), 0755u);
  EXPECT_EQ(application::ParseMode("1777"), 01777u);
  EXPECT_EQ(application::ParseMode("7777"), 07777u);
  // Only three or four octal digits are accepted, without sign, space or prefix. 6448 has a valid
  // length but fails on the 8.
  for (const char* bad : {"", "64", "08", "0o755", "12345", "rwx", "-644", " 644", "6448"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(application::ParseMode(bad).has_value());
  }
}

}  // namespace
