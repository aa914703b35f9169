/*
 * Stores the periodic load samples of machines and answers the queries built on them: the latest
 * state, CPU peaks per minute, last reachable times and the samples of a time range. Entities
 * carry time as milliseconds since the epoch and the database as a time point, so each read and
 * write converts between the two. One shared column list ties the insert, the selects and the row
 * reader together. Sweep keeps the table small by dropping old samples, thinning those older than
 * a day and removing those of deleted machines.
 */
#include "server/devops/infrastructure/persistence/machine_sample_repo.hpp"

#include "base/global/global.hpp"
#include "base/model/db.hpp"
#include "base/model/db_error.hpp"
#include "base/model/sql_value.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace persistence {

std::shared_ptr<repository::MachineSample> MachineSampleDao;

namespace {

using std::chrono::milliseconds;
using Clock = repository::SampleClock;

// The order is a contract: sampleOf reads by position and Insert binds by position. A new column
// must be added at the same place in all three, with one more placeholder in the INSERT.
constexpr std::string_view kColumns =
    "machine_id, sample_time, reachable, error, cpu_us, cpu_sy, cpu_id, cpu_wa, mem_total, mem_used, mem_avail, "
    "swap_total, swap_used, load1, load5, load15, tasks, users, cores, uptime";

model::Db& db() {
  if (!global::Db) throw model::DbError("the database is not open");
  return *global::Db;
}

Clock::time_point timeOf(std::int64_t ms) { return Clock::time_point(milliseconds(ms)); }

// Anything finer than a millisecond is cut off, so a time may come back slightly earlier than it
// was given.
std::int64_t msOf(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// Expects a row selected with kColumns; i walks the columns in that order, and the names passed
// along do not choose the column.
entity::MachineSample sampleOf(const std::vector<model::SqlValue>& row) {
  entity::MachineSample s;
  model::TimePoint time;
  std::size_t i = 0;
  model::FromSql(row[i++], s.MachineId, "machine_id");
  model::FromSql(row[i++], time, "sample_time");
  s.Time = msOf(time);
  model::FromSql(row[i++], s.Reachable, "reachable");
  model::FromSql(row[i++], s.Error, "error");
  model::FromSql(row[i++], s.CpuUs, "cpu_us");
  model::FromSql(row[i++], s.CpuSy, "cpu_sy");
  model::FromSql(row[i++], s.CpuId, "cpu_id");
  model::FromSql(row[i++], s.CpuWa, "cpu_wa");
  model::FromSql(row[i++], s.MemTotal, "mem_total");
  model::FromSql(row[i++], s.MemUsed, "mem_used");
  model::FromSql(row[i++], s.MemAvail, "mem_avail");
  model::FromSql(row[i++], s.SwapTotal, "swap_total");
  model::FromSql(row[i++], s.SwapUsed, "swap_used");
  model::FromSql(row[i++], s.Load1, "load1");
  model::FromSql(row[i++], s.Load5, "load5");
  model::FromSql(row[i++], s.Load15, "load15");
  model::FromSql(row[i++], s.Tasks, "tasks");
  model::FromSql(row[i++], s.Users, "users");
  model::FromSql(row[i++], s.Cores, "cores");
  model::FromSql(row[i++], s.Uptime, "uptime");
  return s;
}

std::vector<entity::MachineSample> samplesOf(const model::ResultSet& rs) {
  std::vector<entity::MachineSample> out;
  out.reserve(rs.Rows.size());
  for (const auto& row : rs.Rows) out.push_back(sampleOf(row));
  return out;
}

class machineSampleRepo final : public repository::MachineSample {
 public:
  void Insert(const entity::MachineSample& s) override {
    const std::vector<model::SqlValue> params{
        model::ToSql(s.MachineId), model::ToSql(timeOf(s.Time)), model::ToSql(s.Reachable), model::ToSql(s.Error),
        model::ToSql(s.CpuUs),     model::ToSql(s.CpuSy),        model::ToSql(s.CpuId),     model::ToSql(s.CpuWa),
        model::ToSql(s.MemTotal),  model::ToSql(s.MemUsed),      model::ToSql(s.MemAvail),  model::ToSql(s.SwapTotal),
        model::ToSql(s.SwapUsed),  model::ToSql(s.Load1),        model::ToSql(s.Load5),     model::ToSql(s.Load15),
        model::ToSql(s.Tasks),     model::ToSql(s.Users),        model::ToSql(s.Cores),     model::ToSql(s.Uptime)};
    // 20 placeholders for the 20 names in kColumns.
    db().Exec("INSERT INTO t_machine_sample (" + std::string(kColumns) +
                  ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              params);
  }

  std::vector<repository::SampledMachine> Machines() override {
    std::vector<repository::SampledMachine> out;
    for (const auto& row : db().Query("SELECT id, name, ip, port FROM t_machine ORDER BY id").Rows) {
      repository::SampledMachine m;
      model::FromSql(row[0], m.Id, "id");
      model::FromSql(row[1], m.Name, "name");
      model::FromSql(row[2], m.Ip, "ip");
      model::FromSql(row[3], m.Port, "port");
      out.push_back(std::move(m));
    }
    return out;
  }

  std::vector<entity::MachineSample> Latest() override {
    // The newest time per machine comes from the index alone; of two samples
    // of one machine with the same time the first is taken.
    auto all = samplesOf(db().Query("SELECT " + std::string(kColumns) +
                                    " FROM t_machine_sample WHERE (machine_id, sample_time) IN (SELECT machine_id, "
                                    "MAX(sample_time) FROM t_machine_sample GROUP BY machine_id) "
                                    "AND machine_id IN (SELECT id FROM t_machine) ORDER BY machine_id, id"));
    // unique drops only neighbours that are equal, so it relies on the ORDER BY machine_id above;
    // the id as second key makes the row inserted first the one that stays.
    all.erase(std::unique(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.MachineId == b.MachineId; }),
              all.end());
    return all;
  }

  // One point per machine and minute, reachable samples only. Busy is 100 minus idle, held within
  // 0 to 100: idle values 40 and 12.5 in one minute give 60 and 87.5, so the point is 87.5. Its
  // time is that of the first sample counted in the minute, not of the busiest one. When from
  // falls inside a minute, that minute covers only its later part.
  std::vector<repository::MachinePoint> BusiestCpuPerMinute(Clock::time_point from) override {
    const std::vector<model::SqlValue> params{model::ToSql(from)};
    // Minutes counted from year 0 (TO_SECONDS), which does not depend on the
    // session's time zone.
    const auto rs = db().Query(
        "SELECT machine_id, MIN(sample_time), LEAST(GREATEST(MAX(100 - cpu_id), 0), 100) FROM t_machine_sample "
        "WHERE sample_time >= ? AND reachable = 1 GROUP BY machine_id, TO_SECONDS(sample_time) DIV 60 "
        "ORDER BY machine_id, 2",
        params);
    std::vector<repository::MachinePoint> out;
    out.reserve(rs.Rows.size());
    for (const auto& row : rs.Rows) {
      repository::MachinePoint p;
      model::TimePoint time;
      model::FromSql(row[0], p.MachineId, "machine_id");
      model::FromSql(row[1], time, "sample_time");
      model::FromSql(row[2], p.Value, "cpu");
      p.Time = msOf(time);
      out.push_back(p);
    }
    return out;
  }

  // A machine that was never reachable has no entry, and one already deleted may still have one
  // until the next Sweep. The order is not defined.
  std::vector<std::pair<std::uint64_t, std::int64_t>> LastReachableTimes() override {
    const auto rs =
        db().Query("SELECT machine_id, MAX(sample_time) FROM t_machine_sample WHERE reachable = 1 GROUP BY machine_id");
    std::vector<std::pair<std::uint64_t, std::int64_t>> out;
    for (const auto& row : rs.Rows) {
      std::uint64_t id = 0;
      model::TimePoint time;
      model::FromSql(row[0], id, "machine_id");
      model::FromSql(row[1], time, "sample_time");
      out.emplace_back(id, msOf(time));
    }
    return out;
  }

  // Both ends are included; samples with the same time come in the order of their ids.
  std::vector<entity::MachineSample> Between(std::uint64_t machineId, Clock::time_point from,
                                             Clock::time_point to) override {
    const std::vector<model::SqlValue> params{model::ToSql(machineId), model::ToSql(from), model::ToSql(to)};
    return samplesOf(db().Query("SELECT " + std::string(kColumns) +
                                    " FROM t_machine_sample WHERE machine_id = ? AND sample_time BETWEEN ? AND ? "
                                    "ORDER BY sample_time, id",
                                params));
  }

  // Works in three steps and returns the sum of rows they deleted. Times are taken relative to the
  // now passed in, not to the database's clock.
  std::uint64_t Sweep(Clock::time_point now, std::chrono::hours retention) override {
    const std::vector<model::SqlValue> expired{model::ToSql(now - retention)};
    // A sample exactly as old as the retention is kept.
    auto deleted = db().Exec("DELETE FROM t_machine_sample WHERE sample_time < ?", expired).AffectedRows;
    // Beyond a day, one sample per machine and slot stays, the one with the lowest id: of 10:01,
    // 10:04, 10:09 and 10:12, stored in that order, 10:01 and 10:12 remain. The limit is bound
    // twice, since a slot may straddle it: without the outer condition, samples of that slot
    // younger than a day would go too. Running it again deletes nothing more from a slot already
    // thinned.
    const auto dayAgo = model::ToSql(now - std::chrono::hours(24));
    const std::vector<model::SqlValue> older{dayAgo, dayAgo};
    // Slots of 10 minutes counted from year 0, so that they do not depend on
    // the session's time zone.
    deleted += db().Exec(
                       "DELETE s FROM t_machine_sample s JOIN ("
                       "SELECT machine_id, TO_SECONDS(sample_time) DIV 600 AS slot, MIN(id) AS kept "
                       "FROM t_machine_sample WHERE sample_time < ? GROUP BY machine_id, slot) k "
                       "ON s.machine_id = k.machine_id AND TO_SECONDS(s.sample_time) DIV 600 = k.slot AND s.id <> k.kept "
                       "WHERE s.sample_time < ?",
                       older)
                   .AffectedRows;
    // Samples whose machine has no row any more; deleting a machine does not remove them itself,
    // and Latest leaves them out in the meantime.
    deleted += db().Exec("DELETE s FROM t_machine_sample s LEFT JOIN t_machine m ON m.id = s.machine_id "
                         "WHERE m.id IS NULL")
                   .AffectedRows;
    return deleted;
  }
};

}  // namespace

std::shared_ptr<repository::MachineSample> NewMachineSampleRepo() { return std::make_shared<machineSampleRepo>(); }

}  // namespace persistence
