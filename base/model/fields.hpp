#pragma once
// The columns of a described record: one per public member, members of bases
// first, named by the snake-case rule, with typed accessors.
#include "base/model/naming.hpp"
#include "base/model/sql_value.hpp"

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace model {

template <class T>
concept Record = boost::describe::has_describe_members<T>::value;

/// Member and column names of a record type, in member order.
struct ColumnSet {
  std::string Table;  // the table the names belong to, for messages; may be empty
  std::vector<std::string> Members;
  std::vector<std::string> Columns;

  /// Index of the member or column called `name`; -1 when there is none.
  int Find(std::string_view name) const;
  /// The columns named by members or columns of this set; throws DbError
  /// naming the first name that is neither.
  std::vector<std::string> Resolve(const std::vector<std::string>& names) const;
};

template <Record T>
struct Field {
  void (*Read)(T& record, const SqlValue& value);
  SqlValue (*Value)(const T& record);
  bool (*Empty)(const T& record);
};

template <Record T>
struct RecordColumns {
  ColumnSet Names;
  std::vector<Field<T>> Fields;  // parallel to Names.Columns
};

template <Record T>
const RecordColumns<T>& ColumnsOf() {
  static const RecordColumns<T> columns = [] {
    RecordColumns<T> out;
    if constexpr (Table<T>) out.Names.Table = TableName<T>();
    using Members = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;
    boost::mp11::mp_for_each<Members>([&](auto d) {
      using D = decltype(d);
      out.Names.Members.emplace_back(D::name);
      out.Names.Columns.push_back(SnakeCase(D::name));
      out.Fields.push_back(Field<T>{
          [](T& r, const SqlValue& v) { FromSql(v, r.*D::pointer, D::name); },
          [](const T& r) { return ToSql(r.*D::pointer); },
          [](const T& r) { return IsEmptyValue(r.*D::pointer); },
      });
    });
    return out;
  }();
  return columns;
}

}  // namespace model
