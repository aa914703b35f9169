#pragma once
// What a route demands of its caller.
#include <memory>
#include <string>

namespace ctx {

struct Permission {
  bool NeedToken = true;  // false: open to every caller
  std::string Code;       // empty: a valid token suffices
};

std::shared_ptr<const Permission> NewPermission(std::string code);

}  // namespace ctx
