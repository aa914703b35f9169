#pragma once
// One run of a stored script on one machine, waited for by its request.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace machine { class Cli; }

namespace application {

struct ScriptExecLimits {
  std::size_t MaxOutput = 0;            // most bytes of output (0: no limit)
  std::chrono::seconds TimeLimit{0};    // longest the run may last
  std::size_t FailedOutputBytes = 0;    // bytes of a failed run's output its error keeps (the last ones)
};

/// Runs command on cli's machine for the account accountId and returns its
/// output. The run ends when the account is disabled or its password reset.
/// A failed run raises the business error "执行命令失败：<why>" (status 400)
/// with the data {"output": the last FailedOutputBytes of its output,
/// "exitStatus": the status, or null when it has none}.
std::string ExecScript(const std::shared_ptr<machine::Cli>& cli, const std::string& command, std::uint64_t accountId,
                       const ScriptExecLimits& limits);

}  // namespace application
