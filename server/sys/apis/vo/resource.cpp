#include "server/sys/apis/vo/resource.hpp"

namespace vo {

namespace {

/// The entries of the list whose parent is pid, in list order.
template <class VO>
std::vector<const VO*> findChildren(const std::vector<VO>& list, std::int64_t pid) {
  std::vector<const VO*> children;
  for (const auto& v : list)
    if (v.Pid == pid) children.push_back(&v);
  return children;
}

template <class Item, class VO>
std::optional<std::vector<Item>> toTrees(const std::vector<VO>& list, std::int64_t pid) {
  const auto children = findChildren(list, pid);
  if (children.empty()) return std::nullopt;
  std::vector<Item> nodes;
  nodes.reserve(children.size());
  for (const auto* child : children) {
    Item node{*child, std::nullopt};
    // An id that is its own parent would recurse without end.
    if (static_cast<std::int64_t>(child->Id) != pid)
      node.Children = toTrees<Item>(list, static_cast<std::int64_t>(child->Id));
    nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace

std::optional<std::vector<resourceManageItem>> ToTrees(const ResourceManageVOList& list, std::int64_t pid) {
  return toTrees<resourceManageItem>(list, pid);
}

std::optional<std::vector<resourceItem>> ToTrees(const AccountResourceVOList& list, std::int64_t pid) {
  return toTrees<resourceItem>(list, pid);
}

}  // namespace vo
