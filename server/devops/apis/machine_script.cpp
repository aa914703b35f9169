/*
 * Lists, saves, deletes and runs stored scripts. A run loads the script, checks that it may run on
 * the route's machine, takes parameters and a time limit from the query, fills the template and
 * hands the command to ExecScript, whose output becomes the answer. The checks in this path raise
 * before a command is started.
 */
#include "server/devops/apis/machine_script.hpp"

#include "base/biz/assert.hpp"
#include "base/biz/biz_error.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/httpx/http_ctx.hpp"
#include "base/httpx/request.hpp"
#include "base/utils/json.hpp"
#include "base/utils/struct_copy.hpp"
#include "base/utils/template.hpp"
#include "server/devops/apis/form/machine_script.hpp"
#include "base/ctx/path_ids.hpp"
#include "server/devops/apis/vo/machine_script.hpp"
#include "server/devops/application/machine_app.hpp"
#include "server/devops/application/machine_script_app.hpp"
#include "server/devops/application/script_exec.hpp"
#include "base/utils/str_utils.hpp"

#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace apis {

std::map<std::string, std::string> ScriptParams(const httpx::HttpCtx& g) {
  constexpr std::string_view prefix = "params[";
  std::map<std::string, std::string> params;
  for (const auto& [key, value] : g.Req().Query) {
    // The prefix has 7 characters, so a size of 8 or less means an empty name, as in "params[]".
    // The key "params[a]" has 9 and yields substr(7, 1), which is "a".
    if (key.size() <= prefix.size() + 1 || key.compare(0, prefix.size(), prefix) != 0 || key.back() != ']') continue;
    params.emplace(key.substr(prefix.size(), key.size() - prefix.size() - 1), value);  // the first value counts
  }
  return params;
}

void MachineScript::MachineScripts(ctx::ReqCtx& rc) {
  entity::MachineScript condition;
  condition.MachineId = GetMachineId(*rc.HttpCtx);
  std::vector<vo::MachineScriptVO> list;
  rc.ResData = utils::ToJson(MachineScriptApp->GetPageList(condition, httpx::GetPageParam(*rc.HttpCtx), list));
}

void MachineScript::SaveMachineScript(ctx::ReqCtx& rc) {
  form::MachineScriptForm f;
  httpx::BindJsonAndValid(*rc.HttpCtx, f);
  rc.ReqParam = utils::ToJson(f);
  entity::MachineScript script;
  utils::Copy(&script, f);
  // This follows the copy, so what it sets is not overwritten by the form's values.
  script.SetBaseInfo(rc.Account());
  MachineScriptApp->Save(script);
}

void MachineScript::DeleteMachineScript(ctx::ReqCtx& rc) {
  const auto scriptId = GetMachineScriptId(*rc.HttpCtx);
  // The script is loaded before it is deleted, both to refuse an unknown id and because the
  // request's parameters record its name, description and text, which are needed while the row
  // still exists.
  const auto script = MachineScriptApp->GetById(scriptId);
  biz::NotNil(script, "该脚本不存在");
  rc.ReqParam = boost::json::string(fmt::format("[scriptId: {}, name: {}, desc: {}, script: {}]", script->Id,
                                                script->Name, script->Description, script->Script));
  MachineScriptApp->Delete(scriptId);
}

std::chrono::seconds RunTimeLimit(const httpx::HttpCtx& g, std::chrono::seconds limit) {
  const auto [text, present] = g.GetQuery("timeout");
  if (!present) return limit;
  const auto asked = utils::ParseInt(text);
  biz::IsTrue(asked && *asked > 0, "timeout错误");
  // The query can shorten the limit but not extend it: with a limit of 60 seconds, timeout=10
  // gives 10 and timeout=600 gives 60.
  return std::min(limit, std::chrono::seconds(*asked));
}

void MachineScript::RunMachineScript(ctx::ReqCtx& rc) {
  const auto scriptId = GetMachineScriptId(*rc.HttpCtx);
  const auto machineId = GetMachineId(*rc.HttpCtx);
  const auto script = MachineScriptApp->GetById(scriptId, {"MachineId", "Name", "Script"});
  biz::NotNil(script, "该脚本不存在");
  // A shared script passes for whichever machine the route names; any other script must carry that
  // machine's id.
  biz::IsTrue(script->MachineId == entity::kCommonScriptMachineId || script->MachineId == machineId,
              "该脚本不属于该机器");
  const auto params = ScriptParams(*rc.HttpCtx);
  const auto timeLimit = RunTimeLimit(*rc.HttpCtx, RunTimeout);
  const auto cli = MachineApp->GetCli(machineId);
  const auto command = utils::TemplateParse(script->Script, params);
  // Set before the run, so a run that throws still leaves its machine and script on the request
  // context.
  rc.ReqParam = boost::json::string(fmt::format("[machineId: {}, scriptId: {}, name: {}]", machineId, scriptId,
                                                script->Name));
  const auto output =
      application::ExecScript(cli, command, rc.Account()->Id, {OutputLimit, timeLimit, kFailedOutputBytes});
  rc.ResData = boost::json::string(output);
}

}  // namespace apis
