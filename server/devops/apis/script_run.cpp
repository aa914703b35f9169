/*
 * Starts script runs on several machines and reports on them. Starting validates the form, loads
 * the script, reduces the machine list to distinct ids and passes one filled-in command with its
 * limits to ScriptRuns. The other routes work on a run by its id: they read its row and targets,
 * fetch a target's output from an offset, or cancel it. The work itself is left to ScriptRuns.
 */
#include "server/devops/apis/script_run.hpp"

#include "base/biz/assert.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/httpx/http_ctx.hpp"
#include "base/httpx/request.hpp"
#include "base/utils/json.hpp"
#include "base/utils/template.hpp"
#include "server/devops/apis/form/script_run.hpp"
#include "server/devops/application/machine_script_app.hpp"
#include "server/devops/application/script_runs.hpp"
#include "server/devops/domain/entity/machine_script.hpp"
#include "server/devops/domain/repository/script_run.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace apis {

namespace {

std::uint64_t pathId(const httpx::HttpCtx& g, std::string_view name) {
  // The lower bound of 1 keeps negative numbers away from the cast to unsigned.
  return static_cast<std::uint64_t>(httpx::PathParamInt(g, name, 1));
}

std::uint64_t runId(const httpx::HttpCtx& g) { return pathId(g, "runId"); }

}  // namespace

void ScriptRun::StartScriptRun(ctx::ReqCtx& rc) {
  form::ScriptRunForm f;
  httpx::BindJsonAndValid(*rc.HttpCtx, f);
  rc.ReqParam = utils::ToJson(f);
  biz::IsTrue(f.ScriptId > 0, "scriptId错误");
  biz::IsTrue(!f.MachineIds.empty(), "请选择机器");
  // The limit applies to the ids as sent, before duplicates are dropped.
  biz::IsTrue(f.MachineIds.size() <= kMaxRunTargets, fmt::format("一次最多在 {} 台机器上执行", kMaxRunTargets));
  biz::IsTrue(f.Parallel >= 0 && f.Timeout >= 0, "parallel或timeout错误");
  const auto script = Scripts->GetById(f.ScriptId, {"MachineId", "Name", "Script"});
  biz::NotNil(script, "该脚本不存在");
  std::vector<std::uint64_t> machines;
  std::set<std::uint64_t> seen;
  for (auto id : f.MachineIds) {
    biz::IsTrue(id > 0, "machineId错误");
    // A machine's own script accepts only that machine's id, so one foreign id in the list refuses
    // the whole request before anything starts.
    biz::IsTrue(script->MachineId == entity::kCommonScriptMachineId || script->MachineId == id, "该脚本不属于该机器");
    // insert reports true only for the first sight of an id, which drops repeats and keeps the
    // order: [3, 1, 3] becomes [3, 1].
    if (seen.insert(id).second) machines.push_back(id);
  }
  application::ScriptRunRequest req;
  req.ScriptId = f.ScriptId;
  req.ScriptName = script->Name;
  req.Command = utils::TemplateParse(script->Script, f.Params);
  req.ParamsJson = boost::json::serialize(utils::ToJson(f.Params));
  req.MachineIds = std::move(machines);
  // A parallel of 0 selects 10 here, whereas a timeout of 0 is passed on as zero seconds.
  req.Parallel = f.Parallel > 0 ? f.Parallel : 10;
  req.Timeout = std::chrono::seconds(f.Timeout);
  rc.ResData = Runs->Start(req, *rc.Account());
}

void ScriptRun::ScriptRuns(ctx::ReqCtx& rc) {
  rc.ResData = utils::ToJson(Runs->Repo().Page(httpx::GetPageParam(*rc.HttpCtx)));
}

void ScriptRun::GetScriptRun(ctx::ReqCtx& rc) {
  const auto id = runId(*rc.HttpCtx);
  const auto run = Runs->Repo().GetRun(id);
  // An unknown run ends here, before it is dereferenced and its targets are read.
  biz::NotNil(run, "该执行不存在");
  rc.ResData = boost::json::object{{"run", utils::ToJson(*run)}, {"targets", utils::ToJson(Runs->Repo().Targets(id))}};
}

void ScriptRun::ScriptRunOutput(ctx::ReqCtx& rc) {
  const auto targetId = pathId(*rc.HttpCtx, "targetId");
  const auto offset = httpx::QueryInt(*rc.HttpCtx, "offset", 0);
  // Checked before the cast, which would turn a negative offset into a huge position.
  biz::IsTrue(offset >= 0, "offset错误");
  const auto out = Runs->Output(runId(*rc.HttpCtx), targetId, static_cast<std::uint64_t>(offset));
  rc.ResData = boost::json::object{{"total", out.Total}, {"from", out.From}, {"data", out.Data}, {"state", out.State}};
}

void ScriptRun::CancelScriptRun(ctx::ReqCtx& rc) {
  const auto id = runId(*rc.HttpCtx);
  rc.ReqParam = boost::json::string(fmt::format("[runId: {}]", id));
  Runs->Cancel(id);
}

}  // namespace apis
