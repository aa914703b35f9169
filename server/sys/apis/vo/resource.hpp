#pragma once
// Views of resources and the menu trees built from them.
#include "base/model/model.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vo {

/// A resource in the management lists.
struct ResourceManageVO {
  std::uint64_t Id = 0;
  std::int64_t Pid = 0;
  std::string Name;
  int Type = 0;
  int Status = 0;
  std::string Creator;
  model::Time CreateTime;
};
BOOST_DESCRIBE_STRUCT(ResourceManageVO, (), (Id, Pid, Name, Type, Status, Creator, CreateTime))
using ResourceManageVOList = std::vector<ResourceManageVO>;

/// A resource that reaches an account (the menus of the login answer).
struct AccountResourceVO {
  std::uint64_t Id = 0;
  std::int64_t Pid = 0;
  std::optional<std::string> Name;  // null for SQL NULL
  std::optional<std::string> Code;
  std::int8_t Type = 0;
  std::string Meta;
};
BOOST_DESCRIBE_STRUCT(AccountResourceVO, (), (Id, Pid, Name, Code, Type, Meta))
using AccountResourceVOList = std::vector<AccountResourceVO>;

/// A tree node: the view's keys and `children`, null on a leaf.
struct resourceManageItem : ResourceManageVO {
  std::optional<std::vector<resourceManageItem>> Children;
};
BOOST_DESCRIBE_STRUCT(resourceManageItem, (ResourceManageVO), (Children))

struct resourceItem : AccountResourceVO {
  std::optional<std::vector<resourceItem>> Children;
};
BOOST_DESCRIBE_STRUCT(resourceItem, (AccountResourceVO), (Children))

/// The entries below pid as trees, in list order; nothing when there are none.
/// An entry whose parent is not in the list is left out with all below it.
std::optional<std::vector<resourceManageItem>> ToTrees(const ResourceManageVOList& list, std::int64_t pid);
std::optional<std::vector<resourceItem>> ToTrees(const AccountResourceVOList& list, std::int64_t pid);

}  // namespace vo
