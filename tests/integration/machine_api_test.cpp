// The machine routes over real HTTP against the shared private sshd: saving
// with the connection test, the list without passwords, sealed passwords in
// the table, the stored password kept to its own login, machineId checks and
// top on the real machine.
#include "base/ctx/token.hpp"
#include "base/utils/secret_box.hpp"
#include "tests/support/machine_console.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

using testsupport::MachineConsole;

namespace {

const std::string kSuccess = R"({"code":200,"msg":"success","data":null})";

std::string envelope(int code, const std::string& msg) {
  return R"({"code":)" + std::to_string(code) + R"(,"msg":")" + msg + R"(","data":null})";
}

std::string causeEnvelope(const std::string& msg, const std::string& cause) {
  return R"({"code":400,"msg":")" + msg + R"(","data":{"cause":")" + cause + R"("}})";
}

class MachineApi : public ::testing::Test {
 protected:
  MachineApi() : sshd_(testsupport::SshdFromEnv()), console_("machine_api") {}
  std::string scalar(const std::string& sql) {
    return testsupport::QueryScalar(console_.Server().Schema().Env(),
                                    std::regex_replace(sql, std::regex("t_machine"),
                                                       "`" + console_.Server().Schema().Name() + "`.t_machine"));
  }
  testsupport::SshdEnv sshd_;
  MachineConsole console_;
};

/// A machine that cannot be logged in to is not stored; the cause is logged,
/// the password never.
TEST_F(MachineApi, SaveWithWrongPasswordStoresNothing) {
  const std::string wrong = sshd_.Password + "-wrong";
  const auto res = console_.Post("/api/machines", testsupport::MachineBody(sshd_, "bad", wrong));
  EXPECT_EQ(boost::json::serialize(res), causeEnvelope("该机器无法连接", "authentication failed"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM t_machine"), "0");
  EXPECT_TRUE(console_.Server().WaitForLog("该机器无法连接: login to machine bad"));
  EXPECT_NE(console_.Server().Process().Stderr().find("wrong user name or password"), std::string::npos);

  auto unreachable = sshd_;
  unreachable.Port = 1;
  EXPECT_EQ(boost::json::serialize(console_.Post("/api/machines", testsupport::MachineBody(unreachable, "off", wrong))),
            causeEnvelope("该机器无法连接", "connection refused"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM t_machine"), "0");
  EXPECT_EQ(console_.Server().Process().Stderr().find(wrong), std::string::npos);
}

/// A number that does not fit its field is refused before any connection
/// is tried: a port of 4294967318 would otherwise reach port 22.
TEST_F(MachineApi, NumbersOutsideTheFieldTypeAreRefused) {
  const auto base = boost::json::parse(testsupport::MachineBody(sshd_, "wide", sshd_.Password)).as_object();
  struct Row {
    const char* name;
    const char* key;
    boost::json::value value;
    const char* msg;
  } rows[] = {
      {"port (int) far above", "port", 4294967318u, "json: cannot unmarshal number 4294967318 into value of type int32"},
      {"port (int) just above", "port", 2147483648u, "json: cannot unmarshal number 2147483648 into value of type int32"},
      {"port (int) below", "port", -2147483649, "json: cannot unmarshal number -2147483649 into value of type int32"},
      {"id (uint64) negative", "id", -1, "json: cannot unmarshal number -1 into value of type uint64"},
      {"id (uint64) as a fraction", "id", 2.5, "json: cannot unmarshal number into value of type integer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto body = base;
    body[row.key] = row.value;
    const auto res = console_.Server().Call("POST", "/api/machines", boost::json::serialize(body),
                                            {{"Authorization", ctx::SignToken(console_.Server().JwtKey(), 1, "ops")}});
    EXPECT_EQ(res.Status, 400);
    EXPECT_EQ(res.Body, envelope(400, row.msg));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t_machine"), "0");
  }
  EXPECT_EQ(console_.Server().Process().Stderr().find("机器连接"), std::string::npos);
}

/// A port outside 1-65535 that fits the field is refused before any
/// connection is tried, on a new machine and on an update; nothing is stored.
TEST_F(MachineApi, PortsOutsideTheTcpRangeAreRefused) {
  auto body = boost::json::parse(testsupport::MachineBody(sshd_, "ports", sshd_.Password)).as_object();
  for (const std::int64_t port : {111049, 65536, 0, -1, -65514}) {
    SCOPED_TRACE(port);
    body["port"] = port;
    EXPECT_EQ(boost::json::serialize(console_.Post("/api/machines", boost::json::serialize(body))),
              envelope(400, "端口错误"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t_machine"), "0");
  }
  body["port"] = sshd_.Port;
  ASSERT_EQ(boost::json::serialize(console_.Post("/api/machines", boost::json::serialize(body))), kSuccess);
  const auto id = scalar("SELECT id FROM t_machine");
  for (const std::int64_t port : {111049, -1}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(boost::json::serialize(console_.Post(
                  "/api/machines", R"({"id":)" + id + R"(,"port":)" + std::to_string(port) + "}")),
              envelope(400, "端口错误"));
    EXPECT_EQ(scalar("SELECT port FROM t_machine"), std::to_string(sshd_.Port));
  }
  // No connection test ran for a refused port (a failed one is logged).
  EXPECT_EQ(console_.Server().Process().Stderr().find("该机器无法连接"), std::string::npos);
}

/// Saved machines are listed newest first, in pages, with every column but
/// the secrets; the table holds the password sealed, with a nonce of its own.
TEST_F(MachineApi, ListHasNoPasswordsAndTheTableNoPlainOnes) {
  ASSERT_EQ(boost::json::serialize(console_.Save(sshd_, "first")), kSuccess);
  ASSERT_EQ(boost::json::serialize(console_.Save(sshd_, "second")), kSuccess);

  const auto page = console_.Get("/api/machines?pageNum=1&pageSize=1");
  ASSERT_EQ(page.at("code"), 200) << page;
  EXPECT_EQ(page.at("data").at("total"), 2);
  const auto& list = page.at("data").at("list").as_array();
  ASSERT_EQ(list.size(), 1u);
  const auto& m = list[0].as_object();
  std::set<std::string> keys;
  for (const auto& kv : m) keys.insert(std::string(kv.key()));
  EXPECT_EQ(keys, (std::set<std::string>{"id", "name", "username", "ip", "port", "createTime", "creator", "creatorId",
                                         "updateTime", "modifier", "modifierId", "tag"}));
  EXPECT_EQ(m.at("name"), "second");
  EXPECT_EQ(m.at("ip").as_string(), sshd_.Host);
  EXPECT_EQ(m.at("port"), sshd_.Port);
  EXPECT_EQ(m.at("username").as_string(), sshd_.User);
  EXPECT_EQ(m.at("creator"), "ops");
  EXPECT_EQ(m.at("creatorId"), 1);
  const auto all = console_.Get("/api/machines?pageSize=10");
  EXPECT_EQ(all.at("data").at("list").as_array().size(), 2u);
  EXPECT_EQ(boost::json::serialize(all).find(sshd_.Password), std::string::npos);

  const auto first = scalar("SELECT password FROM t_machine WHERE name = 'first'");
  const auto second = scalar("SELECT password FROM t_machine WHERE name = 'second'");
  EXPECT_TRUE(utils::IsEncrypted(first)) << first;
  EXPECT_EQ(first.find(sshd_.Password), std::string::npos);
  EXPECT_NE(first, second);  // a fresh nonce per value
  const std::string key(64, '0');
  EXPECT_ANY_THROW(utils::Decrypt(key, first));  // sealed under the console's key only
  EXPECT_EQ(console_.Server().Process().Stderr().find(sshd_.Password), std::string::npos);
}

/// Rows written in plain text by earlier versions log in as they are and are
/// sealed on their next save, also when the save leaves the password out.
TEST_F(MachineApi, PlainRowsWorkAndAreSealedOnTheirNextSave) {
  console_.Server().Schema().Run("INSERT INTO t_machine (name, ip, port, username, password) VALUES ('old', '" +
                                 sshd_.Host + "', " + std::to_string(sshd_.Port) + ", '" + sshd_.User + "', '" +
                                 sshd_.Password + "')");
  const auto id = console_.LastMachineId();
  EXPECT_EQ(console_.Top(id).at("code"), 200);

  const auto renamed = console_.Post("/api/machines", R"({"id":)" + std::to_string(id) + R"(,"name":"renamed"})");
  ASSERT_EQ(boost::json::serialize(renamed), kSuccess);
  const auto stored = scalar("SELECT password FROM t_machine WHERE id = " + std::to_string(id));
  EXPECT_TRUE(utils::IsEncrypted(stored)) << stored;
  EXPECT_EQ(scalar("SELECT CONCAT(name, ' ', ip, ' ', port, ' ', username) FROM t_machine"),
            "renamed " + sshd_.Host + " " + std::to_string(sshd_.Port) + " " + sshd_.User);
  EXPECT_EQ(scalar("SELECT modifier FROM t_machine"), "ops");

  // A later save without a password keeps the sealed one as it is.
  ASSERT_EQ(boost::json::serialize(console_.Post("/api/machines", R"({"id":)" + std::to_string(id) + R"(,"name":"again"})")),
            kSuccess);
  EXPECT_EQ(scalar("SELECT password FROM t_machine"), stored);
  // An update whose new values do not connect changes nothing.
  boost::json::object toPortOne{{"id", id}, {"port", 1}, {"password", sshd_.Password}};
  const auto badPort = console_.Post("/api/machines", boost::json::serialize(toPortOne));
  EXPECT_EQ(boost::json::serialize(badPort), causeEnvelope("该机器无法连接", "connection refused"));
  EXPECT_EQ(scalar("SELECT port FROM t_machine"), std::to_string(sshd_.Port));
}

/// A TCP port on 127.0.0.1 (bound on port 0) that counts the connections it
/// is offered and closes each at once.
class CountingListener {
 public:
  CountingListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        ::close(c);
      }
    });
  }
  ~CountingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

/// An edit that leaves the password out may not send the stored one
/// anywhere new: a changed address, port or user name is refused before any
/// connection (a listener at the new place sees none) and changes nothing;
/// an edit that keeps the login, spelt out or left out, still saves.
TEST_F(MachineApi, StoredPasswordGoesOnlyToItsOwnLogin) {
  ASSERT_EQ(boost::json::serialize(console_.Save(sshd_, "kept")), kSuccess);
  const auto id = console_.LastMachineId();
  const auto row = [&] {
    return scalar("SELECT CONCAT(name, ' ', ip, ' ', port, ' ', username, ' ', password) FROM t_machine WHERE id = " +
                  std::to_string(id));
  };
  const auto before = row();
  CountingListener listener;
  struct Row {
    const char* name;
    boost::json::object change;
  } refused[] = {
      {"port", {{"port", listener.Port()}}},
      {"address and port", {{"ip", "localhost"}, {"port", listener.Port()}}},
      {"address", {{"ip", "localhost"}}},
      {"user name", {{"username", sshd_.User + "x"}}},
      {"whole form with an empty password", {{"name", "kept"}, {"ip", sshd_.Host}, {"port", listener.Port()},
                                             {"username", sshd_.User}, {"password", ""}}},
  };
  for (auto& r : refused) {
    SCOPED_TRACE(r.name);
    r.change["id"] = id;
    EXPECT_EQ(boost::json::serialize(console_.Post("/api/machines", boost::json::serialize(r.change))),
              envelope(400, "修改地址、端口或用户名时需要重新输入密码"));
    EXPECT_EQ(listener.Accepted(), 0);
    EXPECT_EQ(row(), before);
  }

  const std::string sameLogin = testsupport::MachineBody(sshd_, "same", "", id);
  EXPECT_EQ(boost::json::serialize(console_.Post("/api/machines", sameLogin)), kSuccess);
  const std::string nameOnly = R"({"id":)" + std::to_string(id) + R"(,"name":"renamed"})";
  EXPECT_EQ(boost::json::serialize(console_.Post("/api/machines", nameOnly)), kSuccess);
  EXPECT_EQ(scalar("SELECT CONCAT(name, ' ', ip, ' ', port, ' ', username) FROM t_machine WHERE id = " +
                   std::to_string(id)),
            "renamed " + sshd_.Host + " " + std::to_string(sshd_.Port) + " " + sshd_.User);
  EXPECT_EQ(console_.Top(id).at("code"), 200);
  EXPECT_EQ(listener.Accepted(), 0);
}

/// A machine may carry a group tag: listed with it, the list filtered by
/// it (?tag=), an update that leaves it out keeps it.
TEST_F(MachineApi, TagsGroupTheList) {
  const auto body = [&](const std::string& name, const std::string& tag) {
    auto o = boost::json::parse(testsupport::MachineBody(sshd_, name, sshd_.Password)).as_object();
    if (!tag.empty()) o["tag"] = tag;
    return boost::json::serialize(o);
  };
  for (const auto& [name, tag] : {std::pair{"web-1", "web"}, {"db-1", "db"}, {"web-2", "web"}, {"loose", ""}}) {
    ASSERT_EQ(boost::json::serialize(console_.Post("/api/machines", body(name, tag))), kSuccess);
  }
  const auto names = [&](const std::string& query) {
    std::vector<std::string> out;
    const auto page = console_.Get("/api/machines" + query);
    for (const auto& m : page.at("data").at("list").as_array()) {
      out.push_back(std::string(m.at("name").as_string()) + "/" + std::string(m.at("tag").as_string()));
    }
    return out;
  };
  EXPECT_EQ(names("?tag=web"), (std::vector<std::string>{"web-2/web", "web-1/web"}));
  EXPECT_EQ(names("?tag=db"), (std::vector<std::string>{"db-1/db"}));
  EXPECT_EQ(names("?tag=none"), (std::vector<std::string>{}));
  EXPECT_EQ(names("").size(), 4u);
  const auto id = scalar("SELECT id FROM t_machine WHERE name = 'db-1'");
  EXPECT_EQ(boost::json::serialize(console_.Post("/api/machines", R"({"id":)" + id + R"(,"name":"db-one"})")), kSuccess);
  EXPECT_EQ(names("?tag=db"), (std::vector<std::string>{"db-one/db"}));
}

/// Saves that cannot be stored answer an error and store nothing.
TEST_F(MachineApi, FailedSavesAnswerAnError) {
  const auto missing = console_.Post("/api/machines", testsupport::MachineBody(sshd_, "x", sshd_.Password, 999));
  EXPECT_EQ(boost::json::serialize(missing), envelope(400, "机器不存在"));

  // Longer than the column: the insert fails in the database.
  const auto tooLong = console_.Save(sshd_, std::string(300, 'n'));
  EXPECT_EQ(boost::json::serialize(tooLong), envelope(400, "保存机器信息失败"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM t_machine"), "0");
  EXPECT_TRUE(console_.Server().WaitForLog("保存机器信息失败: "));

  // A body whose values do not fit the form.
  EXPECT_EQ(console_.Post("/api/machines", R"({"port":"x"})").at("code"), 400);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM t_machine"), "0");
}

/// The machine routes need a token; a bad machineId is refused before any
/// connection, an unknown machine gives "获取客户端错误" with the cause logged.
TEST_F(MachineApi, TokenAndMachineIdChecks) {
  for (const char* target : {"/api/machines", "/api/machines/1/top"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(console_.Server().Call("GET", target).Body, R"({"code":501,"msg":"token error","data":null})");
  }
  EXPECT_EQ(console_.Server().Call("POST", "/api/machines", "{}").Body,
            R"({"code":501,"msg":"token error","data":null})");
  struct Row {
    const char* id;
    std::string expect;
  } rows[] = {
      {"0", envelope(400, "machineId错误")},
      {"abc", envelope(400, "machineId错误")},
      {"-1", envelope(400, "获取客户端错误")},
      {"+99", envelope(400, "获取客户端错误")},
      {"+-1", envelope(400, "machineId错误")},
      {"99999999999999999999", envelope(400, "machineId错误")},
      {"12x", envelope(400, "machineId错误")},
      {"99", envelope(400, "获取客户端错误")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(boost::json::serialize(console_.Get(std::string("/api/machines/") + r.id + "/top")), r.expect);
  }
  EXPECT_TRUE(console_.Server().WaitForLog("获取客户端错误: 机器不存在"));
}

std::int64_t memTotalKiB() {
  std::ifstream in("/proc/meminfo");
  std::string name;
  std::int64_t kib = 0;
  in >> name >> kib;
  return kib;
}

/// top of the machine the tests run on (the sshd is local): a sane reading
/// whose memory is in KiB, whatever unit this machine's top prints.
TEST_F(MachineApi, TopOfTheRealMachine) {
  ASSERT_EQ(boost::json::serialize(console_.Save(sshd_)), kSuccess);
  const auto res = console_.Top(console_.LastMachineId());
  ASSERT_EQ(res.at("code"), 200) << res;
  const auto& top = res.at("data").as_object();
  EXPECT_EQ(top.size(), 27u);
  EXPECT_TRUE(std::regex_match(std::string(top.at("time").as_string()), std::regex(R"(\d\d:\d\d:\d\d)"))) << top;
  EXPECT_FALSE(top.at("up").as_string().empty());
  EXPECT_GT(top.at("totalTask").as_int64(), 0);
  double cpu = 0;
  for (const char* k : {"cpuUs", "cpuSy", "cpuNi", "cpuId", "cpuWa", "cpuHi", "cpuSi", "cpuSt"}) cpu += top.at(k).to_number<double>();
  EXPECT_NEAR(cpu, 100, 1);
  // top prints at most one decimal of a MiB: within 0.05 MiB of the kernel's count.
  EXPECT_NEAR(static_cast<double>(top.at("totalMem").as_int64()), static_cast<double>(memTotalKiB()), 52);
  EXPECT_GT(top.at("availMem").as_int64(), 0);
}

}  // namespace
