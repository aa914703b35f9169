/*
 * Sets up a console with an operator and one saved machine, then lets tests add script rows and
 * run them over HTTP. The constructor first obtains the operator's token, because Call sends it
 * with each request, and then saves the machine through the API. Scripts and the unreachable
 * machine are written by SQL instead, bypassing the routes.
 */
#include "tests/support/script_console.hpp"

#include "tests/support/machine_console.hpp"

#include <stdexcept>

namespace testsupport {

ScriptConsole::ScriptConsole(const std::string& name, ConsoleOptions opts)
    : ScriptConsole(name, SshdFromEnv(), std::move(opts)) {}

ScriptConsole::ScriptConsole(const std::string& name, SshdEnv sshd, ConsoleOptions opts,
                             const std::vector<std::string>& moreCodes)
    : console_(name, std::move(opts)), sshd_(std::move(sshd)) {
  std::vector<std::string> codes{"machine:script:save", "machine:script:del", "machine:script:run"};
  // The extra codes must be in the list before the operator is created, as the token is obtained
  // once and kept.
  codes.insert(codes.end(), moreCodes.begin(), moreCodes.end());
  token_ = console_.Operator(codes);
  const auto saved = Call("POST", "/api/machines", MachineBody(sshd_, "sshd", sshd_.Password));
  if (saved.Body.is_null() || saved.Code() != 200) throw std::runtime_error("saving the test machine failed");
  // The new row is taken to be the one with the highest id, so nothing else may add a machine
  // between the request and this query.
  machineId_ = std::stoull(console_.Scalar("SELECT MAX(id) FROM `{db}`.t_machine"));
}

std::uint64_t ScriptConsole::AddScript(std::uint64_t machineId, const std::string& name, const std::string& script,
                                       std::uint64_t id) {
  // The id column is named only when the caller gives an id; with 0 the database assigns one,
  // which is read back below as the highest. A row with a lower explicit id is therefore returned
  // by its own number, not by the query.
  console_.Sql("INSERT INTO t_machine_script (" + std::string(id != 0 ? "id, " : "") +
               "name, machine_id, type, description, script, create_time, creator) VALUES (" +
               (id != 0 ? std::to_string(id) + ", " : "") + SqlLiteral(name) + ", " + std::to_string(machineId) +
               ", 1, 'd', " + SqlLiteral(script) + ", NOW(), 'seed')");
  return id != 0 ? id : std::stoull(console_.Scalar("SELECT MAX(id) FROM `{db}`.t_machine_script"));
}

std::uint64_t ScriptConsole::AddUnreachableMachine() {
  // closed_ keeps its port bound without listening for as long as this object lives, so
  // connections to this row's address are refused.
  console_.Sql("INSERT INTO t_machine (name, ip, port, username, password) VALUES ('off', '127.0.0.1', " +
               std::to_string(closed_.Port()) + ", 'nobody', '')");
  return std::stoull(console_.Scalar("SELECT MAX(id) FROM `{db}`.t_machine"));
}

JsonAnswer ScriptConsole::Run(const std::string& machine, const std::string& script, const std::string& query) {
  // The ids are text so that a test can also send ones that are not numbers. The query is appended
  // as it is, so the caller must have encoded it.
  return Call("GET", "/api/machines/" + machine + "/scripts/" + script + "/run" + (query.empty() ? "" : "?" + query));
}

JsonAnswer ScriptConsole::Run(std::uint64_t machine, std::uint64_t script, const std::string& query) {
  return Run(std::to_string(machine), std::to_string(script), query);
}

JsonAnswer ScriptConsole::Call(const std::string& method, const std::string& target, const std::string& body) {
  return console_.Call(method, target, token_, body);
}

}  // namespace testsupport
