#pragma once
// The real console for the machine-script routes: an operator holding the
// script codes, the shared private sshd saved as a machine, scripts put
// straight into the schema.
#include "tests/support/sshd_env.hpp"
#include "tests/support/sys_console.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class ScriptConsole {
 public:
  explicit ScriptConsole(const std::string& name, ConsoleOptions opts = {});
  /// The same with the machine on the given server (e.g. a PrivateSshd's)
  /// and more codes for the operator (say "machine:script:fanout").
  ScriptConsole(const std::string& name, SshdEnv sshd, ConsoleOptions opts = {},
                const std::vector<std::string>& moreCodes = {});

  SysConsole& Console() { return console_; }
  ConsoleServer& Server() { return console_.Server(); }
  const SshdEnv& Sshd() const { return sshd_; }
  /// The token of the operator holding machine:script:save, :del and :run.
  const std::string& Token() const { return token_; }
  /// The id of the sshd saved as a machine through the API.
  std::uint64_t MachineId() const { return machineId_; }

  /// Stores a script row (id 0: the next id) and returns its id.
  std::uint64_t AddScript(std::uint64_t machineId, const std::string& name, const std::string& script,
                          std::uint64_t id = 0);
  /// Stores a machine row that no connection reaches and returns its id.
  std::uint64_t AddUnreachableMachine();
  /// GET /api/machines/MACHINE/scripts/SCRIPT/run?QUERY as the operator.
  JsonAnswer Run(const std::string& machine, const std::string& script, const std::string& query = "");
  JsonAnswer Run(std::uint64_t machine, std::uint64_t script, const std::string& query = "");
  /// A request as the operator.
  JsonAnswer Call(const std::string& method, const std::string& target, const std::string& body = "");

 private:
  SysConsole console_;
  ClosedPort closed_;  // where the unreachable machine points
  SshdEnv sshd_;
  std::string token_;
  std::uint64_t machineId_ = 0;
};

}  // namespace testsupport
