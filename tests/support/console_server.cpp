/*
 * Starts a console process for a test and returns from the constructor once it listens. The schema
 * is created first because the configuration written to dir_ names it; the process then runs in
 * that directory and finds the file by its relative name. Port 0 in the file leaves the choice of
 * port to the process, and WaitForListening reports the result that Call uses. The destructor
 * kills the process before the members, and with them the schema, are destroyed.
 */
#include "tests/support/console_server.hpp"

#include <stdexcept>

namespace testsupport {

ConsoleServer::ConsoleServer(const std::string& name, ConsoleOptions opts)
    : ConsoleServer(name, ReadMysqlEnv(), std::move(opts)) {}

ConsoleServer::ConsoleServer(const std::string& name, const MysqlEnv& env, ConsoleOptions opts)
    : dir_("kv-" + name), schema_(std::make_unique<TestSchema>(env, name)) {
  jwtKey_ = "test-key-" + name + "-0123456789abcdef";
  const auto& s = schema_->Env();
  std::string yaml;
  if (opts.WithApp) yaml += "app:\n  name: korvane\n  version: test\n";
  yaml += "server:\n  port: 0\n  model: " + opts.Model +
          "\n  cors: " + (opts.Cors ? "true" : "false") + "\n  jwt-key: " + jwtKey_ +
          "\n  secret-key: 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n" + opts.ExtraServerYaml;
  yaml += "mysql:\n  host: " + s.Host + ":" + std::to_string(s.Port) + "\n  username: " + s.User + "\n  password: " + s.Password +
          "\n  db-name: " + schema_->Name() +
          "\n  config: charset=utf8mb4&loc=Local&parseTime=true\n  max-idle-conns: 4\n  max-open-conns: 16\n";
  yaml += opts.ExtraYaml;
  dir_.Write("config.yml", yaml);
  const auto binary = opts.TestRoutes ? TestServerBinary() : ConsoleBinary();
  std::vector<std::string> args{"-e", "config.yml"};
  if (!opts.Launcher.empty()) {
    // Both inserts go to the front, so the line is built backwards: with Launcher {"prlimit",
    // "--nofile=64"} the arguments become --nofile=64, binary, -e, config.yml, and prlimit is the
    // program started.
    args.insert(args.begin(), binary);
    args.insert(args.begin(), opts.Launcher.begin() + 1, opts.Launcher.end());
  }
  proc_ = std::make_unique<ServerProcess>(opts.Launcher.empty() ? binary : opts.Launcher.front(), args, dir_.Path());
  const auto port = proc_->WaitForListening(std::chrono::seconds(60));
  if (!port) throw std::runtime_error("the console did not start listening:\n" + proc_->Stderr());
  port_ = *port;
}

ConsoleServer::~ConsoleServer() { proc_->Kill(); }

}  // namespace testsupport
