// GET /metrics: off unless server.metrics is true; when on, a text that a
// strict reader of the Prometheus text format accepts, whose counters move
// with the requests answered and the sign-ins refused, and whose gauges
// follow the WebSockets, terminals and SSH connections open.
#include "tests/support/sys_console.hpp"

#include "tests/support/files_console.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/machine_console.hpp"
#include "tests/support/wait_for.hpp"
#include "tests/support/ws_client.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <map>
#include <regex>
#include <sstream>
#include <string>

using namespace testsupport;

namespace {

/// Samples by their name with labels as written; throws on any line that is
/// not a HELP, a TYPE or a sample of a declared metric.
std::map<std::string, double> Parse(const std::string& text) {
  // The three patterns must match whole lines. Label values may contain escaped characters but no
  // bare quote, backslash or newline, so faulty escaping in the output ends as a parse error.
  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .*)");
  static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\.)*")(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\.)*")*\})? (-?[0-9.eE+-]+|\+Inf|NaN))");
  std::map<std::string, std::string> types;
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  // A TYPE line is recorded, a HELP line is accepted and dropped, and a sample is checked against
  // the types seen so far, so a TYPE must come before its samples.
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, type)) {
      if (!types.emplace(m[1], m[2]).second) throw std::runtime_error("TYPE twice: " + line);
    } else if (std::regex_match(line, help)) {
    } else if (std::regex_match(line, m, sample)) {
      std::string base = m[1];
      // Histogram samples carry a suffix that their TYPE line lacks: x_bucket is looked up as x. A
      // name that is itself declared keeps its ending, so a counter really called x_count is not
      // cut.
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        const std::string s(suffix);
        if (!types.count(base) && base.size() > s.size() && base.ends_with(s)) base.resize(base.size() - s.size());
      }
      if (!types.count(base)) throw std::runtime_error("sample without a TYPE: " + line);
      // The value follows the last blank, and label values may contain blanks themselves, hence
      // rfind. The key keeps the labels exactly as written, so lookups must use the same label
      // order.
      const auto key = line.substr(0, line.rfind(' '));
      if (!out.emplace(key, std::stod(line.substr(line.rfind(' ') + 1))).second)
        throw std::runtime_error("sample twice: " + line);
    } else {
      throw std::runtime_error("not a line of the text format: " + line);
    }
  }
  return out;
}

