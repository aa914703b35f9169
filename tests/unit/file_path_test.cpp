// The lexical path rule of the file routes and the download header's file name.
#include "base/httpx/content_disposition.hpp"
#include "server/devops/application/file_path.hpp"

#include <gtest/gtest.h>

namespace {

// Two dots remove the segment before them. At the root there is nothing to remove, so /.. is /,
// while a relative path keeps the rest: in a/../.. the first pair cancels a and the second stays.
// An empty path becomes a dot, not the root.
TEST(FilePath, CleanPath) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"/var/log", "/var/log"},       {"/var/log/", "/var/log"},     {"//var//log//", "/var/log"},
      {"/var/./log/.", "/var/log"},   {"/var/log/app/..", "/var/log"}, {"/var/log/../../etc/passwd", "/etc/passwd"},
      {"/..", "/"},                   {"/../..//x", "/x"},           {"/", "/"},
      {"", "."},                      {".", "."},                    {"a/b/../c", "a/c"},
      {"a/../..", ".."},              {"../a", "../a"},              {"a/./", "a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(application::CleanPath(row.in), row.out);
  }
}

// A match has to end at a segment boundary: /var/log covers /var/log/app/a.log but not
// /var/logs/x, which a plain prefix comparison would let in. The root covers absolute paths only.
TEST(FilePath, PathWithin) {
  struct Row {
    const char* entry;
    const char* path;
    bool within;
  } rows[] = {
      {"/var/log", "/var/log", true},      {"/var/log", "/var/log/app/a.log", true},
      {"/var/log", "/var/logs/x", false},  {"/var/log", "/var", false},
      {"/var/log", "/etc/passwd", false},  {"/var/log", "var/log/x", false},
      {"/", "/etc/passwd", true},          {"/", "/", true},
      {"/", "etc", false},                 {"/var/log", "/var/log2", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.entry) + " " + row.path);
    EXPECT_EQ(application::PathWithin(row.entry, row.path), row.within);
  }
  EXPECT_EQ(application::DirPath("/a"), "/a/");
  EXPECT_EQ(application::DirPath("/a/"), "/a/");
  // The result ends in exactly one slash, so an empty path turns into the root.
  EXPECT_EQ(application::DirPath(""), "/");
}

// Quotes, backslashes, control bytes and non-ASCII bytes become underscores in the quoted name,
// and filename* is added only when that changed something. The two characters of 日志 take three
// bytes each, hence six underscores. Replacing CR and LF keeps a file name from starting a header
// line of its own.
TEST(FilePath, AttachmentDisposition) {
  struct Row {
    std::string name;
    std::string header;
  } rows[] = {
      {"a.log", "attachment; filename=\"a.log\""},
      {"with space.txt", "attachment; filename=\"with space.txt\""},
      {"q\"uote\\.txt", "attachment; filename=\"q_uote_.txt\"; filename*=UTF-8''q%22uote%5C.txt"},
      {"a\r\nX: y", "attachment; filename=\"a__X: y\"; filename*=UTF-8''a%0D%0AX%3A%20y"},
      {"日志.log", "attachment; filename=\"______.log\"; filename*=UTF-8''%E6%97%A5%E5%BF%97.log"},
      {"", "attachment; filename=\"\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(httpx::AttachmentDisposition(row.name), row.header);
  }
}

}  // namespace
