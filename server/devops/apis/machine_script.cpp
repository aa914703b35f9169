#include "server/devops/apis/machine_script.hpp"

#include "base/biz/assert.hpp"
#include "base/ctx/account_work.hpp"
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
#include "server/devops/infrastructure/machine/machine.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace apis {

std::map<std::string, std::string> ScriptParams(const httpx::HttpCtx& g) {
  constexpr std::string_view prefix = "params[";
  std::map<std::string, std::string> params;
  for (const auto& [key, value] : g.Req().Query) {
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
  script.SetBaseInfo(rc.Account());
  MachineScriptApp->Save(script);
}

void MachineScript::DeleteMachineScript(ctx::ReqCtx& rc) {
  const auto scriptId = GetMachineScriptId(*rc.HttpCtx);
  const auto script = MachineScriptApp->GetById(scriptId);
  biz::NotNil(script, "该脚本不存在");
  rc.ReqParam = boost::json::string(fmt::format("[scriptId: {}, name: {}, desc: {}, script: {}]", script->Id,
                                                script->Name, script->Description, script->Script));
  MachineScriptApp->Delete(scriptId);
}

void MachineScript::RunMachineScript(ctx::ReqCtx& rc) {
  const auto scriptId = GetMachineScriptId(*rc.HttpCtx);
  const auto machineId = GetMachineId(*rc.HttpCtx);
  const auto script = MachineScriptApp->GetById(scriptId, {"MachineId", "Name", "Script"});
  biz::NotNil(script, "该脚本不存在");
  biz::IsTrue(script->MachineId == entity::kCommonScriptMachineId || script->MachineId == machineId,
              "该脚本不属于该机器");
  const auto params = ScriptParams(*rc.HttpCtx);
  const auto cli = MachineApp->GetCli(machineId);
  const auto command = utils::TemplateParse(script->Script, params);
  std::string output;
  std::exception_ptr err;
  try {
    // A run ends when its account is disabled or its password reset.
    output = cli->Run(command, OutputLimit, [id = rc.Account()->Id](std::function<void()> stop) {
      return std::shared_ptr<void>(ctx::RegisterAccountWork(id, std::move(stop)));
    });
  } catch (const std::exception&) {
    err = std::current_exception();
  }
  rc.ReqParam = boost::json::string(fmt::format("[machineId: {}, scriptId: {}, name: {}]", machineId, scriptId,
                                                script->Name));
  biz::ErrIsNilAppendErr(err, "执行命令失败：%s");
  rc.ResData = boost::json::string(output);
}

}  // namespace apis
