// Recorded web terminals against the private sshd and MariaDB: the asciicast
// v2 file of a session and what the browser received, the index row and its
// end reasons, the size cap, recorded input, retention, the list, playback,
// live watching, ending a session from outside and the refusals.
#include "tests/support/freezable_disk.hpp"
#include "tests/support/machine_console.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/sshd_env.hpp"
#include "tests/support/sys_console.hpp"
#include "tests/support/wait_for.hpp"
#include "tests/support/ws_client.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <zlib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;
using testsupport::SysConsole;
using testsupport::WaitFor;
using testsupport::WsClient;

namespace {

struct Cast {
  boost::json::object Header;
  std::vector<boost::json::array> Events;
  std::string Output;  // the "o" data joined
};

/// The text of a gzip file (as far as it is complete).
std::string Inflate(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return {};
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

/// Parses cast text; a line that is not JSON fails the test.
Cast ParseCast(const std::string& text) {
  Cast c;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    EXPECT_NE(nl, std::string::npos) << "the last line has no line break";
    const auto line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    EXPECT_FALSE(ec) << line;
    if (ec) continue;
    if (first) {
      c.Header = v.as_object();
      first = false;
      continue;
    }
    auto& e = v.as_array();
    if (e.at(1) == "o") c.Output += std::string(e.at(2).as_string());
    c.Events.push_back(std::move(e));
  }
  return c;
}

/// Whether the events' times never go back (each step that does fails the
/// test) and a resize to size ("COLSxROWS") is among them.
bool RisingWithResize(const Cast& c, const std::string& size) {
  double last = 0;
  bool resized = false;
  for (const auto& e : c.Events) {
    const double t = e.at(0).to_number<double>();
    EXPECT_GE(t, last);
    last = t;
    resized = resized || (e.at(1) == "r" && e.at(2).is_string() && e.at(2).as_string() == size);
  }
  return resized;
}

testsupport::ConsoleOptions Opts(std::string serverYaml) {
  testsupport::ConsoleOptions o;
  o.TestRoutes = false;
  o.ExtraServerYaml = std::move(serverYaml);
  return o;
}

/// A console with one registered machine, an operator holding the terminal
/// and every recording code, and a viewer holding none of them.
class Rig {
 public:
  explicit Rig(const std::string& name, const std::string& yaml = "") : c_(name, Opts(yaml)) {
    token_ = c_.Operator({"machine:terminal", "machine:del", "terminal:session:list", "terminal:session:play",
                          "terminal:session:watch", "terminal:session:kill"});
    const auto sshd = testsupport::SshdFromEnv();
    const auto saved = c_.Call("POST", "/api/machines", token_, testsupport::MachineBody(sshd, "rec-box", sshd.Password));
    EXPECT_EQ(saved.Code(), 200) << saved.Body;
    machineId_ = std::stoull(c_.Scalar("SELECT MAX(id) FROM `{db}`.t_machine"));
  }

  SysConsole& C() { return c_; }
  const std::string& Token() const { return token_; }
  std::string Dir() { return c_.Server().Dir().Path() + "/recordings"; }