// An absent sample reads as 0, which lets a counter that first appears between two scrapes give a
// correct difference. Where presence itself matters, the tests use count() instead.
double Get(const std::map<std::string, double>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// The endpoint has to be unknown, not merely empty, while the setting is absent.
TEST(Metrics, OffByDefault) {
  SysConsole c("metrics_off");
  EXPECT_EQ(c.Server().Call("GET", "/metrics").Status, 404);
}

TEST(Metrics, CountersMove) {
  ConsoleOptions o;
  // The two leading blanks matter: YAML nests by indentation, and the key has to line up with the
  // other keys of the server section.
  o.ExtraServerYaml = "  metrics: true\n";
  SysConsole c("metrics_on", o);
  c.Reset();
  const auto token = c.Operator({});
  // Parse throws on a malformed line, so each scrape also checks the format of the complete text.
  const auto scrape = [&] {
    const auto res = c.Server().Call("GET", "/metrics");
    EXPECT_EQ(res.Status, 200);
    EXPECT_NE(res.Header.at("content-type").find("text/plain; version=0.0.4"), std::string::npos);
    return Parse(res.Body);
  };
  // The status label is the HTTP status and the code label is the envelope's code. A request
  // without a token is still HTTP 200 but has code 501, so the two series differ in code alone.
  const std::string ok = R"(korvane_http_requests_total{method="GET",route="/api/sys/accounts",status="200",code="200"})";
  const std::string refused =
      R"(korvane_http_requests_total{method="GET",route="/api/sys/accounts",status="200",code="501"})";
  // Counters run from the server's start, so the test compares differences between two scrapes
  // rather than absolute values.
  const auto before = scrape();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.Call("GET", "/api/sys/accounts", token).Code(), 200);
  ASSERT_EQ(c.Call("GET", "/api/sys/accounts", "").Code(), 501);
  ASSERT_EQ(c.Login("operator", "wrong-password").Msg(), "用户名或密码错误");
  const auto after = scrape();

  EXPECT_EQ(Get(after, ok) - Get(before, ok), 3);
  EXPECT_EQ(Get(after, refused) - Get(before, refused), 1);
  EXPECT_EQ(Get(after, "korvane_sign_in_failures_total") - Get(before, "korvane_sign_in_failures_total"), 1);
  // The gauges are checked as lower bounds, since other connections or workers may be active at
  // the same moment.
  EXPECT_GE(Get(after, "korvane_http_connections_open"), 1);
  EXPECT_GE(Get(after, "korvane_worker_threads"), 1);
  EXPECT_GE(Get(after, "korvane_worker_threads_busy"), 1) << "the scrape itself runs on a worker";
  EXPECT_GE(Get(after, "korvane_mysql_connections_open"), 1);
  EXPECT_TRUE(after.count("korvane_sign_in_throttled_total"));

  // The histogram of the route: buckets grow to +Inf, which is the count.
  const std::string l = R"(method="GET",route="/api/sys/accounts",status="200",code="200")";
  // Buckets are cumulative: each counts the requests up to its limit, so no value may be below the
  // one before it.
  double last = 0;
  for (const char* le : {"0.001", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"}) {
    const auto key = "korvane_http_request_duration_seconds_bucket{" + l + ",le=\"" + le + "\"}";
    // Fatal, because at() on a missing key would throw and hide which bucket is absent.
    ASSERT_TRUE(after.count(key)) << key;
    EXPECT_GE(after.at(key), last) << key;
    last = after.at(key);
  }
  EXPECT_EQ(last, Get(after, "korvane_http_request_duration_seconds_count{" + l + "}"));
  // The request counter and the histogram have the same labels here, so their totals must agree.
  EXPECT_EQ(last, Get(after, ok));
  EXPECT_EQ(c.Server().Process().Stderr().find("/metrics] :"), std::string::npos) << "no operation-log line";
}

/// A terminal counts among the WebSockets, the terminals and (through its
/// machine's connection) the SSH connections while it is open, and leaves
/// the first two when closed; a download and an upload add their files'
/// sizes to the byte counters.
TEST(Metrics, MachineFigures) {
  ConsoleOptions o;
  o.ExtraServerYaml = "  metrics: true\n";
  FilesConsole c("metrics_machine", SshdFromEnv(), o, {"machine:terminal"});
  const auto scrape = [&] {
    const auto res = c.Server().Call("GET", "/metrics");
    EXPECT_EQ(res.Status, 200);
    return Parse(res.Body);
  };
  const std::string ws = "korvane_websockets_open";
  const std::string terminals = "korvane_terminals_open";
  const std::string current = R"(korvane_ssh_connections{state="current"})";
  const auto idle = scrape();
  // A series has to be present even while it is zero; Get cannot tell zero from absent, so
  // presence is checked first.
  for (const auto& key : {ws, terminals, current, std::string(R"(korvane_ssh_connections{state="bulk"})"),
                          std::string(R"(korvane_ssh_connections{state="retired"})"),
                          std::string(R"(korvane_ssh_connections{state="dialing"})")})
    EXPECT_TRUE(idle.count(key)) << key;
  EXPECT_EQ(Get(idle, ws), 0);
  EXPECT_EQ(Get(idle, terminals), 0);

  {
    WsClient term(c.Server().Port(), "/api/machines/" + std::to_string(c.MachineId()) + "/terminal?token=" + c.Token());
    // A shell that reports its pid is running, so the terminal is fully open before the gauges are
    // read.
    ASSERT_FALSE(ShellPid(term).empty());
    const auto open = scrape();
    EXPECT_EQ(Get(open, ws), 1);
    EXPECT_EQ(Get(open, terminals), 1);
    EXPECT_GE(Get(open, current), 1);
    term.Close(1000);
  }
  // The server handles the close after the client has sent it, so the gauges are polled. The SSH
  // gauge is left out because the machine's connection may stay open after its terminal.
  EXPECT_TRUE(WaitFor([&] {
    const auto after = scrape();
    return Get(after, ws) == 0 && Get(after, terminals) == 0;
  })) << "the closed terminal is still counted";

  RemoteDir dir(c.Sshd(), "metrics_files");
  // The download (300001 bytes) and the upload (123457 bytes) differ in size, so counters that
  // were swapped would be noticed.
  constexpr std::size_t kDown = 300001;
  dir.Sh("mkdir entry && head -c " + std::to_string(kDown) + " /dev/urandom > entry/down.bin");
  const auto fid = c.AddEntry(dir.Path() + "/entry");
  const std::string up(123457, 'u');
  const std::string downBytes = "korvane_file_download_bytes_total";
  const std::string upBytes = "korvane_file_upload_bytes_total";
  // Taken after the remote files and the entry are prepared, so the differences cover just the one
  // download and the one upload.
  const auto before = scrape();
  const auto got = c.Read(fid, dir.Path() + "/entry/down.bin", "1");
  ASSERT_EQ(got.Status, 200);
  ASSERT_EQ(got.Body.size(), kDown);
  ASSERT_EQ(c.Upload(fid, dir.Path() + "/entry", "up.bin", up).Code(), 200);
  // The answer comes before the transfer ends; the file shows once all of it is written.
  ASSERT_TRUE(WaitFor([&] { return dir.ReadFile("entry/up.bin") == up; })) << "the upload did not land";
  const auto after = scrape();
  EXPECT_EQ(Get(after, downBytes) - Get(before, downBytes), static_cast<double>(kDown));
  EXPECT_EQ(Get(after, upBytes) - Get(before, upBytes), static_cast<double>(up.size()));
}

/// With metrics-listen, /metrics is served on that listener alone, which
/// names its port at start-up; a malformed address stops start-up.
TEST(Metrics, OwnListener) {
  ConsoleOptions o;
  // Port 0 lets the system pick a free port, so parallel runs do not collide; the test then learns
  // the number from the log.
  o.ExtraServerYaml = "  metrics: true\n  metrics-listen: 127.0.0.1:0\n";
  SysConsole c("metrics_own", o);
  ASSERT_TRUE(c.Server().WaitForLog("Serving metrics on 127.0.0.1:"));
  // The newline in the pattern makes sure the complete port number has been written, not just its
  // first digits.
  static const std::regex line("Serving metrics on 127\\.0\\.0\\.1:([0-9]+)\n");
  std::smatch m;
  const auto err = c.Server().Process().Stderr();
  ASSERT_TRUE(std::regex_search(err, m, line)) << err;
  const auto port = static_cast<unsigned short>(std::stoul(m[1].str()));
  EXPECT_EQ(c.Server().Call("GET", "/metrics").Status, 404) << "not on the console's own port";
  // This request goes to the console's own port and is then looked for in the text from the other
  // listener, showing that the separate listener reports the console's figures.
  ASSERT_EQ(c.Call("GET", "/api/sys/accounts", "").Code(), 501);
  const auto res = HttpCall(port, "GET", "/metrics");
  ASSERT_EQ(res.Status, 200);
  const auto samples = Parse(res.Body);
  EXPECT_GE(Get(samples, R"(korvane_http_requests_total{method="GET",route="/api/sys/accounts",status="200",code="501"})"),
            1);
  EXPECT_GE(Get(samples, "korvane_http_connections_open"), 0);
  EXPECT_TRUE(samples.count("korvane_worker_threads")) << "the console's pool, not the metrics listener's";
  EXPECT_EQ(HttpCall(port, "GET", "/api/sys/accounts").Status, 404) << "nothing else there";

  // A graceful stop ends both listeners.
  kill(c.Server().Process().Pid(), SIGTERM);
  // Exit status 0 within the limit also means that the second listener does not keep the process
  // alive.
  EXPECT_EQ(c.Server().Process().Wait(std::chrono::seconds(30)), 0);

  // In turn: no port, a name instead of an IP address, a port above 65535, and an IPv6 address
  // without its closing bracket.
  for (const char* bad : {"127.0.0.1", "localhost:9100", "127.0.0.1:99999", "[::1:9100"}) {
    SCOPED_TRACE(bad);
    TempDir dir("kv-metrics-bad");
    // The address is quoted because a bare [ would start a YAML list, and the file would then fail
    // for a different reason than the address.
    dir.Write("config.yml", std::string("server:\n  port: 0\n  jwt-key: k\n  metrics: true\n  metrics-listen: \"") + bad +
                                "\"\nmysql:\n  db-name: x\n");
    ServerProcess p(ConsoleBinary(), {"-e", "config.yml"}, dir.Path());
    EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 2);
  }
}

}  // namespace
