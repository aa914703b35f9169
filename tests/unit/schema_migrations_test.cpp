// The schema steps built into the binary and how a step's text is cut into
// statements.
#include "base/starter/schema_migrations.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Every file of db/migrations is built in, in its number's place, with the
/// file's text as it is now; the latest version is the last file's number.
TEST(SchemaMigrations, BuiltInStepsAreTheFiles) {
  const std::filesystem::path dir = std::string(KORVANE_SOURCE_DIR) + "/db/migrations";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".sql") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  const auto steps = starter::BuiltInMigrations();
  ASSERT_FALSE(files.empty());
  ASSERT_EQ(steps.size(), files.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    EXPECT_EQ(steps[i].Version, static_cast<int>(i + 1));
    EXPECT_EQ(fmt::format("{:04}_{}.sql", steps[i].Version, steps[i].Name), files[i].filename().string());
    EXPECT_EQ(steps[i].Sql, readFile(files[i]));
  }
  EXPECT_EQ(starter::LatestSchemaVersion(), static_cast<int>(files.size()));
}

TEST(SchemaMigrations, SplitStatements) {
  struct Row {
    const char* sql;
    std::vector<std::string> statements;
  };
  const Row rows[] = {
      {"", {}},
      {"  \n-- only a comment; with a semicolon\n", {}},
      {"SELECT 1;SELECT 2;", {"SELECT 1", "SELECT 2"}},
      {"SELECT 1;\n;\n  SELECT 2", {"SELECT 1", "\n  SELECT 2"}},
      {"INSERT INTO t VALUES ('a;b', \"c;d\", `e;f`);", {"INSERT INTO t VALUES ('a;b', \"c;d\", `e;f`)"}},
      {"SELECT 'it''s;' /* x; y */ FROM t; # z;\n", {"SELECT 'it''s;' /* x; y */ FROM t"}},
      {"SELECT 'a\\';b';", {"SELECT 'a\\';b'"}},
      {"-- lead\nCREATE TABLE t (a INT COMMENT 'x;y');", {"-- lead\nCREATE TABLE t (a INT COMMENT 'x;y')"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sql);
    const auto got = starter::SplitStatements(r.sql);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), r.statements);
  }
}

}  // namespace