  std::unique_ptr<WsClient> Open(const std::string& query = "") {
    return std::make_unique<WsClient>(c_.Server().Port(), "/api/machines/" + std::to_string(machineId_) +
                                                              "/terminal?token=" + token_ + query);
  }
  static void Cmd(WsClient& ws, const std::string& text) {
    ws.Send(boost::json::serialize(boost::json::object{{"type", "cmd"}, {"msg", text}}));
  }
  /// Runs a line and returns every message that came up to its end mark.
  static std::string Run(WsClient& ws, const std::string& line) {
    static int n = 0;
    const std::string mark = "end-" + std::to_string(++n) + "\r\n";
    Cmd(ws, line + "; echo " + mark.substr(0, 4) + "'" + mark.substr(4, mark.size() - 6) + "'\r");
    std::string text;
    while (text.find(mark) == std::string::npos) {
      const auto m = ws.Next(10s);
      if (!m) break;
      text += m->Text;
    }
    EXPECT_NE(text.find(mark), std::string::npos) << line << ": " << text;
    return text;
  }
  /// The id of the newest session row.
  std::string LastSession() { return c_.Scalar("SELECT MAX(id) FROM {db}.t_terminal_session"); }
  std::string Col(const std::string& id, const std::string& column) {
    return c_.Scalar("SELECT " + column + " FROM {db}.t_terminal_session WHERE id = " + id);
  }
  /// Waits until the row is closed; its reason.
  std::string EndReason(const std::string& id) {
    EXPECT_TRUE(WaitFor([&] { return !Col(id, "end_time").empty(); }, 20s)) << "session " << id << " not closed";
    return Col(id, "end_reason");
  }
  std::string File(const std::string& id) { return Dir() + "/" + Col(id, "file_name"); }
  std::uint64_t MachineId() const { return machineId_; }

 private:
  SysConsole c_;
  std::string token_;
  std::uint64_t machineId_ = 0;
};

/// Everything the client gets until the connection ends.
std::string Drain(WsClient& ws, std::string got) {
  while (auto m = ws.Next(5s)) got += m->Text;
  return got;
}

class Recording : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = new Rig("term_rec"); }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  static Rig* rig_;
};
Rig* Recording::rig_ = nullptr;

/// The file is asciicast v2: a header naming size, time, machine and
/// account; events in time order whose output is exactly what the browser
/// received; the resize; no input by default. The row closes as "closed".
TEST_F(Recording, CastMatchesWhatTheBrowserReceived) {
  auto& r = *rig_;
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto ws = r.Open("&cols=100&rows=30");
  std::string got = Rig::Run(*ws, "echo hello-'rec' 中文");
  ws->Send(R"({"type":"resize","cols":120,"rows":40})");
  got += Rig::Run(*ws, "stty size");
  const auto id = r.LastSession();
  EXPECT_EQ(r.Col(id, "end_time"), "");  // open
  ws->Close(1000);
  got = Drain(*ws, got);
  EXPECT_EQ(r.EndReason(id), "closed");

  const auto path = r.File(id);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto text = Inflate(path);
  EXPECT_EQ(r.Col(id, "bytes"), std::to_string(text.size()));
  const auto cast = ParseCast(text);
  EXPECT_EQ(cast.Header.at("version"), 2);
  EXPECT_EQ(cast.Header.at("width"), 100);
  EXPECT_EQ(cast.Header.at("height"), 30);
  EXPECT_GE(cast.Header.at("timestamp").as_int64(), before);
  EXPECT_EQ(cast.Header.at("title"), "operator@rec-box");
  EXPECT_EQ(cast.Header.at("env").at("KORVANE_MACHINE"), "rec-box");
  EXPECT_EQ(cast.Header.at("env").at("KORVANE_ACCOUNT"), "operator");
  EXPECT_TRUE(RisingWithResize(cast, "120x40"));
  for (const auto& e : cast.Events) EXPECT_NE(e.at(1), "i");
  EXPECT_EQ(cast.Output, got);
  EXPECT_NE(cast.Output.find("hello-rec 中文"), std::string::npos);
  EXPECT_NE(cast.Output.find("40 120"), std::string::npos);
  EXPECT_EQ(r.Col(id, "CONCAT_WS('|', machine_id, machine_name, account_name, client_addr, cols, `rows`)"),
            std::to_string(r.MachineId()) + "|rec-box|operator|127.0.0.1|100|30");
}

