// Request bodies bound to every form the API takes: the first byte picks the
// form, the rest is the body. A body either binds or fails with an error;
// nothing else may happen.
#include "base/utils/json.hpp"
#include "server/devops/apis/form/db.hpp"
#include "server/devops/apis/form/machine.hpp"
#include "server/devops/apis/form/machine_script.hpp"
#include "server/sys/apis/form/account.hpp"
#include "server/sys/apis/form/resource.hpp"
#include "server/sys/apis/form/role.hpp"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>
#include <tuple>

namespace {

using Forms = std::tuple<form::LoginForm, form::AccountRoleForm, form::AccountForm, form::AccountStatusForm,
                         form::AccountPasswordForm, form::ChangePasswordForm, form::ResourceForm, form::RoleForm,
                         form::RoleResourceForm, form::DbSqlSaveForm, form::DbForm, form::MachineForm,
                         form::MachineScriptForm>;

template <std::size_t I = 0>
void bind(std::size_t pick, const boost::json::value& body) {
  if constexpr (I < std::tuple_size_v<Forms>) {
    if (pick % std::tuple_size_v<Forms> != I) return bind<I + 1>(pick, body);
    std::tuple_element_t<I, Forms> form;
    try {
      utils::FromJson(body, form);
    } catch (const std::exception&) {
    }
    (void)utils::ToJson(form);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  boost::system::error_code ec;
  const auto body = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), ec);
  if (!ec) bind(data[0], body);
  return 0;
}
