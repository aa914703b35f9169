// Opening the server's own database from the configuration at start-up.
#include "base/config/config.hpp"
#include "base/global/global.hpp"
#include "base/logger/logger.hpp"
#include "base/model/db.hpp"
#include "base/starter/open_mysql.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/mysql_env.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Port 0 in the zeroed address lets the kernel pick a free port, getsockname reads back which one,
// and closing the socket, which never listened, leaves a port where a connect is refused.
unsigned closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // In and out: getsockname takes the buffer size from it and writes back the address length.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class OpenMysql : public ::testing::Test {
 protected:
  // use() fills process-wide state, so both globals are emptied here and the next test starts
  // without this one's configuration.
  void TearDown() override {
    global::Config.reset();
    global::Db.reset();
  }

  config::Mysql section(const std::string& dbName) const {
    config::Mysql m;
    m.Host = env_.Host + ":" + std::to_string(env_.Port);
    m.Username = env_.User;
    m.Password = env_.Password;
    m.DbName = dbName;
    m.Config = "charset=utf8mb4&parseTime=True&loc=Local";
    m.MaxOpenConns = 4;
    m.MaxIdleConns = 2;
    return m;
  }

  // Replaces the whole global configuration; nullopt stands for a file with no mysql section.
  static void use(std::optional<config::Mysql> mysql) {
    global::Config = std::make_shared<config::Config>();
    global::Config->Mysql = std::move(mysql);
  }

  testsupport::MysqlEnv env_ = testsupport::ReadMysqlEnv();
};

TEST_F(OpenMysql, OpensConfiguredSchemaAndLogsHost) {
  testsupport::TestSchema schema("open", false);
  use(section(schema.Name()));
  testsupport::LogCapture log;
  const auto db = starter::OpenMysql();
  ASSERT_NE(db, nullptr);
  // Asks the server itself, so the schema and charset are those in force on the connection, not
  // just those in the settings.
  const auto rs = db->Query("SELECT DATABASE(), @@character_set_client");
  ASSERT_EQ(rs.Rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rs.Rows[0][0]), schema.Name());
  EXPECT_EQ(std::get<std::string>(rs.Rows[0][1]), "utf8mb4");
  EXPECT_EQ(db->Stats().MaxOpen, 4);
  const auto text = log.Text();
  EXPECT_NE(text.find("[INFO]"), std::string::npos) << text;
  EXPECT_NE(text.find(" : 连接mysql [" + env_.Host + ":" + std::to_string(env_.Port) + "]\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(env_.Password), std::string::npos) << "the password reached the log";
}

/// Missing settings and failed connections end start-up with a panic line.
TEST_F(OpenMysql, PanicsWithoutSettingsOrServer) {
  testsupport::TestSchema schema("open", false);
  struct Row {
    const char* name;
    bool hasSection;
    // Null when the row has nothing to change; the loop tests it before calling.
    std::function<void(config::Mysql&)> edit;
    std::string wantPrefix;
  };
  const std::string noSettings = "未找到数据库配置信息";
  const std::string failed = "连接mysql失败! [";
  const Row rows[] = {
      {"no mysql section", false, nullptr, noSettings},
      {"empty db-name", true, [](config::Mysql& m) { m.DbName.clear(); }, noSettings},
      {"nothing listens", true, [](config::Mysql& m) { m.Host = "127.0.0.1:" + std::to_string(closedPort()); }, failed},
      {"wrong password", true, [](config::Mysql& m) { m.Password += "x"; }, failed + "Access denied"},
      {"unknown schema", true, [](config::Mysql& m) { m.DbName += "_none"; }, failed + "Unknown database"},
      {"malformed host", true, [](config::Mysql& m) { m.Host = "127.0.0.1:abc"; }, failed + "invalid port"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, so one row's edit does not carry into the next.
    auto m = section(schema.Name());
    if (row.edit) row.edit(m);
    use(row.hasSection ? std::optional(m) : std::nullopt);
    testsupport::LogCapture log;
    try {
      starter::OpenMysql();
      // Reached only if no exception came; it records the failure and the loop goes on to the
      // remaining rows.
      ADD_FAILURE() << "opened";
    } catch (const logger::PanicError& e) {
      const std::string what = e.what();
      // With start 0, rfind can match only at the beginning: 0 means the message starts with the
      // prefix, npos that it does not.
      EXPECT_EQ(what.rfind(row.wantPrefix, 0), 0u) << what;
      EXPECT_NE(log.Text().find("[PANIC]"), std::string::npos) << log.Text();
      EXPECT_NE(log.Text().find(what), std::string::npos) << log.Text();
    }
  }
}

}  // namespace