/// How a terminal ended is the row's reason.
TEST_F(Recording, EndReasons) {
  auto& r = *rig_;
  {
    auto ws = r.Open();
    Rig::Run(*ws, "true");
    const auto id = r.LastSession();
    Rig::Cmd(*ws, "exit\r");
    // Input after the shell ended cannot be written: then it has ended.
    EXPECT_TRUE(WaitFor([&] {
      Rig::Cmd(*ws, "x");
      return r.C().Server().Process().Stderr().find("ws cmd bytes write to ssh.stdin pipe failed") != std::string::npos;
    }, 20s));
    ws->Close(1000);
    EXPECT_EQ(r.EndReason(id), "exit");
  }
  {
    auto ws = r.Open();
    Rig::Run(*ws, "true");
    const auto id = r.LastSession();
    const auto res = r.C().Call("DELETE", "/api/terminal/sessions/" + id, r.Token());
    EXPECT_EQ(res.Code(), 200) << res.Body;
    EXPECT_NE(Drain(*ws, "").find("会话已被 operator 结束"), std::string::npos);
    EXPECT_TRUE(ws->Ended());
    EXPECT_EQ(r.EndReason(id), "killed");
    EXPECT_EQ(r.C().Call("DELETE", "/api/terminal/sessions/" + id, r.Token()).Msg(), "该会话已结束");
  }
}

/// Open rows of another instance are not watched or ended here: the answer
/// names the instance. Accounts without the codes are refused.
TEST_F(Recording, OtherInstanceAndRefusals) {
  auto& r = *rig_;
  r.C().Sql("INSERT INTO t_terminal_session (machine_id, start_time, instance, file_name) VALUES (1, NOW(6), "
            "'other-host', '')");
  const auto id = r.LastSession();
  EXPECT_EQ(r.C().Call("DELETE", "/api/terminal/sessions/" + id, r.Token()).Msg(),
            "该会话由实例 other-host 持有, 请在该实例上操作");
  WsClient watch(r.C().Server().Port(), "/api/terminal/sessions/" + id + "/watch?token=" + r.Token());
  EXPECT_EQ(watch.Read(), "该会话由实例 other-host 持有, 请在该实例上操作");
  EXPECT_EQ(r.C().Call("GET", "/api/terminal/sessions/" + id + "/cast", r.Token()).Msg(), "该会话没有录像");
  EXPECT_EQ(r.C().Call("GET", "/api/terminal/sessions/999999/cast", r.Token()).Msg(), "会话记录不存在");

  const auto viewer = r.C().Token(77, "viewer");
  for (const auto& [method, target] : {std::pair{"GET", "/api/terminal/sessions"},
                                       std::pair{"GET", "/api/terminal/sessions/1/cast"},
                                       std::pair{"DELETE", "/api/terminal/sessions/1"}}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(r.C().Call(method, target, viewer).Code(), 501);
  }
  WsClient refused(r.C().Server().Port(), "/api/terminal/sessions/" + id + "/watch?token=" + viewer);
  EXPECT_EQ(refused.Read(), "没有权限");
}

