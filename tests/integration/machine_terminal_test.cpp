// The web terminal over the real HTTP engine with a real WebSocket client,
// against the shared private sshd: refusals, sizes, input, output ticks,
// the ways a terminal ends, many at once, and a browser that stops reading.
#include "tests/support/machine_console.hpp"
#include "tests/support/seq_lines.hpp"
#include "tests/support/slack.hpp"
#include "tests/support/sys_console.hpp"
#include "tests/support/wait_for.hpp"
#include "tests/support/ws_client.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>

using namespace std::chrono_literals;
using testsupport::WsClient;
using testsupport::WsEndKind;

namespace {

class MachineTerminal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    console_ = new testsupport::SysConsole("machine_terminal");
    operator_ = new std::string(console_->Operator({"machine:terminal", "machine:del"}));
    const auto sshd = testsupport::SshdFromEnv();
    const auto saved =
        console_->Call("POST", "/api/machines", *operator_, testsupport::MachineBody(sshd, "term", sshd.Password));
    ASSERT_EQ(saved.Code(), 200) << saved.Body;
    machineId_ = std::stoull(console_->Scalar("SELECT MAX(id) FROM `{db}`.t_machine"));
  }
  static void TearDownTestSuite() {
    delete console_;
    delete operator_;
  }

  static std::string path(const std::string& machine = "") {
    return "/api/machines/" + (machine.empty() ? std::to_string(machineId_) : machine) + "/terminal";
  }
  static std::unique_ptr<WsClient> open(const std::string& query = "") {
    return std::make_unique<WsClient>(console_->Server().Port(), path() + "?token=" + *operator_ + query);
  }
  static void cmd(WsClient& ws, const std::string& text) {
    ws.Send(boost::json::serialize(boost::json::object{{"type", "cmd"}, {"msg", text}}));
  }
  /// Runs a command line in the terminal and returns what came up to its
  /// end mark.
  static std::string run(WsClient& ws, const std::string& line) {
    static int n = 0;
    const std::string mark = "end-" + std::to_string(++n);
    cmd(ws, line + "; echo " + mark.substr(0, 4) + "'" + mark.substr(4) + "'\r");
    const auto text = ws.ReadUntil(mark, 10s);
    EXPECT_NE(text.find(mark), std::string::npos) << "no end of " << line << " in " << text;
    return text;
  }
  static std::string shellPid(WsClient& ws) {
    std::smatch m;
    const auto text = run(ws, "echo pid-$$-pid");
    EXPECT_TRUE(std::regex_search(text, m, std::regex("pid-([0-9]+)-pid"))) << text;
    return m[1];
  }
  static std::string stderrText() { return console_->Server().Process().Stderr(); }

  static testsupport::SysConsole* console_;
  static std::string* operator_;
  static std::uint64_t machineId_;
};

testsupport::SysConsole* MachineTerminal::console_ = nullptr;
std::string* MachineTerminal::operator_ = nullptr;
std::uint64_t MachineTerminal::machineId_ = 0;

