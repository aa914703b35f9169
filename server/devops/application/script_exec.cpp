/*
 * Runs one command and waits for it, collecting the last bytes of its output on the side, and
 * turns a failure into one business error that carries them with the exit status.
 */
#include "server/devops/application/script_exec.hpp"

#include <boost/json.hpp>

#include <exception>
#include <functional>
#include <string_view>

#include "base/biz/assert.hpp"
#include "base/biz/biz_error.hpp"
#include "base/ctx/account_work.hpp"
#include "server/devops/infrastructure/machine/machine.hpp"
#include "server/devops/infrastructure/machine/output_tail.hpp"

namespace application {

std::string ExecScript(const std::shared_ptr<machine::Cli>& cli, const std::string& command, std::uint64_t accountId,
                       const ScriptExecLimits& limits) {
  // Declared outside the try so that the handler can still read what the Output callback put in.
  machine::OutputTail tail(limits.FailedOutputBytes);
  try {
    machine::RunOptions opts;
    opts.MaxOutput = limits.MaxOutput;
    opts.TimeLimit = limits.TimeLimit;
    opts.Watch = [accountId](std::function<void()> stop) {
      return std::shared_ptr<void>(ctx::RegisterAccountWork(accountId, std::move(stop)));
    };
    opts.Output = [&tail](std::string_view data) { tail.Append(data); };
    return cli->Run(command, opts);
  } catch (const std::exception&) {
    // Taken before the inner rethrow, which serves just to tell the type: a CommandFailed gives
    // its status, another std::exception leaves null.
    const auto err = std::current_exception();
    boost::json::value exitStatus = nullptr;
    try {
      throw;
    } catch (const machine::CommandFailed& e) {
      exitStatus = e.Status();
    } catch (const std::exception&) {
    }
    const boost::json::object data{{"output", tail.Text()}, {"exitStatus", exitStatus}};
    throw biz::BizError(400, "执行命令失败：" + biz::ErrorText(err), boost::json::serialize(data));
  }
}

}  // namespace application
