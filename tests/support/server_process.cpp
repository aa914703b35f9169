/*
 * Starts a server binary with fork and exec, captures its output in files and polls those files,
 * the child's state or a port until the server is ready. Wait is the one place that reaps the
 * child and records its exit status; Running, Kill and the waiting methods build on it. TempDir
 * and ClosedPort provide the directory and port such servers need and release them in their
 * destructors.
 */
#include "tests/support/server_process.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // mkdtemp creates the directory for its owner alone; this opens it for reading and entering by
  // servers that run as another user.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const auto p = fs::path(path_) / name;
  // Lets name contain subdirectories, as in "conf/app.yml".
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of the statement, so the content has been flushed
  // before the path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reports.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind failed");
  }
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

ServerProcess::ServerProcess(std::string binary, std::vector<std::string> args, std::string workdir) {
  // Shared by all objects, so that two processes in one workdir write to proc1.out and proc2.out
  // and not to the same file.
  static int counter = 0;
  const auto base = fs::path(workdir) / ("proc" + std::to_string(++counter));
  outPath_ = base.string() + ".out";
  errPath_ = base.string() + ".err";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Opened before chdir, so a relative workdir still resolves against the parent's current
    // directory. A relative binary path, in contrast, is resolved after it.
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be written twice.
    if (::chdir(workdir.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv;
    argv.push_back(binary.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
}

ServerProcess::~ServerProcess() { Kill(); }

std::optional<int> ServerProcess::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped once, so later calls must answer from the stored status.
  if (status_) return status_;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported the way shells do it: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Tested after waitpid, so a time-out of 0 still checks once; Running relies on that.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ServerProcess::Running() { return !Wait(std::chrono::milliseconds(0)); }

void ServerProcess::Kill() {
  // Running also reaps a child that has already ended, and then no signal is sent to a pid the
  // system may have given away.
  if (pid_ > 0 && Running()) {
    ::kill(pid_, SIGTERM);
    if (!Wait(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      // Reaps the killed child so that it does not stay behind as a zombie.
      Wait(std::chrono::seconds(5));
    }
  }
}

namespace {

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string ServerProcess::Stdout() const { return ReadFile(outPath_); }

std::string ServerProcess::Stderr() const { return ReadFile(errPath_); }

bool ServerProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (Stderr().find(text) != std::string::npos) return true;
    // The text may have been written between the check above and the exit, so the output is read
    // once more.
    if (!Running()) return Stderr().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ServerProcess::WaitForPort(unsigned short port, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (!Running()) return false;
    // Each attempt uses a new socket, since one whose connect failed cannot be portably reused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<unsigned short> ServerProcess::WaitForListening(std::chrono::milliseconds timeout) {
  // The number must be followed by a newline or by the quote and brace that end a JSON line.
  // Without that, a half-written line for port 8080 could be read as port 80.
  static const std::regex line("Listening and serving HTTP on \\S*:([0-9]+)(?:\n|\"\\})");
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Asked before the output is read: if the process has ended by now, the text read next is
    // complete, and giving up misses nothing.
    const bool running = Running();
    std::smatch m;
    const auto err = Stderr();
    if (std::regex_search(err, m, line)) return static_cast<unsigned short>(std::stoul(m[1].str()));
    if (!running || std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ConsoleBinary() { return KORVANE_BINARY; }

std::string TestServerBinary() { return KORVANE_TEST_SERVER_BINARY; }

}  // namespace testsupport
