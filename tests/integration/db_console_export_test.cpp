// Exporting a console read over real HTTP against the private MariaDB: CSV
// (RFC 4180) and JSON that round-trip values with commas, quotes, line breaks
// and NULL, the statement checks of the console, the export row limit, and a
// large export streamed with the server's memory bounded.
#include "tests/support/db_console.hpp"
#include "tests/support/http_stream.hpp"
#include "tests/support/managed_db_env.hpp"
#include "tests/support/proc_stat.hpp"
#include "tests/support/slack.hpp"
#include "tests/support/sys_console.hpp"
#include "tests/support/wait_for.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using testsupport::Failure;
using testsupport::ManagedDbEnv;
using testsupport::QueryEscape;
using testsupport::SysConsole;

namespace {

constexpr std::int64_t kExportMaxRows = 1000000;

std::string exportTarget(std::string_view sql, std::string_view format, bool bom = false) {
  return "/api/dbs/1/export?sql=" + QueryEscape(sql) + "&format=" + std::string(format) + (bom ? "&bom=1" : "");
}

/// Calls onRecord with each RFC 4180 record of text: fields separated by
/// commas, records by CRLF, quoted fields with doubled quotes and any
/// characters. Fails the test on a malformed text.
void forEachCsvRecord(std::string_view text, const std::function<void(std::vector<std::string>&)>& onRecord) {
  std::vector<std::string> record;
  std::string field;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) {
          ADD_FAILURE() << "unterminated quoted field";
          return;
        }
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          field += text[i];
        }
      }
    } else {
      const auto end = text.find_first_of(",\r\"\n", i);
      const auto stop = end == std::string_view::npos ? text.size() : end;
      field.append(text.substr(i, stop - i));
      i = stop;
      if (i < text.size() && text[i] != ',' && text[i] != '\r') {
        ADD_FAILURE() << (text[i] == '"' ? "quote inside an unquoted field" : "bare line feed") << " at byte " << i;
        return;
      }
    }
    record.push_back(std::move(field));
    field.clear();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (text.substr(i, 2) != "\r\n") {
      ADD_FAILURE() << "record not ended by CRLF at byte " << i;
      return;
    }
    i += 2;
    onRecord(record);
    record.clear();
  }
}

std::vector<std::vector<std::string>> parseCsv(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  forEachCsvRecord(text, [&](std::vector<std::string>& r) { records.push_back(std::move(r)); });
  return records;
}

class DbConsoleExport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    managed_ = new ManagedDbEnv("dbexport");
    managed_->Exec("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(64) NULL, note TEXT NULL)");
    managed_->Exec(
        "INSERT INTO t VALUES (1, 'plain', NULL), (2, 'a,b', ''), (3, 'say \"hi\"', 'line\\r\\nbreak'), "
        "(4, '', 'lf\\nonly'), (5, '中文', ' lead and trail ')");
    managed_->Exec("CREATE TABLE audit (n INT)");
    managed_->Exec(
        "CREATE FUNCTION bump() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO audit VALUES (1); RETURN 1; END");
    testsupport::ConsoleOptions o;
    // Bounds of answers held in memory, which an export does not have.
    o.ExtraServerYaml = "  db-query-max-rows: 10\n  db-query-max-bytes: 1000\n  db-export-max-rows: " +
                        std::to_string(kExportMaxRows) + "\n";
    c_ = new SysConsole("db_export", o);
    testsupport::InsertDb(c_->Server().Schema(), managed_->Record(1));
    c_->Reset();
    token_ = c_->Operator({"db:export"});
  }
  static void TearDownTestSuite() {
    delete c_;
    delete managed_;
  }
  static testsupport::HttpResponse get(const std::string& target, const std::string& token = token_) {
    return c_->Server().Call("GET", target, "", {{"Authorization", token}});
  }

  static ManagedDbEnv* managed_;
  static SysConsole* c_;
  static std::string token_;
};
ManagedDbEnv* DbConsoleExport::managed_ = nullptr;
SysConsole* DbConsoleExport::c_ = nullptr;
std::string DbConsoleExport::token_;

TEST_F(DbConsoleExport, RouteDemandsTheCode) {
  for (const auto& t : {std::string(), c_->Token(5, "viewer")}) {
    SCOPED_TRACE(t.empty() ? "no token" : "no code");
    EXPECT_EQ(c_->Call("GET", exportTarget("SELECT bump()", "csv"), t).Body, Failure("token error", 501));
  }
  EXPECT_EQ(managed_->Value("SELECT COUNT(*) FROM audit"), "0");
}

