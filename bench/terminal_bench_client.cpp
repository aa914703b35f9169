// Client side of bench/terminal_bench.sh: drives the console's web terminal
// over a WebSocket, and OpenSSH's client (ssh -tt through sshpass) for the
// reference, and prints figures on one line each.
//
//   terminal_bench_client throughput PORT TARGET COMMAND MARK
//       runs COMMAND in the terminal; bytes and seconds until MARK arrived
//   terminal_bench_client latency PORT TARGET COUNT [GAP_MS]
//       types a character COUNT times (then erases it), a key every GAP_MS
//       (80) milliseconds; echo latency p50/p99
//   terminal_bench_client ssh-latency HOST PORT USER COUNT [GAP_MS]   (password in SSHPASS)
//       the same through `sshpass -e ssh -tt`
//   terminal_bench_client stream PORT TARGET COMMAND
//       runs COMMAND and reads its output until standard input closes; the
//       bytes read, and whether the server ended the terminal first
//   terminal_bench_client idle PORT COUNT TARGET...
//       opens COUNT terminals over the targets in turn, prints "ready", holds
//       them until standard input closes
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using Ws = websocket::stream<tcp::socket>;

std::unique_ptr<Ws> connect(asio::io_context& io, unsigned short port, const std::string& target) {
  auto ws = std::make_unique<Ws>(io);
  ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws->handshake("127.0.0.1:" + std::to_string(port), target);
  ws->text(true);
  ws->read_message_max(64u << 20);
  return ws;
}

std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void cmd(Ws& ws, const std::string& text) { ws.write(asio::buffer(R"({"type":"cmd","msg":)" + jsonText(text) + "}")); }

std::string readOne(Ws& ws) {
  beast::flat_buffer buf;
  ws.read(buf);
  return beast::buffers_to_string(buf.data());
}