/// The list filters by machine, account, time and open ones; playback gives
/// the cast, gzip passed through to a client that accepts it.
TEST_F(Recording, ListAndPlay) {
  auto& r = *rig_;
  auto ws = r.Open();
  Rig::Run(*ws, "echo listed");
  const auto id = r.LastSession();
  const auto list = [&](const std::string& q) {
    const auto res = r.C().Call("GET", "/api/terminal/sessions?" + q, r.Token());
    EXPECT_EQ(res.Code(), 200) << res.Body;
    std::vector<std::string> ids;
    for (const auto& s : res.Data().at("list").as_array()) ids.push_back(std::to_string(s.at("id").as_int64()));
    return ids;
  };
  EXPECT_EQ(list("open=1&pageSize=500").front(), id);
  EXPECT_EQ(list("machineId=" + std::to_string(r.MachineId())).front(), id);
  EXPECT_TRUE(list("account=nobody").empty());
  EXPECT_TRUE(list("startTime=2100-01-01T00:00:00Z").empty());
  EXPECT_EQ(list("endTime=2100-01-01T00:00:00Z&account=operator").front(), id);
  EXPECT_EQ(r.C().Call("GET", "/api/terminal/sessions?startTime=soon", r.Token()).Msg(), "startTime格式错误");

  // An open session plays as far as it is written, inflated.
  EXPECT_TRUE(WaitFor([&] {
    const auto res = r.C().Server().Call("GET", "/api/terminal/sessions/" + id + "/cast", "",
                                         {{"Authorization", r.Token()}, {"Accept-Encoding", "gzip"}});
    return res.Header.count("content-encoding") == 0 && res.Body.find("listed") != std::string::npos;
  }, 10s));
  ws->Close(1000);
  Drain(*ws, "");
  r.EndReason(id);
  const auto plain = r.C().Server().Call("GET", "/api/terminal/sessions/" + id + "/cast?download=1", "",
                                         {{"Authorization", r.Token()}});
  EXPECT_EQ(plain.Status, 200);
  EXPECT_EQ(plain.Header.at("content-type"), "application/x-asciicast");
  EXPECT_EQ(plain.Header.count("content-encoding"), 0u);
  EXPECT_NE(plain.Header.at("content-disposition").find(id + ".cast"), std::string::npos);
  EXPECT_EQ(plain.Body, Inflate(r.File(id)));
  const auto gz = r.C().Server().Call("GET", "/api/terminal/sessions/" + id + "/cast", "",
                                      {{"Authorization", r.Token()}, {"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(gz.Header.at("content-encoding"), "gzip");
  std::ifstream in(r.File(id), std::ios::binary);
  EXPECT_EQ(gz.Body, std::string(std::istreambuf_iterator<char>(in), {}));
}

/// Watchers get the recent output, then the live output; what they send
/// never reaches the shell; the operator's terminal goes on as before; when
/// the session ends they are told so.
TEST_F(Recording, WatchersSeeLiveOutputAndCannotType) {
  auto& r = *rig_;
  auto ws = r.Open();
  Rig::Run(*ws, "echo before-'watch'");
  const auto id = r.LastSession();
  const auto target = "/api/terminal/sessions/" + id + "/watch?token=" + r.Token();
  WsClient w1(r.C().Server().Port(), target);
  WsClient w2(r.C().Server().Port(), target);
  EXPECT_NE(w1.ReadUntil("before-watch", 10s).find("before-watch"), std::string::npos);
  EXPECT_NE(w2.ReadUntil("before-watch", 10s).find("before-watch"), std::string::npos);
  w1.Send(R"({"type":"cmd","msg":"touch /tmp/kv-watcher-typed-$$; echo intruder-'typed'\r"})");
  w1.Send("echo raw\r");
  const auto out = Rig::Run(*ws, "echo live-'one'");
  EXPECT_NE(out.find("live-one"), std::string::npos);
  EXPECT_EQ(out.find("intruder-typed"), std::string::npos);
  EXPECT_NE(w1.ReadUntil("live-one", 10s).find("live-one"), std::string::npos);
  EXPECT_NE(w2.ReadUntil("live-one", 10s).find("live-one"), std::string::npos);
  ws->Close(1000);
  EXPECT_NE(w1.ReadUntil("会话已结束", 10s).find("会话已结束"), std::string::npos);
  EXPECT_EQ(w1.WaitEnd(10s), testsupport::WsEndKind::TcpClosed);
  EXPECT_EQ(r.EndReason(id), "closed");
  EXPECT_EQ(Inflate(r.File(id)).find("intruder-typed"), std::string::npos);
  // Watching is in the operation log.
  EXPECT_TRUE(WaitFor([&] {
    return r.C().Scalar("SELECT COUNT(*) FROM {db}.t_op_log WHERE description = '观看终端会话' AND account_name = "
                        "'operator' AND result_code = 200 AND params = '" + id + "'") == "2";
  }, 20s));
}

/// Removing the machine ends its terminal as "machine removed".
TEST_F(Recording, MachineRemoved) {
  Rig r("term_rec_rm");
  auto ws = r.Open();
  Rig::Run(*ws, "true");
  const auto id = r.LastSession();
  EXPECT_EQ(r.C().Call("DELETE", "/api/machines/" + std::to_string(r.MachineId()), r.Token()).Code(), 200);
  EXPECT_EQ(r.EndReason(id), "machine removed");
}

/// Past recording-max-bytes the recording stops with a marker, the terminal
/// goes on; with recording-input the typed input is recorded.
TEST(RecordingLimits, SizeCapAndInput) {
  Rig r("term_rec_cap", "  recording-max-bytes: 20000\n  recording-input: true\n");
  auto ws = r.Open();
  Rig::Run(*ws, "echo typed-'input'");
  Rig::Run(*ws, "seq 1 30000 | tail -c 60000");
  EXPECT_NE(Rig::Run(*ws, "echo after-'cap'").find("after-cap"), std::string::npos);
  const auto id = r.LastSession();
  ws->Close(1000);
  Drain(*ws, "");
  EXPECT_EQ(r.EndReason(id), "closed");
  const auto text = Inflate(r.File(id));
  const auto cast = ParseCast(text);
  ASSERT_FALSE(cast.Events.empty());
  EXPECT_EQ(cast.Events.back().at(1), "m");
  EXPECT_EQ(cast.Events.back().at(2), "recording stopped: size limit");
  EXPECT_LE(text.size(), 20000u + 100u);
  EXPECT_EQ(cast.Output.find("after-cap"), std::string::npos);
  bool typed = false;
  for (const auto& e : cast.Events)
    typed = typed || (e.at(1) == "i" && std::string(e.at(2).as_string()).find("typed-'input'") != std::string::npos);
  EXPECT_TRUE(typed);
  EXPECT_TRUE(r.C().Server().WaitForLog("已停止 (size limit), 终端继续运行"));
}

/// A disk that stalls under the recordings: the recording's queue passes its
/// bound and the recording stops with a marker and a log line, while the
/// terminal goes on at full speed; once the disk thaws the file is complete.
TEST(RecordingLimits, StalledDiskStopsTheRecordingNotTheTerminal) {
  testsupport::FreezableDisk disk;
  Rig r("term_rec_stall", "  recording-dir: " + disk.Path() + "\n");
  auto ws = r.Open();
  Rig::Run(*ws, "echo before-'freeze'");
  const auto id = r.LastSession();
  const auto file = disk.Path() + "/" + r.Col(id, "file_name");
  ASSERT_TRUE(WaitFor([&] { return Inflate(file).find("before-freeze") != std::string::npos; }, 20s));
  disk.Freeze();
  // More output than the queue holds (12 MB of one line each 100 bytes).
  const auto flood = Rig::Run(*ws, "head -c 12000000 /dev/zero | tr '\\0' x | fold -w 100");
  EXPECT_NE(flood.find(std::string(100, 'x')), std::string::npos);
  EXPECT_TRUE(r.C().Server().WaitForLog("已停止 (disk too slow), 终端继续运行"));
  EXPECT_NE(Rig::Run(*ws, "echo after-'stall'").find("after-stall"), std::string::npos);
  disk.Thaw();
  ws->Close(1000);
  Drain(*ws, "");
  EXPECT_EQ(r.EndReason(id), "closed");
  const auto cast = ParseCast(Inflate(file));
  ASSERT_FALSE(cast.Events.empty());
  EXPECT_EQ(cast.Events.back().at(1), "m");
  EXPECT_EQ(cast.Events.back().at(2), "recording stopped: disk too slow");
  EXPECT_NE(cast.Output.find("before-freeze"), std::string::npos);
  EXPECT_EQ(cast.Output.find("after-stall"), std::string::npos);
}

/// The sessions of a process that died are "lost" at the next start, and
/// what was written before plays; expired recordings go, file and row.
TEST(RecordingRestart, LostAfterCrashAndRetention) {
  Rig r("term_rec_lost", "  recording-retention-days: 30\n");
  auto ws = r.Open();
  Rig::Run(*ws, "echo before-'crash'");
  const auto id = r.LastSession();
  // The file has the output before the crash (each batch is flushed).
  EXPECT_TRUE(WaitFor([&] { return Inflate(r.File(id)).find("before-crash") != std::string::npos; }, 10s));
  r.C().Sql("INSERT INTO t_terminal_session (start_time, end_time, end_reason, file_name) VALUES "
            "(NOW(6) - INTERVAL 40 DAY, NOW(6) - INTERVAL 40 DAY, 'closed', 'old.cast.gz'), "
            "(NOW(6) - INTERVAL 20 DAY, NOW(6) - INTERVAL 20 DAY, 'closed', 'young.cast.gz')");
  std::ofstream(r.Dir() + "/old.cast.gz") << "x";
  std::ofstream(r.Dir() + "/young.cast.gz") << "x";
  ::kill(r.C().Server().Process().Pid(), SIGKILL);
  r.C().Server().Process().Wait(10s);
  ws.reset();

  testsupport::ServerProcess second(testsupport::ConsoleBinary(), {"-e", "config.yml"}, r.C().Server().Dir().Path());
  ASSERT_TRUE(second.WaitForListening(60s));
  EXPECT_EQ(r.EndReason(id), "lost");
  EXPECT_TRUE(second.WaitForStderr("已记为 lost", 10s));
  EXPECT_NE(ParseCast(Inflate(r.File(id))).Output.find("before-crash"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(r.Dir() + "/old.cast.gz"); }, 20s));
  EXPECT_TRUE(std::filesystem::exists(r.Dir() + "/young.cast.gz"));
  EXPECT_EQ(r.C().Scalar("SELECT COUNT(*) FROM {db}.t_terminal_session WHERE file_name = 'old.cast.gz'"), "0");
  EXPECT_EQ(r.C().Scalar("SELECT COUNT(*) FROM {db}.t_terminal_session WHERE file_name = 'young.cast.gz'"), "1");
}

/// Where a piece of output is in the recording (npos: not there).
std::size_t At(const Cast& c, const std::string& piece) { return c.Output.find(piece); }

/// A terminal that its browser names goes on with the same recording over a
/// page reload: one row, one file holding the output from before, during
/// (printed while no socket was attached) and after the detach, the new
/// socket's size; a watcher sees it all live, and ending the session from the
/// list ends the reattached terminal with the message and a close 1000.
TEST(RecordingReattach, AReloadKeepsOneRecording) {
  Rig r("term_rec_reatt", "  terminal-reattach-grace: 600\n");
  auto first = r.Open("&session=rec-reload&cols=100&rows=30");
  Rig::Run(*first, "echo before-'detach'");
  const auto id = r.LastSession();
  WsClient watch(r.C().Server().Port(), "/api/terminal/sessions/" + id + "/watch?token=" + r.Token());
  EXPECT_NE(watch.ReadUntil("before-detach", 10s).find("before-detach"), std::string::npos);

  Rig::Cmd(*first, "sleep 1; echo during-'detach'\r");
  first->CloseAndDrop(1001, true);  // what a page reload does
  // Printed with no socket attached, it is recorded and watched all the same.
  EXPECT_TRUE(WaitFor([&] { return Inflate(r.File(id)).find("during-detach") != std::string::npos; }, 20s));
  EXPECT_NE(watch.ReadUntil("during-detach", 10s).find("during-detach"), std::string::npos);

  auto second = r.Open("&session=rec-reload&cols=90&rows=25");
  EXPECT_NE(second->ReadUntil("during-detach", 10s).find("during-detach"), std::string::npos);
  EXPECT_NE(Rig::Run(*second, "echo after-'attach'; stty size").find("25 90"), std::string::npos);
  EXPECT_NE(watch.ReadUntil("after-attach", 10s).find("after-attach"), std::string::npos);
  EXPECT_EQ(r.C().Scalar("SELECT COUNT(*) FROM {db}.t_terminal_session"), "1");
  EXPECT_EQ(r.Col(id, "end_time"), "");

  const auto res = r.C().Call("DELETE", "/api/terminal/sessions/" + id, r.Token());
  EXPECT_EQ(res.Code(), 200) << res.Body;
  EXPECT_NE(Drain(*second, "").find("会话已被 operator 结束"), std::string::npos);
  // Closed as a shell that ended, so that the browser opens no new one under the id.
  EXPECT_EQ(second->WaitEnd(10s), testsupport::WsEndKind::CloseFrame);
  EXPECT_EQ(second->CloseCode(), 1000);
  EXPECT_EQ(second->CloseReason(), "shell ended");
  EXPECT_NE(watch.ReadUntil("会话已结束", 10s).find("会话已结束"), std::string::npos);
  EXPECT_EQ(r.EndReason(id), "killed");
  EXPECT_EQ(r.C().Scalar("SELECT COUNT(*) FROM {db}.t_terminal_session"), "1");

  const auto text = Inflate(r.File(id));
  EXPECT_EQ(r.Col(id, "bytes"), std::to_string(text.size()));
  const auto cast = ParseCast(text);
  EXPECT_EQ(cast.Header.at("width"), 100);
  EXPECT_EQ(cast.Header.at("height"), 30);
  ASSERT_NE(At(cast, "before-detach"), std::string::npos);
  ASSERT_NE(At(cast, "during-detach"), std::string::npos);
  ASSERT_NE(At(cast, "after-attach"), std::string::npos);
  EXPECT_LT(At(cast, "before-detach"), At(cast, "during-detach"));
  EXPECT_LT(At(cast, "during-detach"), At(cast, "after-attach"));
  EXPECT_TRUE(RisingWithResize(cast, "90x25"));
}

/// A detached terminal's recording ends with the shell: as "detached" when
/// its grace runs out, as "killed" when it is ended from the list meanwhile.
TEST(RecordingReattach, EndsOfADetachedTerminal) {
  Rig r("term_rec_detach", "  terminal-reattach-grace: 4\n");
  struct Row {
    const char* name;
    bool kill;
    const char* reason;
  } rows[] = {{"grace runs out", false, "detached"}, {"ended while detached", true, "killed"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto ws = r.Open(std::string("&session=rec-") + (row.kill ? "kill" : "grace"));
    const auto pid = testsupport::ShellPid(*ws);
    const auto id = r.LastSession();
    ws->Drop();
    // Let the console notice the lost socket (it then keeps the shell).
    std::this_thread::sleep_for(500ms);
    if (row.kill) {
      const auto res = r.C().Call("DELETE", "/api/terminal/sessions/" + id, r.Token());
      EXPECT_EQ(res.Code(), 200) << res.Body;
    }
    EXPECT_EQ(r.EndReason(id), row.reason);
    EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists("/proc/" + pid); }, 20s)) << "shell " << pid;
    EXPECT_NE(ParseCast(Inflate(r.File(id))).Output.find(pid), std::string::npos);
  }
}

/// With recording off, terminals leave no row and no file.
TEST(RecordingOff, NothingIsRecorded) {
  Rig r("term_rec_off", "  recording: false\n");
  auto ws = r.Open();
  Rig::Run(*ws, "echo unrecorded");
  EXPECT_EQ(r.LastSession(), "");
  EXPECT_FALSE(std::filesystem::exists(r.Dir()) && !std::filesystem::is_empty(r.Dir()));
}

}  // namespace
