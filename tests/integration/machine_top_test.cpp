// GET /api/machines/:machineId/top over real HTTP against recorded outputs of
// top: a private sshd whose test account finds a stand-in `top` (and `head`)
// first on its PATH.
#include "base/ctx/token.hpp"
#include "tests/support/machine_console.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <vector>

using testsupport::MachineConsole;

namespace {

// The classic sample gives memory in KiB, so its figures are expected back unchanged. Its CPU line
// has "ni,100.0 id" with no blank after the comma: a reader that splits at blanks would join the
// two shares, and the first row expects cpuNi 0 and cpuId 100 from it.
const char* kClassicDays =
    "top - 10:20:30 up 5 days,  3:02,  2 users,  load average: 0.00, 0.01, 0.05\n"
    "Tasks: 120 total,   1 running, 119 sleeping,   0 stopped,   0 zombie\n"
    "%Cpu(s):  0.3 us,  0.2 sy,  0.0 ni,100.0 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st\n"
    "KiB Mem : 16334188 total,  9472472 free,  2309300 used,  4552416 buff/cache\n"
    "KiB Swap:  2097148 total,  2097148 free,        0 used. 13616616 avail Mem \n";

// procps-ng 4.0 (Debian 12): blanks at the ends of lines, memory in MiB.
const char* kCurrentMinutes =
    "top - 22:03:24 up 47 min,  0 user,  load average: 7.23, 6.48, 5.07\n"
    "Tasks: 247 total,   4 running, 243 sleeping,   0 stopped,   0 zombie\n"
    "%Cpu(s): 11.1 us, 11.1 sy,  0.0 ni, 77.8 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st \n"
    "MiB Mem :  24102.2 total,  18837.0 free,   1717.9 used,   3878.2 buff/cache     \n"
    "MiB Swap:      0.0 total,      0.0 free,      0.0 used.  22384.3 avail Mem \n";

// An uptime below one day has no "days" part, so the bare "3:02" is the whole of the expected
// text. Swap is zero here.
const char* kClassicHours =
    "top - 08:15:00 up  3:02,  1 user,  load average: 1.50, 1.25, 1.00\n"
    "Tasks:  98 total,   2 running,  96 sleeping,   0 stopped,   0 zombie\n"
    "%Cpu(s):  5.0 us,  2.0 sy,  0.0 ni, 92.5 id,  0.5 wa,  0.0 hi,  0.0 si,  0.0 st\n"
    "KiB Mem :  8008156 total,  1234567 free,  2345678 used,  4427911 buff/cache\n"
    "KiB Swap:        0 total,        0 free,        0 used.  5400000 avail Mem \n";

// The uptime joins a day and minutes with a comma, which the expected text "1 day 47 min" no
// longer has. Memory is in GiB, so each figure is multiplied by 1048576.
const char* kCurrentDayGiB =
    "top - 23:59:59 up 1 day, 47 min,  3 users,  load average: 0.10, 0.20, 0.30\n"
    "Tasks: 300 total,   1 running, 298 sleeping,   0 stopped,   1 zombie\n"
    "%Cpu(s):  0.0 us,  0.0 sy,  0.0 ni,100.0 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st \n"
    "GiB Mem :     31.2 total,     20.0 free,      5.5 used,      5.7 buff/cache     \n"
    "GiB Swap:      2.0 total,      2.0 free,      0.0 used.     25.3 avail Mem \n";

/// text with its first occurrence of from replaced by to.
std::string with(std::string text, const std::string& from, const std::string& to) {
  // The text must contain from: otherwise find returns npos and replace throws std::out_of_range,
  // so a row built on a changed sample fails loudly instead of testing the unaltered text.
  return text.replace(text.find(from), from.size(), to);
}

class MachineTop : public ::testing::Test {
 protected:
  MachineTop() : console_("machine_top") {
    const auto home = sshd_.Env().Home();
    std::filesystem::create_directories(home + "/bin");
    write(".bashrc", "PATH=\"$HOME/bin:$PATH\"\n", 0644);
    write("bin/top", "#!/bin/sh\ncat \"$HOME/top.out\"\n", 0755);
    EXPECT_EQ(boost::json::serialize(console_.Save(sshd_.Env())), R"({"code":200,"msg":"success","data":null})");
    id_ = console_.LastMachineId();
  }
  // Replaces the file as a whole and sets its mode explicitly, so the result depends neither on
  // earlier content nor on the umask.
  void write(const std::string& name, const std::string& text, unsigned mode) {
    const auto path = sshd_.Env().Home() + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the mode changes and before a request can read it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
  }
  // Declared before console_, because members are built in this order and destroyed in reverse:
  // the sshd is up before the console starts and outlives it.
  testsupport::PrivateSshd sshd_;
  MachineConsole console_;
  std::uint64_t id_ = 0;
};

/// Recorded headers of top, classic and current, up for days and for less
/// than a day: every field read, memory in KiB; unreadable values fail.
TEST_F(MachineTop, RecordedOutputs) {
  struct Row {
    const char* name;
    std::string output;
    std::string time, up;                  // expected texts
    // Holds just the numbers a row wants to check; a key left out, such as stoppedTask in the
    // second row, is not compared.
    std::map<std::string, double> fields;  // expected numbers
    std::string error;                     // the whole envelope when the request fails
  };
  // Memory is expected in KiB, rounded to a whole number: 24102.2 MiB * 1024 = 24680652.8 gives
  // 24680653, and 31.2 GiB * 1048576 = 32715571.2 gives 32715571. The failing rows differ in kind:
  // a bad task count answers code 400 with its own message, while text without the expected lines
  // answers 500.
  const Row rows[] = {
      {"classic, up for days", kClassicDays, "10:20:30", "5 days  3:02",
       {{"nowUsers", 2}, {"oneMinLoadavg", 0}, {"fiveMinLoadavg", 0.01}, {"fifteenMinLoadavg", 0.05},
        {"totalTask", 120}, {"runningTask", 1}, {"sleepingTask", 119}, {"stoppedTask", 0}, {"zombieTask", 0},
        {"cpuUs", 0.3}, {"cpuSy", 0.2}, {"cpuNi", 0}, {"cpuId", 100}, {"cpuWa", 0}, {"cpuHi", 0}, {"cpuSi", 0},
        {"cpuSt", 0}, {"totalMem", 16334188}, {"freeMem", 9472472}, {"usedMem", 2309300}, {"cacheMem", 4552416},
        {"totalSwap", 2097148}, {"freeSwap", 2097148}, {"usedSwap", 0}, {"availMem", 13616616}},
       ""},
      {"current procps, up for minutes, MiB", kCurrentMinutes, "22:03:24", "47 min",
       {{"nowUsers", 0}, {"oneMinLoadavg", 7.23}, {"fiveMinLoadavg", 6.48}, {"fifteenMinLoadavg", 5.07},
        {"totalTask", 247}, {"runningTask", 4}, {"sleepingTask", 243}, {"cpuUs", 11.1}, {"cpuSy", 11.1},
        {"cpuId", 77.8}, {"totalMem", 24680653}, {"freeMem", 19289088}, {"usedMem", 1759130},
        {"cacheMem", 3971277}, {"totalSwap", 0}, {"usedSwap", 0}, {"availMem", 22921523}},
       ""},
      {"classic, up for hours", kClassicHours, "08:15:00", "3:02",
       {{"nowUsers", 1}, {"oneMinLoadavg", 1.5}, {"totalTask", 98}, {"cpuId", 92.5}, {"cpuWa", 0.5},
        {"totalMem", 8008156}, {"availMem", 5400000}},
       ""},
      {"current procps, one day and minutes, GiB", kCurrentDayGiB, "23:59:59", "1 day 47 min",
       {{"nowUsers", 3}, {"fifteenMinLoadavg", 0.3}, {"zombieTask", 1}, {"cpuId", 100}, {"totalMem", 32715571},
        {"freeMem", 20971520}, {"usedMem", 5767168}, {"cacheMem", 5976883}, {"totalSwap", 2097152},
        {"freeSwap", 2097152}, {"availMem", 26528973}},
       ""},
      {"user count and load averages that are no numbers give 0",
       with(with(kClassicDays, "2 users", "? users"), "0.00, 0.01, 0.05", "-, x, "),
       "10:20:30", "5 days  3:02",
       {{"nowUsers", 0}, {"oneMinLoadavg", 0}, {"fiveMinLoadavg", 0}, {"fifteenMinLoadavg", 0}, {"totalTask", 120}},
       ""},
      {"a task count that is no number", with(kClassicDays, "120 total", "12x total"), "", "", {},
       R"({"code":400,"msg":"解析top出错","data":null})"},
      {"not the header of top", "top: failed tty get\n", "", "", {}, R"({"code":500,"msg":"server error","data":null})"},
      {"a line missing", with(kClassicDays, "KiB Swap", "KiB Swip"), "", "", {},
       R"({"code":500,"msg":"server error","data":null})"},
  };
  // The rows share one machine and console, so a row that fails to parse must also leave the
  // following requests working.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    write("top.out", r.output, 0644);
    const auto res = console_.Top(id_);
    // A failing row is compared as the complete serialized envelope, which also shows that data is
    // null and no half-read figures are returned.
    if (!r.error.empty()) {
      EXPECT_EQ(boost::json::serialize(res), r.error);
      continue;
    }
    // Fatal on purpose: without code 200 there may be no data object, and the lookups below would
    // throw instead of naming the row.
    ASSERT_EQ(res.at("code"), 200) << res;
    const auto& top = res.at("data").as_object();
    EXPECT_EQ(top.at("time").as_string(), r.time);
    EXPECT_EQ(top.at("up").as_string(), r.up);
    for (const auto& [key, want] : r.fields) {
      SCOPED_TRACE(key);
      // to_number accepts integers and doubles alike, so 100 and 0.3 go through the same check;
      // the tolerance covers decimal fractions that binary cannot hold exactly.
      EXPECT_NEAR(top.at(key).to_number<double>(), want, 1e-5);
    }
  }
  // The answer for "12x" has just the short message; the field and the parser's reason are
  // expected in the server's log.
  EXPECT_TRUE(console_.Server().WaitForLog("解析top出错: cannot parse 'TotalTask' as int: parsing \"12x\": invalid syntax"));
}

