// Which statements the browser console runs as reads.
#include "server/devops/infrastructure/db/console_reads.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ConsoleReads, FirstWordDecides) {
  struct Case {
    const char* sql;
    // False also stands for text without a usable first word, such as an empty statement, a lone
    // parenthesis or a quoted 'SELECT'.
    bool read;
  } cases[] = {
      {"SELECT 1", true},
      {"select 1", true},
      {"sElEcT 1", true},
      {"\t\n SELECT 1", true},
      {"-- note\nSELECT 1", true},
      {"/* c */ # c\n SELECT 1", true},
      {"((SELECT 1))", true},
      {"WITH x AS (SELECT 1) SELECT * FROM x", true},
      {"SHOW TABLES", true},
      {"EXPLAIN SELECT 1", true},
      {"explain format=json select 1", true},
      {"DESC t", true},
      {"DESCRIBE t", true},
      {"/*!SELECT*/ 1", true},
      {"EXPLAIN ANALYZE SELECT 1", false},
      {"explain /* c */ analyze select 1", false},
      {"ANALYZE SELECT 1", false},
      {"UPDATE t SET a = 1", false},
      {"/*!UPDATE t SET a = 1 */", false},
      {"/* SELECT */ DELETE FROM t", false},
      {"`SELECT` 1", false},
      {"'SELECT' 1", false},
      {"SELECTx 1", false},
      {"", false},
      {"(", false},
      {"SELECT * FROM t INTO OUTFILE '/tmp/x'", false},
      {"SHOW TABLES LIKE 'x' INTO DUMPFILE '/tmp/x'", false},
      {"WITH x AS (SELECT LOAD_FILE('/etc/passwd')) SELECT * FROM x", false},
      // A backslash read as a plain character ends the string early and puts the write in the statement.
      {"SELECT 'a\\' INTO OUTFILE '/tmp/x' -- '", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(db::IsConsoleRead(c.sql), c.read);
  }
}

}  // namespace
