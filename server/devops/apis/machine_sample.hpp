#pragma once
// The routes of the stored status samples: the fleet's latest state and a
// machine's history. A valid token suffices, as for the status route.
namespace ctx { class ReqCtx; }

namespace apis {

class MachineSample {
 public:
  /// Every registered machine by id: id, name, ip, port, latest (its newest
  /// sample, null when there is none), lastReachable (time of its newest
  /// reachable sample in milliseconds since the epoch, 0 when none) and cpu
  /// (the last hour as [time, value] pairs: per minute the highest CPU per
  /// cent of its reachable samples).
  void Fleet(ctx::ReqCtx& rc);
  /// The path machine's samples between the query's from and to
  /// (milliseconds since the epoch; default the last hour up to now) as
  /// series of [time, value] pairs (see application::ChartSeries), each
  /// down-sampled to the query's points (default 300, 2 to 2000). Answers
  /// from, to, points and series. Raises "时间范围错误" when from is after to
  /// (also for times before 1970 or after 2199) and "points错误" outside 2 to
  /// 2000.
  void History(ctx::ReqCtx& rc);
};

}  // namespace apis
