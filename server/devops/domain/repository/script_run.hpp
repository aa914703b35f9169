#pragma once
// Reading and writing script runs and their targets. Every operation throws
// model::DbError when the database fails.
#include "base/model/operations.hpp"
#include "base/model/result.hpp"
#include "server/devops/domain/entity/script_run.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace repository {

class ScriptRun {
 public:
  virtual ~ScriptRun() = default;

  /// Inserts the run and writes its new id back.
  virtual void Create(entity::ScriptRun& run) = 0;
  /// Inserts the target and writes its new id back.
  virtual void CreateTarget(entity::ScriptRunTarget& target) = 0;
  /// The target started now: state running, start time.
  virtual void TargetStarted(std::uint64_t targetId) = 0;
  /// The target ended: its state, exit status, kept output, error, end time.
  virtual void TargetEnded(const entity::ScriptRunTarget& target) = 0;
  /// The run ended now with state.
  virtual void RunEnded(std::uint64_t runId, const std::string& state) = 0;
  virtual std::optional<entity::ScriptRun> GetRun(std::uint64_t runId) = 0;
  /// The run's targets in the order they were made (without output).
  virtual std::vector<entity::ScriptRunTarget> Targets(std::uint64_t runId) = 0;
  /// One target with its output.
  virtual std::optional<entity::ScriptRunTarget> GetTarget(std::uint64_t targetId) = 0;
  /// A page of runs, newest first.
  virtual model::PageResult Page(const model::PageParam& page) = 0;
  /// Runs of instance still waiting or running, and their targets, become
  /// "lost" (the instance ended without ending them).
  virtual void CloseLost(const std::string& instance) = 0;
  /// Deletes runs (and their targets) created more than days ago.
  virtual void DeleteOlderThan(int days) = 0;
};

}  // namespace repository
