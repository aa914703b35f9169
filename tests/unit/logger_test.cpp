/*
 * Runs log entries through the text and JSON formatters, and sends lines through real loggers into
 * a pipe to see what arrives. The formatters are checked on single entries, with patterns where
 * the time varies. The logger tests share one descriptor between a program and an operation
 * logger, drop both, close the write end and read to the end; the order matters, as reading ends
 * only once no write end is open.
 */
#include "base/logger/logger.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

// Matches a stamp such as 2024-03-05 10:20:30.123; as it is a pattern, the rows escape the
// brackets and dots they add to it.
const std::string kStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";

/// The line layout, the level names and the cut of the source path.
TEST(LogFormatter, Layout) {
  logger::LogFormatter f;
  // A path is shown from behind the project directory up to that directory's next occurrence, so
  // the fourth row keeps only b/. A null path leaves out the whole bracket.
  struct Row {
    const char* name;
    logger::Entry entry;
    std::string pattern;
  } rows[] = {
      {"location, no fields", {logger::Level::Info, "hello", {}, "/src/korvane/base/ctx/log_handler.cpp", 42},
       kStamp + R"( \[INFO\] \[base/ctx/log_handler\.cpp:42\] : hello\n)"},
      {"fields in order", {logger::Level::Error, "m", {{"uid", "3"}, {"POST", "/api/x"}}, "korvane/a.cpp", 1},
       kStamp + R"( \[ERROR\] \[a\.cpp:1\] \[uid=3\] \[POST=/api/x\] : m\n)"},
      {"library path shown whole", {logger::Level::Warning, "w", {}, "/usr/include/x.hpp", 9},
       kStamp + R"( \[WARNING\] \[/usr/include/x\.hpp:9\] : w\n)"},
      {"second occurrence cuts the rest", {logger::Level::Debug, "d", {}, "/a/korvane/b/korvane/c.cpp", 5},
       kStamp + R"( \[DEBUG\] \[b/:5\] : d\n)"},
      {"no location", {logger::Level::Panic, "p", {}, nullptr, 0}, kStamp + R"( \[PANIC\] : p\n)"},
      {"multi-line message", {logger::Level::Trace, "a\n--> b", {}, nullptr, 0}, kStamp + R"( \[TRACE\] : a\n--> b\n)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto line = f.Format(r.entry);
    EXPECT_TRUE(std::regex_match(line, std::regex(r.pattern))) << line;
  }
  EXPECT_STREQ(logger::LevelName(logger::Level::Fatal), "FATAL");
}

// Reads until end of file or an error. On a pipe it therefore waits until the last write end is
// closed.
std::string Drain(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

/// The operation logger drops debug lines; the program logger keeps them;
/// lines written from many threads never interleave.
TEST(Logger, LevelsAndWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto program = logger::NewProgramLogger(fds[1]);
  auto operation = logger::NewOperationLogger(fds[1]);
  std::thread reader;
  std::string out;
  // The pipe must be emptied while the writers run: 400 lines of more than 3000 bytes exceed what
  // a pipe usually holds, and the writers would block.
  reader = std::thread([&] { out = Drain(fds[0]); });
  program->Debug("program debug");
  operation->Debug("operation debug");
  operation->Info("operation info");
  // The panic line is written before the exception leaves, as the search for [PANIC] below shows.
  EXPECT_THROW(program->Panic("stop"), logger::PanicError);
  std::vector<std::thread> writers;
  const std::string payload(3000, 'x');
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      // Odd threads use one logger and even threads the other, so lines must stay whole across two
      // loggers on one descriptor too.
      for (int i = 0; i < 50; ++i) (t % 2 ? program : operation)->Info("T" + std::to_string(t) + payload);
    });
  for (auto& w : writers) w.join();
  // The reader fills out until it is joined, and it can finish only after the write end is closed.
  program.reset();
  operation.reset();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_NE(out.find(" : program debug\n"), std::string::npos);
  EXPECT_EQ(out.find("operation debug"), std::string::npos);
  EXPECT_NE(out.find(" : operation info\n"), std::string::npos);
  EXPECT_NE(out.find("[PANIC]"), std::string::npos);
  std::istringstream lines(out);
  std::string line;
  int payloadLines = 0;
  while (std::getline(lines, line)) {
    // A line with a foreign piece in it fails the match below or loses its payload, and then the
    // count of 8 * 50 = 400 is missed.
    if (line.find(payload) == std::string::npos) continue;
    ++payloadLines;
    EXPECT_TRUE(std::regex_match(line, std::regex(kStamp + R"( \[INFO\] \[tests/unit/logger_test\.cpp:\d+\] : T\dx{3000})")));
  }
  EXPECT_EQ(payloadLines, 400);
}