/// The CSV parses back into the header and the table's values; NULL is an empty field.
TEST_F(DbConsoleExport, CsvRoundTrips) {
  const auto res = get(exportTarget("SELECT id, name, note, id AS id FROM t ORDER BY id", "csv"));
  ASSERT_EQ(res.Status, 200) << res.Body;
  EXPECT_NE(res.Header.at("content-disposition").find("export.csv"), std::string::npos);
  EXPECT_TRUE(res.Body.starts_with("id,name,note,id\r\n")) << res.Body.substr(0, 40);
  std::vector<std::vector<std::string>> expected{{"id", "name", "note", "id"}};
  for (const auto& row : managed_->Query("SELECT id, name, note, id FROM t ORDER BY id")) {
    std::vector<std::string> fields;
    for (const auto& v : row) fields.push_back(v.value_or(""));
    expected.push_back(fields);
  }
  EXPECT_EQ(parseCsv(res.Body), expected);

  const auto bom = get(exportTarget("SELECT name FROM t WHERE id = 5", "csv", true));
  EXPECT_EQ(bom.Body, "\xEF\xBB\xBFname\r\n中文\r\n");
}

/// JSON: one object per row, NULL as null, '' as "".
TEST_F(DbConsoleExport, JsonRoundTrips) {
  const auto res = get(exportTarget("SELECT id, name, note FROM t ORDER BY id", "json"));
  ASSERT_EQ(res.Status, 200) << res.Body;
  const auto rows = boost::json::parse(res.Body).as_array();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows.at(0), boost::json::parse(R"({"id":"1","name":"plain","note":null})"));
  EXPECT_EQ(rows.at(1), boost::json::parse(R"({"id":"2","name":"a,b","note":""})"));
  EXPECT_EQ(rows.at(2).at("note"), "line\r\nbreak");
  // A repeated label gets the first free number; no column is lost to a repeated key.
  const auto repeated = get(exportTarget("SELECT id, name, id, name AS id_2 FROM t WHERE id = 2", "json"));
  EXPECT_EQ(boost::json::parse(repeated.Body),
            boost::json::parse(R"([{"id":"2","name":"a,b","id_3":"2","id_2":"a,b"}])"));
  EXPECT_TRUE(repeated.Body.find(R"({"id":"2","name":"a,b","id_3":"2","id_2":"a,b"})") != std::string::npos)
      << repeated.Body;
  EXPECT_EQ(boost::json::parse(get(exportTarget("SELECT id FROM t WHERE id > 100", "json")).Body),
            boost::json::array());
}

/// The console's statement checks, before any byte of a file is sent.
TEST_F(DbConsoleExport, RefusedStatements) {
  struct Case {
    std::string target;
    std::string msgPrefix;
  } cases[] = {
      {exportTarget("SELECT * FROM t INTO OUTFILE '/tmp/korvane_export_outfile'", "csv"), "查询失败: 该sql非查询语句"},
      {exportTarget("SELECT name FROM t INTO DUMPFILE '/tmp/korvane_export_dumpfile'", "json"), "查询失败: 该sql非查询语句"},
      {exportTarget("SELECT LOAD_FILE('/etc/passwd')", "csv"), "查询失败: 该sql非查询语句"},
      {exportTarget("DELETE FROM t", "csv"), "查询失败: 该sql非查询语句"},
      {exportTarget("SELECT bump()", "csv"), "查询失败: Error 1792"},
      {exportTarget("SELEC 1", "csv"), "查询失败: Error 1064 (42000): You have an error in your SQL syntax"},
      {exportTarget("SELECT 1", "xlsx"), "format错误"},
      {exportTarget("  ", "csv"), "sql不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto res = get(c.target);
    const auto body = boost::json::parse(res.Body);
    EXPECT_EQ(body.at("code"), 400);
    EXPECT_TRUE(std::string(body.at("msg").as_string()).starts_with(c.msgPrefix)) << res.Body;
  }
  EXPECT_EQ(managed_->Value("SELECT COUNT(*) FROM audit"), "0");
  EXPECT_EQ(managed_->Value("SELECT COUNT(*) FROM t"), "5");
}

/// An export runs under server.db-export-timeout in place of the query's
/// time limit (a slow download slows the reading): a statement longer than
/// the query's limit exports, one longer than the export's limit is cut off.
TEST_F(DbConsoleExport, ExportHasItsOwnTimeLimit) {
  testsupport::ConsoleOptions o;
  o.ExtraServerYaml = "  db-query-timeout: 1\n  db-export-timeout: 4\n";
  SysConsole c("db_export_time", o);
  testsupport::InsertDb(c.Server().Schema(), managed_->Record(1));
  c.Reset();
  const auto token = c.Operator({"db:export", "db:query"});
  EXPECT_NE(c.Call("POST", "/api/dbs/1/query", token, R"({"sql":"SELECT SLEEP(2) AS s"})").Msg().find("max_statement_time"),
            std::string::npos);
  const auto within = c.Server().Call("GET", exportTarget("SELECT SLEEP(2) AS s", "csv"), "", {{"Authorization", token}});
  EXPECT_EQ(within.Body, "s\r\n0\r\n");
  const auto beyond =
      testsupport::StreamGet(c.Server().Port(), exportTarget("SELECT SLEEP(8) AS s", "csv"), {{"Authorization", token}});
  EXPECT_EQ(beyond.Status, 200);
  EXPECT_FALSE(beyond.Complete);
  EXPECT_EQ(c.Server().Call("GET", exportTarget("SELECT 1 AS one", "csv"), "", {{"Authorization", token}}).Body,
            "one\r\n1\r\n");
}

/// Clients that go away in the middle of their exports give their pool
/// connections back: after as many dropped exports as the pool has
/// connections (5), the console still reads the database.
TEST_F(DbConsoleExport, ClientsGoneFreeTheirConnections) {
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const std::string sql = "SELECT seq, REPEAT('y', 60) AS gone" + std::to_string(i) + " FROM seq_1_to_" +
                            std::to_string(kExportMaxRows);
    testsupport::HeldDownload held(c_->Server().Port(), exportTarget(sql, "csv"), {{"Authorization", token_}});
    held.ReadAtLeast(1 << 20);
    // The server holds the rest back while the client does not read.
    ASSERT_TRUE(testsupport::WaitFor([&] { return managed_->Runs("AS gone" + std::to_string(i)); }));
    held.Close();
  }
  EXPECT_EQ(get(exportTarget("SELECT 1 AS one", "csv")).Body, "one\r\n1\r\n");
}

