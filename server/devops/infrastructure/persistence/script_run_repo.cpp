/*
 * Keeps script runs and their targets in two tables tied by run_id. Inserts and lookups by id use
 * the generic model operations, while state changes are hand-written updates that name just the
 * columns they set. A target is marked running, then ended with its result; the run row is ended
 * by a call of its own. Closing lost runs and deleting old ones touch both tables, targets first,
 * because the targets are found by joining to their run.
 */
#include "server/devops/infrastructure/persistence/script_run_repo.hpp"

#include "base/model/db.hpp"
#include "base/model/operations.hpp"

#include <chrono>
#include <vector>

namespace persistence {

std::shared_ptr<repository::ScriptRun> ScriptRunDao;

namespace {

model::SqlValue now() { return model::TimePoint(std::chrono::system_clock::now()); }

// Parameters are bound in the order of the question marks. The result is dropped, so callers do
// not learn whether a row matched.
void exec(std::string_view sql, std::vector<model::SqlValue> params) { model::detail::CurrentDb()->Exec(sql, params); }

class scriptRunRepo final : public repository::ScriptRun {
 public:
  void Create(entity::ScriptRun& run) override { model::Insert(run); }

  void CreateTarget(entity::ScriptRunTarget& target) override { model::Insert(target); }

  void TargetStarted(std::uint64_t targetId) override {
    exec("UPDATE t_script_run_target SET state = 'running', start_time = ?, update_time = ? WHERE id = ?",
         {now(), now(), model::ToSql(targetId)});
  }

  // The end time comes from the clock here, not from the entity passed in. The id is bound last,
  // to match the WHERE.
  void TargetEnded(const entity::ScriptRunTarget& t) override {
    exec("UPDATE t_script_run_target SET state = ?, exit_status = ?, end_time = ?, output = ?, output_bytes = ?, "
         "error = ?, update_time = ? WHERE id = ?",
         {model::ToSql(t.State), model::ToSql(t.ExitStatus), now(), model::ToSql(t.Output), model::ToSql(t.OutputBytes),
          model::ToSql(t.Error), now(), model::ToSql(t.Id)});
  }

  void RunEnded(std::uint64_t runId, const std::string& state) override {
    exec("UPDATE t_script_run SET state = ?, end_time = ?, update_time = ? WHERE id = ?",
         {model::ToSql(state), now(), now(), model::ToSql(runId)});
  }

  std::optional<entity::ScriptRun> GetRun(std::uint64_t runId) override {
    return model::FindById<entity::ScriptRun>(runId);
  }

  // Leaves out the output text and reads only its size, so listing a run does not load what every
  // target printed. Output in these entities keeps its default; GetTarget looks a target up
  // without this column list.
  std::vector<entity::ScriptRunTarget> Targets(std::uint64_t runId) override {
    std::vector<entity::ScriptRunTarget> list;
    model::GetListBySql2Model(
        "SELECT id, create_time, creator_id, creator, run_id, machine_id, machine_name, state, exit_status, "
        "start_time, end_time, output_bytes, error FROM t_script_run_target WHERE run_id = ? ORDER BY id",
        list, runId);
    return list;
  }

  std::optional<entity::ScriptRunTarget> GetTarget(std::uint64_t targetId) override {
    return model::FindById<entity::ScriptRunTarget>(targetId);
  }

  model::PageResult Page(const model::PageParam& page) override {
    std::vector<entity::ScriptRun> list;
    return model::GetPage(page, entity::ScriptRun{}, list);
  }

  void CloseLost(const std::string& instance) override {
    // Must run before the next statement: it finds targets through runs still 'running', a state
    // the next one takes away. Targets that already ended keep their state.
    exec("UPDATE t_script_run_target t JOIN t_script_run r ON r.id = t.run_id SET t.state = 'lost', t.end_time = ? "
         "WHERE r.instance = ? AND r.state = 'running' AND t.state IN ('waiting', 'running')",
         {now(), model::ToSql(instance)});
    exec("UPDATE t_script_run SET state = 'lost', end_time = ? WHERE instance = ? AND state = 'running'",
         {now(), model::ToSql(instance)});
  }

  void DeleteOlderThan(int days) override {
    // One cutoff serves both deletes, so they pick by the same moment: 30 days gives now minus 720
    // hours. A run created exactly at the cutoff stays.
    const model::SqlValue before =
        model::TimePoint(std::chrono::system_clock::now() - std::chrono::hours(24) * days);
    // The join needs the run row for its create_time, so deleting the runs first would leave
    // targets this statement no longer finds.
    exec("DELETE t FROM t_script_run_target t JOIN t_script_run r ON r.id = t.run_id WHERE r.create_time < ?",
         {before});
    exec("DELETE FROM t_script_run WHERE create_time < ?", {before});
  }
};

}  // namespace

std::shared_ptr<repository::ScriptRun> NewScriptRunRepo() { return std::make_shared<scriptRunRepo>(); }

}  // namespace persistence
