/*
 * Answers queries on stored machine samples as JSON: one route covers the whole fleet, the other a
 * single machine within a time window. Both turn their points into [time, value] pairs through the
 * same helper. Request times stay plain milliseconds until the range checks have passed, and only
 * then become clock time points.
 */
#include "server/devops/apis/machine_sample.hpp"

#include "base/biz/assert.hpp"
#include "base/ctx/path_ids.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/httpx/request.hpp"
#include "base/utils/json.hpp"
#include "server/devops/application/machine_sample_app.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace apis {

namespace {

using std::chrono::milliseconds;
using Clock = repository::SampleClock;

constexpr long long kDefaultPoints = 300;
constexpr long long kMaxPoints = 2000;
// 2200-01-01: later times would not fit the clock's nanoseconds.
constexpr long long kLatestTime = 7'258'118'400'000;

// The cast truncates, so fractions of a millisecond are dropped.
std::int64_t msOf(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

boost::json::array pairsOf(const std::vector<application::SeriesPoint>& points) {
  boost::json::array a;
  a.reserve(points.size());
  for (const auto& p : points) a.push_back(boost::json::array{p.Time, p.Value});
  return a;
}

}  // namespace

void MachineSample::Fleet(ctx::ReqCtx& rc) {
  boost::json::array machines;
  for (const auto& f : application::MachineSample->Fleet()) {
    boost::json::object o;
    o["id"] = f.Machine.Id;
    o["name"] = f.Machine.Name;
    o["ip"] = f.Machine.Ip;
    o["port"] = f.Machine.Port;
    o["latest"] = f.Latest ? utils::ToJson(*f.Latest) : boost::json::value();
    o["lastReachable"] = f.LastReachable;
    o["cpu"] = pairsOf(f.Cpu);
    machines.push_back(std::move(o));
  }
  rc.ResData = std::move(machines);
}

void MachineSample::History(ctx::ReqCtx& rc) {
  auto& g = *rc.HttpCtx;
  const auto id = GetMachineId(g);
  const auto now = msOf(Clock::now());
  const auto to = httpx::QueryInt(g, "to", now);
  biz::IsTrue(to >= 0 && to <= kLatestTime, "时间范围错误");
  // This default is derived only after `to` was checked, so the subtraction cannot overflow. Near
  // the epoch it is held at 0: a `to` of 1'000'000 would otherwise give -2'600'000.
  const auto from = httpx::QueryInt(g, "from", std::max(to - 3'600'000, 0LL));
  const auto points = httpx::QueryInt(g, "points", kDefaultPoints);
  // With `to` already capped at kLatestTime, from <= to bounds `from` as well, so both conversions
  // to time points below stay in range.
  biz::IsTrue(from >= 0 && from <= to, "时间范围错误");
  biz::IsTrue(points >= 2 && points <= kMaxPoints, "points错误");
  boost::json::object series;
  for (const auto& [name, values] :
       application::MachineSample->History(id, Clock::time_point(milliseconds(from)),
                                           Clock::time_point(milliseconds(to)), static_cast<std::size_t>(points)))
    series[name] = pairsOf(values);
  rc.ResData = boost::json::object{{"from", from}, {"to", to}, {"points", points}, {"series", std::move(series)}};
}

}  // namespace apis