/// A million rows (far beyond the in-memory bounds of 10 rows and 1000
/// bytes), with fields that need quoting and NULLs, stream while the
/// server's resident memory grows by less than 48 MiB (the file is over
/// 70 MiB; not checked under the sanitizers), and the file parses back into exactly those rows; one row more
/// than the export limit cuts the transfer off instead of ending it as
/// complete.
TEST_F(DbConsoleExport, MillionRowsStreamWithMemoryBoundedAndRoundTrip) {
  const auto pid = c_->Server().Process().Pid();
  const std::string sql =
      "SELECT seq, CONCAT('a,\"', seq, '\"') AS quoted, IF(seq % 7 = 0, NULL, REPEAT('x', 60)) AS pad FROM seq_1_to_" +
      std::to_string(kExportMaxRows);
  const auto before = testsupport::RssBytes(pid);
  std::atomic<std::uint64_t> peak = before;
  std::atomic<bool> done = false;
  std::thread sampler([&] {
    while (!done) {
      const auto now = testsupport::RssBytes(pid);
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto res = get(exportTarget(sql, "csv"));
  done = true;
  sampler.join();
  ASSERT_EQ(res.Status, 200);
  constexpr std::uint64_t kBound = 48ULL << 20;
  EXPECT_GT(res.Body.size(), 70ULL << 20);
  // The sanitizers' shadow memory grows with what the process touches.
  if (!testsupport::SanitizerBuild()) {
    EXPECT_LT(peak - before, kBound) << "before " << before << " peak " << peak << " body " << res.Body.size();
  }

  std::int64_t n = 0;
  const std::string pad(60, 'x');
  forEachCsvRecord(res.Body, [&](std::vector<std::string>& r) {
    if (n == 0) {
      EXPECT_EQ(r, (std::vector<std::string>{"seq", "quoted", "pad"}));
    } else if (r.size() != 3 || r[0] != std::to_string(n) || r[1] != "a,\"" + std::to_string(n) + "\"" ||
               r[2] != (n % 7 == 0 ? "" : pad)) {
      ADD_FAILURE() << "record " << n << " differs";
    }
    ++n;
  });
  EXPECT_EQ(n, kExportMaxRows + 1);

  const auto over = testsupport::StreamGet(
      c_->Server().Port(), exportTarget("SELECT seq FROM seq_1_to_" + std::to_string(kExportMaxRows + 1), "csv"),
      {{"Authorization", token_}});
  EXPECT_EQ(over.Status, 200);
  EXPECT_FALSE(over.Complete);
  // The server serves on.
  EXPECT_EQ(get(exportTarget("SELECT 1 AS one", "csv")).Body, "one\r\n1\r\n");
}

}  // namespace
