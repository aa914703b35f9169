#include "server/devops/apis/machine.hpp"

#include "base/ctx/req_ctx.hpp"
#include "base/httpx/request.hpp"
#include "base/utils/struct_copy.hpp"
#include "server/devops/apis/form/machine.hpp"
#include "base/ctx/path_ids.hpp"
#include "server/devops/apis/vo/machine.hpp"
#include "server/devops/application/machine_app.hpp"
#include "server/devops/infrastructure/machine/machine.hpp"

namespace apis {

void Machine::Machines(ctx::ReqCtx& rc) {
  rc.ResJson = MachineApp->GetMachineList(entity::Machine{}, httpx::GetPageParam(*rc.HttpCtx), {}).Text();
}

void Machine::SaveMachine(ctx::ReqCtx& rc) {
  form::MachineForm f;
  httpx::BindJsonAndValid(*rc.HttpCtx, f);
  entity::Machine m;
  utils::Copy(&m, f);
  m.SetBaseInfo(rc.Account());
  MachineApp->Save(m);
}

void Machine::DeleteMachine(ctx::ReqCtx& rc) {
  const auto id = GetMachineId(*rc.HttpCtx);
  rc.ReqParam = id;
  MachineApp->Delete(id);
}

void Machine::Top(ctx::ReqCtx& rc) {
  rc.ResData = utils::ToJson(MachineApp->GetCli(GetMachineId(*rc.HttpCtx))->GetTop());
}

}  // namespace apis
