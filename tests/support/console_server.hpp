#pragma once
// A running console (or test server) on a free port, with its own schema in
// the private MariaDB and its own configuration file.
#include "tests/support/http_client.hpp"
#include "tests/support/mysql_env.hpp"
#include "tests/support/server_process.hpp"

#include <memory>
#include <string>

namespace testsupport {

struct ConsoleOptions {
  bool TestRoutes = true;        // the test server with /api/test routes
  bool Cors = false;
  std::string Model = "release";
  std::string ExtraServerYaml;   // more lines of the server section, indented by two spaces
  std::string ExtraYaml;         // more top-level sections
  bool WithApp = true;
  std::vector<std::string> Launcher;  // runs the binary through this command line (e.g. prlimit ...)
};

class ConsoleServer {
 public:
  explicit ConsoleServer(const std::string& name, ConsoleOptions opts = {});
  /// A console on an existing server (for example a private MariaDB of the test).
  ConsoleServer(const std::string& name, const MysqlEnv& env, ConsoleOptions opts = {});
  ~ConsoleServer();

  unsigned short Port() const { return port_; }
  const std::string& JwtKey() const { return jwtKey_; }
  TestSchema& Schema() { return *schema_; }
  ServerProcess& Process() { return *proc_; }
  const TempDir& Dir() const { return dir_; }

  HttpResponse Call(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::map<std::string, std::string>& headers = {}) const {
    return HttpCall(port_, method, target, body, headers);
  }
  /// Waits until standard error holds text (operation-log lines come after the answer).
  bool WaitForLog(const std::string& text) { return proc_->WaitForStderr(text, std::chrono::seconds(10)); }

 private:
  TempDir dir_;
  std::unique_ptr<TestSchema> schema_;
  std::unique_ptr<ServerProcess> proc_;
  unsigned short port_ = 0;
  std::string jwtKey_;
};

}  // namespace testsupport
