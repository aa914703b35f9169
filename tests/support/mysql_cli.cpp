/*
 * Runs SQL by handing it to the mariadb client in a shell, with input, output and error text
 * passed through files in a temporary directory. Sql builds the command, Quote protects the
 * settings placed in it, and RunShell turns a nonzero status into an exception. TestSchema
 * creates, fills and drops its schema along the same path.
 */
#include "tests/support/mysql_cli.hpp"

#include "tests/support/server_process.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v)
    throw std::runtime_error(std::string(name) +
                             " is not set: run the tests through scripts/test.sh, or start MariaDB with "
                             "scripts/mariadb.sh start DIR and eval \"$(scripts/mariadb.sh env DIR)\"");
  return v;
}

// Makes one shell word of s. A single quote cannot be escaped inside single quotes, so the word is
// closed, an escaped quote added and the word reopened: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// cmd reaches the shell as it stands, so callers must quote its variable parts; input may hold any
// text because it travels through a file.
std::string RunShell(const std::string& cmd, const std::string& input) {
  TempDir dir("kv-sql");
  const auto in = dir.Write("in.sql", input);
  const auto out = dir.Path() + "/out.txt";
  const auto err = dir.Path() + "/err.txt";
  const int rc = std::system((cmd + " <" + in + " >" + out + " 2>" + err).c_str());
  std::ifstream o(out), e(err);
  std::stringstream so, se;
  so << o.rdbuf();
  se << e.rdbuf();
  if (rc != 0) throw std::runtime_error("command failed: " + se.str());
  return so.str();
}

}  // namespace

MysqlSettings MysqlSettings::FromEnv() {
  return MysqlSettings{Env("KORVANE_TEST_MYSQL_HOST"), Env("KORVANE_TEST_MYSQL_PORT"), Env("KORVANE_TEST_MYSQL_USER"),
                       Env("KORVANE_TEST_MYSQL_PASSWORD"), Env("KORVANE_TEST_MYSQL_DIR")};
}

std::string Sql(const MysqlSettings& s, const std::string& db, const std::string& text) {
  // The client accepts --no-defaults only as its first option, and the password must follow -p
  // without a space, or the client would prompt for it. An empty db leaves out the database
  // argument.
  const std::string cmd = "mariadb --no-defaults -N -B -h" + Quote(s.Host) + " -P" + Quote(s.Port) + " -u" +
                          Quote(s.User) + " -p" + Quote(s.Password) + (db.empty() ? "" : " " + Quote(db));
  return RunShell(cmd, text);
}

TestSchema::TestSchema(const std::string& prefix) : settings_(MysqlSettings::FromEnv()) {
  static std::atomic<int> counter{0};
  name_ = "kt_" + prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  // The member function Sql hides the free one, hence the qualified name. No database is given,
  // since this statement creates it.
  testsupport::Sql(settings_, "", "DROP DATABASE IF EXISTS `" + name_ + "`; CREATE DATABASE `" + name_ +
                                      "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;");
  std::ifstream schema(std::string(KORVANE_SOURCE_DIR) + "/db/schema.sql");
  std::stringstream ss;
  ss << schema.rdbuf();
  testsupport::Sql(settings_, name_, ss.str());
}

TestSchema::~TestSchema() {
  try {
    testsupport::Sql(settings_, "", "DROP DATABASE IF EXISTS `" + name_ + "`;");
  } catch (...) {
  }
}

void RestartMysql(const MysqlSettings& s) {
  RunShell(std::string(KORVANE_SOURCE_DIR) + "/scripts/mariadb.sh restart " + Quote(s.Dir), "");
}

}  // namespace testsupport
