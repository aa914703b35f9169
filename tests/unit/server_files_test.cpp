// Statements that reach files on the database host, and look-alikes that do not.
#include "server/devops/infrastructure/db/server_files.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// INTO followed by OUTFILE or DUMPFILE, or load_file followed by a parenthesis, counts in any
// letter case and with blanks or comments between the parts. The contents of executable comments
// count as code whatever version number they carry. The look-alikes hold the same words inside
// strings, ordinary comments or longer names, or use load_file as a plain name.
TEST(ReachesServerFiles, FormsAndLookAlikes) {
  // In the row with 1.5into the number ends where the letters begin, so into is still a word of
  // its own and the statement must be refused.
  struct Case {
    std::string sql;
    bool refused;
  } cases[] = {
      {"select 1 into outfile '/tmp/x'", true},
      {"SELECT 1 INTO DUMPFILE '/tmp/x'", true},
      {"select 1 InTo OutFile '/tmp/x'", true},
      {"select 1 into/**/outfile '/tmp/x'", true},
      {"select 1 into -- c\n outfile '/tmp/x'", true},
      {"select 1 into # c\n dumpfile '/tmp/x'", true},
      {"select 1.5into outfile '/tmp/x'", true},
      {"select 1 /*! into outfile '/tmp/x' */", true},
      {"select 1 /*!50000 into dumpfile '/tmp/x' */", true},
      {"select 1 /*M!100000 into outfile '/tmp/x' */", true},
      {"select 1 /*!99999 into outfile '/tmp/x' */", true},
      {"select load_file('/etc/hostname')", true},
      {"select LOAD_FILE ('/etc/hostname')", true},
      {"select Load_File\n\t('/etc/hostname')", true},
      {"select load_file/* x */('/etc/hostname')", true},
      {"select `load_file`('/etc/hostname')", true},
      {"select \"load_file\"('/etc/hostname')", true},
      {"select /*!load_file*/('/etc/hostname')", true},
      {"select hex(load_file('/etc/hostname'))", true},
      // A backslash read as a plain character (NO_BACKSLASH_ESCAPES) ends this literal early.
      {R"(select 'a\' into outfile '/tmp/x' -- ')", true},
      {"select 'INTO OUTFILE' a", false},
      {"select \"into dumpfile\" a", false},
      {"select 'load_file(1)' a", false},
      {"select 1 `load_file`", false},
      {"select load_file from (select 1 load_file) t", false},
      {"select 1 /* into outfile '/tmp/x' */", false},
      {"select 1 -- load_file('/etc/hostname')", false},
      {"select 1 # into outfile", false},
      {"select 1 into_outfile", false},
      {"select 1 into @outfile", false},
      {"select 1 into `outfile`", false},
      {"select x.load_file_2('a')", false},
      {"select 1 a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // The comparison runs both ways, so refusing a harmless look-alike fails the test just as
    // missing a file access does.
    EXPECT_EQ(db::ReachesServerFiles(c.sql), c.refused);
  }
}

}  // namespace
