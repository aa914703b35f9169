#pragma once
// A run of a stored script on one or more machines (table t_script_run) and
// each machine's part of it (t_script_run_target).
#include "base/model/model.hpp"
#include "base/model/naming.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace entity {

struct ScriptRun : model::Model {
  std::uint64_t ScriptId = 0;
  std::string ScriptName;
  std::string Params;          // the run parameters as given, a JSON object
  int Parallel = 0;            // targets running at once at most
  int TimeoutSeconds = 0;      // time limit of each target
  int Targets = 0;             // machines in the run
  std::string State;           // running, done, cancelled, lost
  std::string Instance;        // the console instance that runs it
  model::Time EndTime;
};
BOOST_DESCRIBE_STRUCT(ScriptRun, (model::Model),
                      (ScriptId, ScriptName, Params, Parallel, TimeoutSeconds, Targets, State, Instance, EndTime))
MODEL_TABLE(ScriptRun)

struct ScriptRunTarget : model::Model {
  std::uint64_t RunId = 0;
  std::uint64_t MachineId = 0;
  std::string MachineName;
  std::string State;  // waiting, running, ok, failed, cancelled, timedout, lost
  std::optional<int> ExitStatus;
  model::Time StartTime;
  model::Time EndTime;
  std::string Output;            // the end of the output (script-run-keep-bytes)
  std::uint64_t OutputBytes = 0;  // bytes of output in all
  std::string Error;             // why it failed
};
BOOST_DESCRIBE_STRUCT(ScriptRunTarget, (model::Model),
                      (RunId, MachineId, MachineName, State, ExitStatus, StartTime, EndTime, Output, OutputBytes, Error))
MODEL_TABLE(ScriptRunTarget)

}  // namespace entity
