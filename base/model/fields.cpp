/*
 * Translates member or column names into column names; Resolve keeps the order and duplicates of
 * its input and turns Find's -1 into an exception.
 */
#include "base/model/fields.hpp"

#include "base/model/db_error.hpp"

namespace model {

int ColumnSet::Find(std::string_view name) const {
  // One index reads both lists, so they must stay parallel.
  for (std::size_t i = 0; i < Columns.size(); ++i)
    if (Columns[i] == name || Members[i] == name) return static_cast<int>(i);
  return -1;
}

std::vector<std::string> ColumnSet::Resolve(const std::vector<std::string>& names) const {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    const int i = Find(name);
    if (i < 0) throw DbError(Table + " has no column " + name);
    out.push_back(Columns[static_cast<std::size_t>(i)]);
  }
  return out;
}

}  // namespace model