/// Reads until a message holding piece came (the piece may span messages).
void readUntil(Ws& ws, const std::string& piece) {
  std::string tail;
  while (tail.find(piece) == std::string::npos) {
    tail += readOne(ws);
    if (tail.size() > piece.size() * 4 + 4096) tail.erase(0, tail.size() - piece.size());
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void printLatency(const char* what, const std::vector<double>& ms) {
  std::printf("%s p50_ms=%.2f p99_ms=%.2f samples=%zu\n", what, percentile(ms, 0.5), percentile(ms, 0.99), ms.size());
}

/// A typed character and its erasure, COUNT times, a key every gap as a
/// person types; the time until each echo came back.
template <class Type, class AwaitEcho>
std::vector<double> typing(int count, std::chrono::milliseconds gap, Type type, AwaitEcho awaitEcho) {
  std::vector<double> ms;
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    for (const char* key : {"a", "\x7f"}) {
      next += gap;
      std::this_thread::sleep_until(next);
      const auto t0 = Clock::now();
      type(key);
      awaitEcho(key[0] == 'a' ? "a" : "\b");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  return ms;
}

void waitStdinClosed() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

int throughput(unsigned short port, const std::string& target, const std::string& command, const std::string& mark) {
  asio::io_context io;
  auto ws = connect(io, port, target);
  cmd(*ws, "stty raw -echo\r");
  std::this_thread::sleep_for(500ms);
  const auto t0 = Clock::now();
  cmd(*ws, command + "\r");
  std::size_t bytes = 0, messages = 0;
  std::string tail;
  for (;;) {
    beast::flat_buffer buf;
    ws->read(buf);
    bytes += buf.size();
    ++messages;
    tail += beast::buffers_to_string(buf.data());
    if (tail.find(mark) != std::string::npos) break;
    if (tail.size() > mark.size()) tail.erase(0, tail.size() - mark.size());
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("bytes=%zu seconds=%.3f mb_per_s=%.1f messages=%zu\n", bytes, s, static_cast<double>(bytes) / s / 1e6,
              messages);
  return 0;
}

int latency(unsigned short port, const std::string& target, int count, std::chrono::milliseconds gap) {
  asio::io_context io;
  auto ws = connect(io, port, target);
  cmd(*ws, "echo rea''dy\r");
  readUntil(*ws, "ready");
  std::this_thread::sleep_for(300ms);
  printLatency("terminal",
               typing(count, gap, [&](const char* k) { cmd(*ws, k); }, [&](const char* e) { readUntil(*ws, e); }));
  cmd(*ws, "\x03");
  return 0;
}

int sshLatency(const std::string& host, const std::string& port, const std::string& user, int count,
               std::chrono::milliseconds gap) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execlp("sshpass", "sshpass", "-e", "ssh", "-tt", "-o", "StrictHostKeyChecking=no", "-o",
             "UserKnownHostsFile=/dev/null", "-o", "LogLevel=error", "-p", port.c_str(), (user + "@" + host).c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string tail;
  const auto awaitText = [&](const std::string& piece) {
    char buf[65536];
    while (tail.find(piece) == std::string::npos) {
      const auto n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("ssh ended");
      tail.append(buf, static_cast<std::size_t>(n));
    }
    tail.clear();
  };
  const auto type = [&](const char* k) {
    if (::write(in[1], k, 1) != 1) throw std::runtime_error("write");
  };
  const std::string ready = "echo rea''dy\r";
  if (::write(in[1], ready.data(), ready.size()) != static_cast<ssize_t>(ready.size())) throw std::runtime_error("write");
  awaitText("ready");
  std::this_thread::sleep_for(300ms);
  {  // what came after "ready" (the prompt)
    pollfd p{out[0], POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, 0) > 0 && ::read(out[0], buf, sizeof buf) > 0) {
    }
  }
  printLatency("ssh -tt", typing(count, gap, type, awaitText));
  ::close(in[1]);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return 0;
}

int stream(unsigned short port, const std::string& target, const std::string& command) {
  asio::io_context io;
  auto ws = connect(io, port, target);
  cmd(*ws, "stty raw -echo\r");
  cmd(*ws, command + "\r");
  std::uint64_t bytes = 0;
  std::atomic<bool> closing = false;
  bool endedEarly = false;
  std::thread reader([&] {
    try {
      for (;;) bytes += readOne(*ws).size();
    } catch (const std::exception&) {
      endedEarly = !closing;
    }
  });
  waitStdinClosed();
  closing = true;
  beast::error_code ec;
  ws->next_layer().shutdown(tcp::socket::shutdown_both, ec);
  ws->next_layer().close(ec);
  reader.join();
  std::printf("bytes=%llu ended_early=%d\n", static_cast<unsigned long long>(bytes), endedEarly ? 1 : 0);
  return 0;
}

/// Reads a terminal for ever on its I/O context, as a browser tab does: what
/// it prints is dropped, and the server's pings are answered.
struct Reader {
  explicit Reader(Ws& ws) : ws(ws) {}
  void next() {
    ws.async_read(buf, [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      buf.consume(buf.size());
      next();
    });
  }
  Ws& ws;
  beast::flat_buffer buf;
};

int idle(unsigned short port, int count, const std::vector<std::string>& targets) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::unique_ptr<Ws>> open;
  std::vector<std::unique_ptr<Reader>> readers;
  std::thread loop([&io] { io.run(); });
  for (int i = 0; i < count; ++i) {
    open.push_back(connect(io, port, targets[static_cast<std::size_t>(i) % targets.size()]));
    cmd(*open.back(), "echo rea''dy\r");
    readUntil(*open.back(), "ready");
    readers.push_back(std::make_unique<Reader>(*open.back()));
    asio::post(io, [r = readers.back().get()] { r->next(); });
  }
  std::printf("ready\n");
  std::fflush(stdout);
  waitStdinClosed();
  work.reset();
  io.stop();
  loop.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> a(argv + 1, argv + argc);
    const auto port = [&](std::size_t i) { return static_cast<unsigned short>(std::stoi(a.at(i))); };
    if (a.size() == 5 && a[0] == "throughput") return throughput(port(1), a[2], a[3], a[4]);
    const auto gap = [&](std::size_t i) { return std::chrono::milliseconds(a.size() > i ? std::stoi(a[i]) : 80); };
    if ((a.size() == 4 || a.size() == 5) && a[0] == "latency") return latency(port(1), a[2], std::stoi(a[3]), gap(4));
    if ((a.size() == 5 || a.size() == 6) && a[0] == "ssh-latency")
      return sshLatency(a[1], a[2], a[3], std::stoi(a[4]), gap(5));
    if (a.size() == 4 && a[0] == "stream") return stream(port(1), a[2], a[3]);
    if (a.size() >= 4 && a[0] == "idle") {
      return idle(port(1), std::stoi(a[2]), std::vector<std::string>(a.begin() + 3, a.end()));
    }
    std::cerr << "usage: see the head of bench/terminal_bench_client.cpp\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "terminal_bench_client: " << e.what() << "\n";
    return 1;
  }
}