/// The shares and loads are written as plain decimals in the answer's text
/// (100, 0, 0.01, 1.5), never with an exponent.
TEST_F(MachineTop, NumbersAreWrittenPlainly) {
  // The pieces are raw JSON fragments. The comma at the end fixes where the number stops, so
  // "cpuId":100.0 would not match "cpuId":100, for instance.
  struct Row {
    const char* output;
    std::vector<std::string> pieces;
  } rows[] = {
      {kClassicDays, {R"("cpuId":100,)", R"("cpuNi":0,)", R"("fiveMinLoadavg":0.01,)", R"("cpuUs":0.3,)",
                      R"("oneMinLoadavg":0,)", R"("totalMem":16334188,)"}},
      {kClassicHours, {R"("oneMinLoadavg":1.5,)", R"("cpuId":92.5,)", R"("fifteenMinLoadavg":1,)"}},
  };
  // This test calls the server directly, because a parsed value no longer shows how a number was
  // spelled; it therefore needs its own token, signed with the server's key.
  const auto token = ctx::SignToken(console_.Server().JwtKey(), 1, "ops");
  for (const auto& r : rows) {
    write("top.out", r.output, 0644);
    const auto res = console_.Server().Call("GET", "/api/machines/" + std::to_string(id_) + "/top", "",
                                            {{"Authorization", token}});
    for (const auto& piece : r.pieces) EXPECT_NE(res.Body.find(piece), std::string::npos) << piece << "\n" << res.Body;
    // Searches for a digit, an e and another digit with an optional sign between, which catches
    // spellings such as 1e2 and 1E-02 anywhere in the body.
    EXPECT_FALSE(std::regex_search(res.Body, std::regex(R"(\d[eE][-+]?\d)"))) << res.Body;
  }
}