/// JSON lines: one object per line with time (with its offset), level,
/// caller, msg and the fields; line breaks and quotes stay inside strings.
TEST(JsonFormatter, Objects) {
  logger::JsonFormatter f;
  const auto line = f.Format({logger::Level::Warning, "a \"quoted\"\n--> b", {{"uid", "3"}, {"route", "/api/x"}},
                              "/src/korvane/base/ctx/log_handler.cpp", 42});
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  const auto v = boost::json::parse(line).as_object();
  EXPECT_TRUE(std::regex_match(std::string(v.at("time").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")));
  EXPECT_EQ(v.at("level").as_string(), "warning");
  EXPECT_EQ(v.at("caller").as_string(), "base/ctx/log_handler.cpp:42");
  EXPECT_EQ(v.at("msg").as_string(), "a \"quoted\"\n--> b");
  EXPECT_EQ(v.at("uid").as_string(), "3");
  EXPECT_EQ(v.at("route").as_string(), "/api/x");
  const auto bare = boost::json::parse(f.Format({logger::Level::Info, "m", {}, nullptr, 0})).as_object();
  EXPECT_FALSE(bare.contains("caller"));
  EXPECT_EQ(bare.size(), 3u);
}

/// log.level names and what a configured level does to both loggers.
TEST(Logger, ConfiguredLevelAndFormat) {
  struct Row {
    const char* name;
    std::optional<logger::Level> level;
  } rows[] = {{"debug", logger::Level::Debug}, {"info", logger::Level::Info}, {"warn", logger::Level::Warning},
              {"warning", logger::Level::Warning}, {"error", logger::Level::Error}, {"trace", std::nullopt},
              {"INFO", std::nullopt}, {"", std::nullopt}};
  // Names are matched with their case, and trace is not accepted although the level exists.
  for (const auto& r : rows) EXPECT_EQ(logger::ParseLevel(r.name), r.level) << r.name;

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Settings are taken when a logger is made: both loggers keep Warning and JSON although the
  // defaults come back before the first line.
  logger::UseSettings({logger::Level::Warning, true});
  auto program = logger::NewProgramLogger(fds[1]);
  auto operation = logger::NewOperationLogger(fds[1]);
  logger::UseSettings({});
  EXPECT_TRUE(program->Json());
  program->Info("program info");
  operation->Info("operation info");
  program->Warn("program warn");
  operation->Error("operation error");
  EXPECT_FALSE(logger::NewProgramLogger(fds[1])->Json()) << "later loggers follow the settings of their time";
  program.reset();
  operation.reset();
  ::close(fds[1]);
  // No reader thread is needed here, since a few short lines fit into the pipe.
  const auto out = Drain(fds[0]);
  ::close(fds[0]);
  EXPECT_EQ(out.find("info"), std::string::npos) << out;
  std::istringstream lines(out);
  std::vector<std::string> msgs;
  for (std::string line; std::getline(lines, line);)
    msgs.emplace_back(boost::json::parse(line).as_object().at("msg").as_string());
  EXPECT_EQ(msgs, (std::vector<std::string>{"program warn", "operation error"}));
}

}  // namespace