/// Every refusal is one text message with its text, then the connection
/// closed without a closing handshake.
TEST_F(MachineTerminal, RefusalsAreOneMessageThenTcpClose) {
  console_->Sql("INSERT INTO t_machine (name, ip, port, username, password, create_time, creator_id, creator, "
                "update_time, modifier_id, modifier) VALUES ('off', '127.0.0.1', 1, 'nobody', 'x', NOW(), 1, 'ops', "
                "NOW(), 1, 'ops')");
  const std::string off = console_->Scalar("SELECT MAX(id) FROM `{db}`.t_machine");
  const std::string plain = console_->Token(1, "ops");  // valid, without the code
  struct Row {
    const char* name;
    std::string target;
    std::map<std::string, std::string> headers;
    const char* text;
  };
  const Row rows[] = {
      {"no token", path(), {}, "没有权限"},
      {"not a token", path() + "?token=abc", {}, "没有权限"},
      {"token without the code", path(), {{"Authorization", plain}}, "没有权限"},
      {"header wins over query", path() + "?token=" + *operator_, {{"Authorization", plain}}, "没有权限"},
      {"subprotocol token without the code", path(), {{"Sec-WebSocket-Protocol", "korvane.token, " + plain}}, "没有权限"},
      {"subprotocol not a token", path(), {{"Sec-WebSocket-Protocol", "korvane.token, abc"}}, "没有权限"},
      {"token without its marker", path(), {{"Sec-WebSocket-Protocol", *operator_}}, "没有权限"},
      {"query wins over subprotocol", path() + "?token=" + plain, {{"Sec-WebSocket-Protocol", "korvane.token, " + *operator_}}, "没有权限"},
      {"cols not an int", path() + "?cols=abc&token=" + *operator_, {}, "query param not int"},
      {"rows beyond int", path() + "?rows=4294967337&token=" + *operator_, {}, "query param not int"},
      {"machineId not a number", path("x") + "?token=" + *operator_, {}, "machineId错误"},
      {"machineId 0", path("0") + "?token=" + *operator_, {}, "machineId错误"},
      {"no such machine", path("99999") + "?token=" + *operator_, {}, "获取客户端错误"},
      {"unreachable machine", path(off) + "?token=" + *operator_, {}, "获取客户端错误"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WsClient ws(console_->Server().Port(), row.target, row.headers);
    const auto first = ws.Next(15s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->Text, row.text);
    EXPECT_EQ(ws.WaitEnd(5s), WsEndKind::TcpClosed);
    EXPECT_FALSE(ws.Next(0ms).has_value());
  }
}

/// A ticket from the ticket route opens the terminal of its machine once, with
/// no token anywhere; every other ticket is refused as a missing token is,
/// and an account without the code gets no ticket.
TEST_F(MachineTerminal, TicketsOpenOnceForTheirMachine) {
  const auto ticketRoute = [](const std::string& machine) { return "/api/machines/" + machine + "/terminal-ticket"; };
  EXPECT_EQ(console_->Call("POST", ticketRoute(std::to_string(machineId_)), console_->Token(1, "ops")).Body,
            testsupport::Failure("token error", 501));
  const auto issue = [&](const std::string& machine) {
    const auto answer = console_->Call("POST", ticketRoute(machine), *operator_);
    EXPECT_EQ(answer.Code(), 200) << answer.Body;
    const std::string ticket(answer.Data().at("ticket").as_string());
    EXPECT_TRUE(std::regex_match(ticket, std::regex("[0-9a-f]{64}"))) << ticket;
    return ticket;
  };
  const auto fresh = issue(std::to_string(machineId_));
  const auto other = issue("99999");
  struct Row {
    const char* name;
    std::string target;
    bool opens;
  };
  const Row rows[] = {
      {"fresh ticket", path() + "?ticket=" + fresh, true},
      {"same ticket again", path() + "?ticket=" + fresh, false},
      {"ticket of another machine", path() + "?ticket=" + other, false},
      {"that ticket for its machine after", path("99999") + "?ticket=" + other, false},
      {"unknown ticket", path() + "?ticket=" + std::string(64, '0'), false},
      {"a given ticket wins over a token", path() + "?ticket=&token=" + *operator_, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WsClient ws(console_->Server().Port(), row.target);
    if (row.opens) {
      EXPECT_NE(run(ws, "echo by-ticket-$((6*7))").find("by-ticket-42"), std::string::npos);
      continue;
    }
    const auto first = ws.Next(15s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->Text, "没有权限");
    EXPECT_EQ(ws.WaitEnd(5s), WsEndKind::TcpClosed);
  }
}

/// The token offered as a subprotocol after the marker opens the terminal
/// like the query parameter does, and no token is in the URL.
TEST_F(MachineTerminal, TokenAsSubprotocol) {
  WsClient ws(console_->Server().Port(), path(), {{"Sec-WebSocket-Protocol", "korvane.token, " + *operator_}});
  EXPECT_NE(run(ws, "echo sub-protocol-$((6*7))").find("sub-protocol-42"), std::string::npos);
}

/// A plain GET of the route gets an HTTP error answer of the upgrade.
TEST_F(MachineTerminal, PlainGetIsAnHttpError) {
  const auto res = console_->Server().Call("GET", path() + "?token=" + *operator_);
  EXPECT_GE(res.Status, 400);
  EXPECT_LT(res.Status, 500);
  try {
    WsClient ws(console_->Server().Port(), "/api/machines/" + std::to_string(machineId_) + "/nothing");
    ADD_FAILURE() << "upgraded a route that is not there";
  } catch (const testsupport::WsRefused& e) {
    EXPECT_GE(e.Status, 400);
  }
}

/// 80 x 40 without a size, the query's size otherwise; a resize to 120 x 30
/// takes effect, sizes of 0 or less change nothing.
TEST_F(MachineTerminal, SizesAndResize) {
  EXPECT_NE(run(*open(), "stty size").find("40 80"), std::string::npos);
  const auto ws = open("&cols=100&rows=30");
  EXPECT_NE(run(*ws, "stty size").find("30 100"), std::string::npos);
  ws->Send(R"({"type":"resize","cols":120,"rows":30})");
  EXPECT_NE(run(*ws, "stty size").find("30 120"), std::string::npos);
  ws->Send(R"({"type":"resize","cols":0,"rows":30})");
  ws->Send(R"({"type":"resize","cols":90,"rows":-1})");
  const auto text = run(*ws, "stty size");
  EXPECT_NE(text.find("30 120"), std::string::npos) << text;
}

/// "ls" and a carriage return list the home directory in text messages at
/// least 60 ms apart: n messages span (n - 1) x 60 ms, less the lateness of
/// the first one on a busy machine.
TEST_F(MachineTerminal, InputAndOutputTicks) {
  const auto sshd = testsupport::SshdFromEnv();
  std::ofstream(sshd.Home() + "/terminal-listing-mark").put('x');
  const auto ws = open();
  run(*ws, "cd ~");
  cmd(*ws, "ls\r");
  std::string text;
  std::vector<std::chrono::steady_clock::time_point> at;
  while (text.find("terminal-listing-mark") == std::string::npos) {
    auto m = ws->Next(10s);
    ASSERT_TRUE(m) << text;
    text += m->Text;
    at.push_back(m->At);
  }
  cmd(*ws, "for i in 1 2 3 4 5 6; do echo t$i; sleep 0.02; done\r");
  while (text.find("t6\r\n") == std::string::npos) {
    auto m = ws->Next(10s);
    ASSERT_TRUE(m) << text;
    text += m->Text;
    at.push_back(m->At);
  }
  ASSERT_GE(at.size(), 3u);
  // Arrival times are the send times plus the delay of a busy receiver, which
  // can bunch two messages together but cannot bring the last one closer to
  // the first than the sender spaced them.
  EXPECT_GE(at.back() - at.front(), static_cast<long>(at.size() - 1) * 60ms - testsupport::Slackened(10ms))
      << at.size() << " messages";
}

/// Unknown types and {} do nothing and log nothing; JSON that does not parse
/// is logged and ignored; a wrong-typed field is logged and the rest read.
TEST_F(MachineTerminal, MessagesThatDoNothing) {
  const auto ws = open();
  run(*ws, "true");
  const auto before = stderrText().size();
  ws->Send(R"({"type":"paste","msg":"echo no\r"})");
  ws->Send("{}");
  const auto quiet = run(*ws, "echo quiet");
  EXPECT_EQ(quiet.find("echo no"), std::string::npos);
  EXPECT_EQ(stderrText().substr(before).find("websocket"), std::string::npos) << stderrText().substr(before);

  ws->Send("{not json");
  ws->Send(R"({"type":"cmd","msg":"echo typed-$((2+3))\r","cols":"wide"})");
  EXPECT_NE(ws->ReadUntil("typed-5", 10s).find("typed-5"), std::string::npos);
  const auto logged = stderrText().substr(before);
  EXPECT_NE(logged.find("unmarshal websocket message failed："), std::string::npos) << logged;
  EXPECT_NE(logged.find("[ERROR]"), std::string::npos) << logged;
}

/// Closes 1001 and 1005 are quiet, 1000 is logged; each ends the remote shell
/// within a second.
TEST_F(MachineTerminal, BrowserCloseEndsTheShell) {
  struct Row {
    std::uint16_t code;
    bool logged;
  };
  for (const Row row : {Row{1001, false}, Row{0, false}, Row{1000, true}}) {
    SCOPED_TRACE(row.code);
    const auto ws = open();
    const auto pid = shellPid(*ws);
    const auto before = stderrText().size();
    ws->Close(row.code);
    EXPECT_TRUE(testsupport::WaitFor([&] { return !std::filesystem::exists("/proc/" + pid); }, 1s));
    EXPECT_NE(ws->WaitEnd(5s), WsEndKind::Open);
    if (row.logged) EXPECT_TRUE(console_->Server().WaitForLog("reading webSocket message failed: "));
    EXPECT_EQ(stderrText().substr(before).find("reading webSocket") != std::string::npos, row.logged)
        << stderrText().substr(before);
  }
}

/// exit 0 leaves the socket open and silent; exit 3 ends the session on the
/// server at once, the socket stays open as well.
TEST_F(MachineTerminal, ShellExit) {
  for (const int status : {0, 3}) {
    SCOPED_TRACE(status);
    const auto ws = open();
    const auto pid = shellPid(*ws);
    cmd(*ws, "exit " + std::to_string(status) + "\r");
    EXPECT_TRUE(testsupport::WaitFor([&] { return !std::filesystem::exists("/proc/" + pid); }, 1s));
    while (ws->Next(500ms)) {
    }  // the shell's last words
    EXPECT_FALSE(ws->Next(500ms).has_value());
    EXPECT_EQ(ws->WaitEnd(0ms), WsEndKind::Open);
    cmd(*ws, "echo anyone\r");
    EXPECT_FALSE(ws->Next(300ms).has_value());
    EXPECT_EQ(ws->WaitEnd(0ms), WsEndKind::Open);
  }
}

/// A machine removed under an open terminal: its connection is closed, and
/// the browser is told with one text message and the connection closed.
TEST_F(MachineTerminal, RemovedMachineEndsItsTerminal) {
  const auto sshd = testsupport::SshdFromEnv();
  const auto saved =
      console_->Call("POST", "/api/machines", *operator_, testsupport::MachineBody(sshd, "term-removed", sshd.Password));
  ASSERT_EQ(saved.Code(), 200) << saved.Body;
  const auto id = console_->Scalar("SELECT MAX(id) FROM `{db}`.t_machine");
  WsClient ws(console_->Server().Port(), path(id) + "?token=" + *operator_);
  EXPECT_FALSE(shellPid(ws).empty());
  ASSERT_EQ(console_->Call("DELETE", "/api/machines/" + id, *operator_).Code(), 200);
  std::string last;
  while (const auto m = ws.Read(5s)) last = *m;
  EXPECT_EQ(last, "连接已断开");
  EXPECT_EQ(ws.WaitEnd(5s), WsEndKind::TcpClosed);
}

/// A machine saved (not, once, twice) after its terminals opened, then removed:
/// every terminal on it ends, and its connection cache entry is removed with
/// one log line.
TEST_F(MachineTerminal, RemovedAfterSavesEndsEveryTerminal) {
  const auto sshd = testsupport::SshdFromEnv();
  for (const int saves : {0, 1, 2}) {
    SCOPED_TRACE(saves);
    const auto saved = console_->Call("POST", "/api/machines", *operator_,
                                      testsupport::MachineBody(sshd, "term-saved", sshd.Password));
    ASSERT_EQ(saved.Code(), 200) << saved.Body;
    const auto id = console_->Scalar("SELECT MAX(id) FROM `{db}`.t_machine");
    const auto before = stderrText().size();
    // One terminal before each save, one after the last.
    std::vector<std::unique_ptr<WsClient>> terminals;
    std::vector<std::string> pids;
    for (int i = 0; i <= saves; ++i) {
      terminals.push_back(std::make_unique<WsClient>(console_->Server().Port(), path(id) + "?token=" + *operator_));
      pids.push_back(shellPid(*terminals.back()));
      if (i == saves) break;
      const auto again = console_->Call("POST", "/api/machines", *operator_,
                                        testsupport::MachineBody(sshd, "term-saved", sshd.Password, std::stoull(id)));
      ASSERT_EQ(again.Code(), 200) << again.Body;
    }
    ASSERT_EQ(console_->Call("DELETE", "/api/machines/" + id, *operator_).Code(), 200);
    for (std::size_t i = 0; i < terminals.size(); ++i) {
      SCOPED_TRACE(i);
      std::string last;
      while (const auto m = terminals[i]->Read(5s)) last = *m;
      EXPECT_EQ(last, "连接已断开");
      EXPECT_EQ(terminals[i]->WaitEnd(5s), WsEndKind::TcpClosed);
      EXPECT_TRUE(testsupport::WaitFor([&] { return !std::filesystem::exists("/proc/" + pids[i]); }, 5s));
    }
    std::this_thread::sleep_for(300ms);
    const auto logged = stderrText().substr(before);
    const std::string line = "删除机器连接缓存 id: " + id + "\n";
    std::size_t count = 0;
    for (auto at = logged.find(line); at != std::string::npos; at = logged.find(line, at + 1)) ++count;
    EXPECT_EQ(count, static_cast<std::size_t>(saves) + 1) << logged;  // each Cli once: one per save, the last
  }
}

/// Ten terminals and five status reads on one machine at once all work.
TEST_F(MachineTerminal, ManyAtOnce) {
  std::vector<std::unique_ptr<WsClient>> terminals;
  for (int i = 0; i < 10; ++i) terminals.push_back(open());
  std::vector<std::future<testsupport::JsonAnswer>> tops;
  for (int i = 0; i < 5; ++i) {
    tops.push_back(std::async(std::launch::async, [&] {
      return console_->Call("GET", "/api/machines/" + std::to_string(machineId_) + "/top", *operator_);
    }));
  }
  for (std::size_t i = 0; i < terminals.size(); ++i) {
    cmd(*terminals[i], "echo term-" + std::to_string(i) + "-$((i=40+2))\r");
  }
  for (std::size_t i = 0; i < terminals.size(); ++i) {
    const std::string want = "term-" + std::to_string(i) + "-42";
    EXPECT_NE(terminals[i]->ReadUntil(want, 10s).find(want), std::string::npos);
  }
  for (auto& top : tops) EXPECT_EQ(top.get().Code(), 200);
}

/// At the machine's session limit a terminal is refused at once with
/// "连接失败"; the open ones go on.
TEST_F(MachineTerminal, SessionLimit) {
  std::vector<std::unique_ptr<WsClient>> terminals;
  std::optional<testsupport::WsMessage> refusal;
  for (int i = 0; i < 80 && !refusal; ++i) {
    auto ws = open();
    auto first = ws->Next(10s);  // the prompt, or the refusal
    ASSERT_TRUE(first) << i;
    if (first->Text == "连接失败") {
      refusal = first;
      EXPECT_EQ(ws->WaitEnd(5s), WsEndKind::TcpClosed);
    } else {
      terminals.push_back(std::move(ws));
    }
  }
  ASSERT_TRUE(refusal) << "no session limit reached with " << terminals.size() << " terminals";
  EXPECT_NE(run(*terminals.back(), "echo alive").find("alive"), std::string::npos);
  // A terminal that ends frees its session for the next.
  const auto pid = shellPid(*terminals.front());
  terminals.front()->Close(1001);
  ASSERT_TRUE(testsupport::WaitFor([&] { return !std::filesystem::exists("/proc/" + pid); }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(run(*open(), "echo next").find("next"), std::string::npos);
}

// How much the server may grow while the output is held: well under the
// 200 MB printed. A normal build grows by a few MiB; the AddressSanitizer
// build's allocator keeps freed blocks in quarantine and shows ten times that.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kHeldGrowthKiB = 160u * 1024;
#else
constexpr std::size_t kHeldGrowthKiB = 48u * 1024;
#endif

std::size_t rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

/// A browser that stops reading while the shell prints 200 MB keeps the
/// server's memory bounded; when it reads again every line arrives in order.
TEST_F(MachineTerminal, BackPressure) {
  constexpr long long kLines = 22'000'000;  // about 200 MB
  const auto pid = console_->Server().Process().Pid();
  const auto ws = open();
  run(*ws, "stty raw -echo");
  const auto before = rssKiB(pid);
  ws->Pause(true);
  cmd(*ws, "seq 1 " + std::to_string(kLines) + "; echo done-$((1+1))\r");
  std::size_t peak = 0;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, rssKiB(pid));
  }
  EXPECT_LT(peak - before, kHeldGrowthKiB) << "RSS grew from " << before << " KiB to " << peak << " KiB";
  ws->Pause(false);
  testsupport::SeqLines lines(kLines, "done-2");
  while (!lines.Ended()) {
    auto m = ws->Next(30s);
    if (!m) break;
    lines.Feed(m->Text);
  }
  EXPECT_TRUE(lines.Complete()) << lines.Problem();
  std::ostringstream figures;
  figures << "rss before " << before << " KiB, peak while held " << peak << " KiB";
  RecordProperty("rss", figures.str());
  std::cout << figures.str() << "\n";
}

/// A flood of input over the real socket to a shell that does not read it
/// for a while: reading the browser is held and resumed as the shell takes
/// the input, and every byte reaches the shell in the end, the terminal going
/// on. (How much the server takes is pinned by the relay's own test; here
/// the bytes the server took while the shell slept and its RSS are figures.)
TEST_F(MachineTerminal, InputFloodIsHeldNotBuffered) {
  constexpr std::size_t kChunk = 1u << 20;
  constexpr std::size_t kChunks = 64;
  const auto sshd = testsupport::SshdFromEnv();
  const std::string countFile = sshd.Home() + "/flood-count";
  std::filesystem::remove(countFile);
  const auto pid = console_->Server().Process().Pid();
  const auto ws = open();
  run(*ws, "stty raw -echo");
  cmd(*ws, "sleep 8; head -c " + std::to_string(kChunk * kChunks) +
               " | { n=0; while c=$(head -c 1048576 | wc -c); [ $c -gt 0 ]; do n=$((n+c)); done; "
               "echo $n > ~/flood-count.tmp; mv ~/flood-count.tmp ~/flood-count; }\r");
  std::this_thread::sleep_for(500ms);  // the command line is read before the flood
  const auto before = rssKiB(pid);
  const std::string chunk =
      boost::json::serialize(boost::json::object{{"type", "cmd"}, {"msg", std::string(kChunk, 'x')}});
  for (std::size_t i = 0; i < kChunks; ++i) ws->Send(chunk);
  std::size_t peak = before;
  for (int i = 0; i < 50; ++i) {  // 5 s of the shell's sleep
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, rssKiB(pid));
  }
  const std::size_t taken = chunk.size() * kChunks - ws->Unsent();
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!std::filesystem::exists(countFile) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, rssKiB(pid));
  }
  ASSERT_TRUE(std::filesystem::exists(countFile)) << "the shell did not get all the input";
  std::ifstream in(countFile);
  std::string count;
  in >> count;
  EXPECT_EQ(count, std::to_string(kChunk * kChunks));
  // The terminal goes on.
  cmd(*ws, "stty sane\r");
  EXPECT_NE(run(*ws, "echo after-$((20+1))").find("after-21"), std::string::npos);
  std::ostringstream figures;
  figures << "input flood of " << kChunks << " MiB: taken while the shell slept " << taken << " bytes, rss before "
          << before << " KiB, peak " << peak << " KiB";
  RecordProperty("rss", figures.str());
  std::cout << figures.str() << "\n";
}