/// A command that prints and then exits with status 1 fails the request;
/// what it printed is not passed on.
TEST_F(MachineTop, CommandExitingOneIsAnErrorWithoutOutput) {
  write("top.out", kClassicDays, 0644);
  ASSERT_EQ(console_.Top(id_).at("code"), 200);
  write("bin/head", "#!/bin/sh\necho partial-output-of-head\nexit 1\n", 0755);
  const auto res = console_.Top(id_);
  EXPECT_EQ(boost::json::serialize(res), R"({"code":500,"msg":"server error","data":null})");
  EXPECT_TRUE(console_.Server().WaitForLog("process exited with status 1"));
  EXPECT_EQ(console_.Server().Process().Stderr().find("partial-output-of-head"), std::string::npos);
  std::filesystem::remove(sshd_.Env().Home() + "/bin/head");
  EXPECT_EQ(console_.Top(id_).at("code"), 200);  // the connection goes on
}

/// Many status requests for one machine run side by side on its one
/// connection: 20 requests of a two-second top take a small multiple of one
/// request's time (the console's workers may take them in two rounds), not 20.
TEST_F(MachineTop, ConcurrentRequestsShareTheConnection) {
  write("top.out", kClassicDays, 0644);
  // The sleep gives each request a known minimum time, which makes running side by side
  // measurable.
  write("bin/top", "#!/bin/sh\nsleep 2\ncat \"$HOME/top.out\"\n", 0755);
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  // Measures one request and gets the connection made before the crowd arrives, so the threads
  // below do not race to dial.
  ASSERT_EQ(console_.Top(id_).at("code"), 200);
  const auto one = Clock::now() - start;

  constexpr int kRequests = 20;
  start = Clock::now();
  std::vector<std::future<boost::json::value>> tops;
  // launch::async starts a thread per request; the default policy could defer the calls until
  // get() and run them one by one.
  for (int i = 0; i < kRequests; ++i) tops.push_back(std::async(std::launch::async, [&] { return console_.Top(id_); }));
  for (auto& t : tops) EXPECT_EQ(t.get().at("data").at("totalTask"), 120);
  // Taken after each get() has returned, so it spans the slowest request.
  const auto all = Clock::now() - start;
  // One after the other they would take kRequests times one request.
  EXPECT_LT(all, kRequests / 2 * one) << "one request: " << std::chrono::duration<double>(one).count()
                          << " s, all: " << std::chrono::duration<double>(all).count() << " s";
  // Speed alone could also come from opening several connections; this count rules that out.
  EXPECT_EQ(sshd_.CountConnections(), 1);
}

}  // namespace
