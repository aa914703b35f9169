// Server errors answered from many threads: each is logged with a stack dump,
// and the memory behind the dumps must not grow with the number of threads
// that ever wrote one.
#include "tests/support/console_server.hpp"
#include "tests/support/proc_stat.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::ConsoleServer;

namespace {

// How much the server may grow over its idle figure. A normal build grows by
// some 15 MiB (the threads' stacks and allocator caches); the
// AddressSanitizer build keeps freed blocks in a quarantine of up to 256 MB
// and shows a hundred MiB and more.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kAllowed = 640ull << 20;
#else
constexpr std::uint64_t kAllowed = 192ull << 20;
#endif

constexpr char kServerError[] = R"({"code":500,"msg":"server error","data":null})";
constexpr char kDumped[] = "<-e errMsg: disk on fire\n 0# ";

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

/// Samples the server's resident memory and threads until stopped; past the
/// allowed memory it ends the server at once, so that a server that keeps
/// memory per thread cannot take the machine's memory with it.
class Watch {
 public:
  Watch(pid_t pid, std::uint64_t limit) : pid_(pid), limit_(limit), thread_([this] { Run(); }) {}
  ~Watch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t PeakRss() const { return peakRss_; }
  unsigned PeakThreads() const { return peakThreads_; }
  bool Exceeded() const { return exceeded_; }

 private:
  void Run() {
    while (!stop_) {
      const auto rss = testsupport::RssBytes(pid_);
      peakRss_ = std::max<std::uint64_t>(peakRss_, rss);
      peakThreads_ = std::max(peakThreads_.load(), testsupport::ThreadCount(pid_));
      if (rss > limit_ && !exceeded_) {
        exceeded_ = true;
        ::kill(pid_, SIGKILL);
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  pid_t pid_;
  std::uint64_t limit_;
  std::atomic<bool> stop_{false}, exceeded_{false};
  std::atomic<std::uint64_t> peakRss_{0};
  std::atomic<unsigned> peakThreads_{0};
  std::thread thread_;
};

/// 500 failures in rounds of 200 concurrent requests that each hold their
/// worker thread for two seconds before failing: the pool grows to at least
/// 200 threads, and each of them writes stack dumps. Resident memory stays
/// within kAllowed of the idle server's (which has written one dump
/// already). A server that kept its symbol tables per thread (some 40 MB
/// each in this build) passes that bound before its first round is through.
TEST(ErrorMemory, ServerErrorsOnManyThreadsKeepNoMemoryPerThread) {
  constexpr int kThreads = 200;
  constexpr int kRequests = 500;
  ConsoleServer server("errormemory");
  const pid_t pid = server.Process().Pid();
  ASSERT_EQ(server.Call("GET", "/api/test/fail").Body, kServerError);
  ASSERT_TRUE(server.WaitForLog(kDumped));
  const auto idle = testsupport::RssBytes(pid);
  ASSERT_GT(idle, 0u);

  Watch watch(pid, idle + kAllowed);
  std::atomic<int> answered{0};
  for (int done = 0; done < kRequests && !watch.Exceeded(); done += kThreads) {
    std::vector<std::thread> clients;
    for (int i = 0; i < std::min(kThreads, kRequests - done); ++i)
      clients.emplace_back([&] {
        try {
          if (server.Call("GET", "/api/test/fail?ms=2000").Body == kServerError) ++answered;
        } catch (const std::exception&) {  // the server was ended by the watch
        }
      });
    for (auto& c : clients) c.join();
  }
  const auto expectedLines = static_cast<std::size_t>(kRequests) + 1;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!watch.Exceeded() && Count(server.Process().Stderr(), kDumped) < expectedLines &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  const auto after = testsupport::RssBytes(pid);
  watch.Stop();

  const auto figures = "idle " + std::to_string(idle >> 20) + " MiB, peak " + std::to_string(watch.PeakRss() >> 20) +
                       " MiB, after " + std::to_string(after >> 20) + " MiB, peak threads " +
                       std::to_string(watch.PeakThreads());
  ASSERT_FALSE(watch.Exceeded()) << "resident memory passed idle + " << (kAllowed >> 20) << " MiB: " << figures;
  std::cout << "[ figures  ] " << figures << std::endl;
  EXPECT_EQ(answered.load(), kRequests);
  EXPECT_EQ(Count(server.Process().Stderr(), kDumped), expectedLines);
  EXPECT_GE(watch.PeakThreads(), static_cast<unsigned>(kThreads)) << figures;
  EXPECT_LT(after, idle + kAllowed) << figures;
  ASSERT_TRUE(server.Process().Running());
  EXPECT_EQ(server.Call("GET", "/api/test/list").Body, R"({"code":200,"msg":"success","data":[1,2,3]})");
}

}  // namespace
