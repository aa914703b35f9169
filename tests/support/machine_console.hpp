#pragma once
// The real console with a signed-in operator, for tests of the machine routes.
#include "tests/support/console_server.hpp"
#include "tests/support/sshd_env.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>

namespace testsupport {

class WsClient;
class RawConn;

/// Has an open terminal's shell print its PID and returns it ("" when it did
/// not come within 10 s; the test fails then).
std::string ShellPid(WsClient& ws);

/// Opens a terminal over the plain socket c (target: the route with its
/// query), has its shell print its PID and returns it; from then on c reads
/// and answers nothing: a peer gone without a FIN.
std::string OpenGhost(RawConn& c, const std::string& target);

/// The body of POST /api/machines for the test account of env.
std::string MachineBody(const SshdEnv& env, const std::string& name, const std::string& password,
                        std::uint64_t id = 0);

/// The answer's body as JSON (null when it is not JSON).
boost::json::value JsonOf(const HttpResponse& res);

class MachineConsole {
 public:
  /// The console binary (no test routes) on its own schema; the known-hosts
  /// file is the default one beside its configuration.
  explicit MachineConsole(const std::string& name);

  ConsoleServer& Server() { return server_; }
  std::string KnownHostsFile() const { return server_.Dir().Path() + "/known_hosts"; }

  /// A request with the operator's token; the envelope as JSON.
  boost::json::value Get(const std::string& target) const;
  boost::json::value Post(const std::string& target, const std::string& body) const;
  /// Saves the machine of env under name with its own password.
  boost::json::value Save(const SshdEnv& env, const std::string& name = "m", std::uint64_t id = 0) const;
  boost::json::value Top(std::uint64_t machineId) const;
  /// The id of the newest machine row, 0 when there is none.
  std::uint64_t LastMachineId();

 private:
  ConsoleServer server_;
  std::string token_;
};

}  // namespace testsupport