/// Output that is not UTF-8 keeps the terminal open and arrives byte for
/// byte in binary messages; UTF-8 output still comes in text messages only.
TEST_F(MachineTerminal, OutputInAnyEncodingArrivesExactly) {
  std::mt19937 random(20261221);
  std::string noise(200, '\0');
  for (auto& c : noise) c = static_cast<char>(random() & 0xFF);
  struct Row {
    const char* name;
    std::string bytes;
    bool binary;
  };
  const Row rows[] = {
      {"200 random bytes", noise, true},
      {"latin-1 file", "caf\xe9 na\xefve \xa9 2026\n", true},
      {"gbk file", "\xd6\xd0\xce\xc4\xb2\xe2\xca\xd4\n", true},
      {"utf-8 file", "\xe4\xb8\xad\xe6\x96\x87 \xc3\xbc \xf0\x9f\x98\x80 ok\n", false},
  };
  const auto sshd = testsupport::SshdFromEnv();
  const auto ws = open();
  run(*ws, "stty raw -echo");  // the bytes as the file holds them, no newline translation
  const std::string begin = "\x01\x02" "BEGIN", end = "\x01\x02" "END";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(sshd.Home() + "/encoded-output", std::ios::binary) << row.bytes;
    cmd(*ws, "printf '\\001\\002BEGIN'; cat ~/encoded-output; printf '\\001\\002END'\r");
    std::string got;
    bool anyBinary = false, anyTextAfterBegin = false;
    while (got.find(end) == std::string::npos) {
      const auto m = ws->Next(10s);
      ASSERT_TRUE(m) << "the terminal ended or went silent after " << ::testing::PrintToString(got);
      const bool begun = got.find(begin) != std::string::npos || (got + m->Text).find(begin) != std::string::npos;
      if (begun) (m->Binary ? anyBinary : anyTextAfterBegin) = true;
      got += m->Text;
    }
    const auto from = got.find(begin);
    ASSERT_NE(from, std::string::npos);
    EXPECT_EQ(got.substr(from + begin.size(), got.find(end) - from - begin.size()), row.bytes);
    EXPECT_EQ(anyBinary, row.binary);
    if (!row.binary) EXPECT_TRUE(anyTextAfterBegin);
    EXPECT_NE(run(*ws, "echo alive-$((40+2))").find("alive-42"), std::string::npos);
  }
}

/// A browser that sends close 1001 or one without a status and drops the
/// connection at once, with a reset or a FIN (a closing tab), ends the shell
/// and logs nothing.
TEST_F(MachineTerminal, CloseThenDropIsQuiet) {
  struct Row {
    const char* name;
    std::uint16_t code;
    bool reset;
  };
  const Row rows[] = {
      {"1001 then reset", 1001, true},
      {"no status then reset", 0, true},
      {"1001 then FIN", 1001, false},
      {"no status then FIN", 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto ws = open();
    const auto pid = shellPid(*ws);
    const auto before = stderrText().size();
    ws->CloseAndDrop(row.code, row.reset);
    EXPECT_TRUE(testsupport::WaitFor([&] { return !std::filesystem::exists("/proc/" + pid); }, 5s));
    std::this_thread::sleep_for(200ms);  // a log line would come with the end
    EXPECT_EQ(stderrText().substr(before).find("[ERROR]"), std::string::npos) << stderrText().substr(before);
  }
}

}  // namespace
