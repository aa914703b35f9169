#pragma once
// The generic operations through which repositories read and write the
// server's own tables, on the handle global::Db.
//
// `T` is a stored record (described, named with MODEL_TABLE); `V` is the
// element type of a list to fill: T itself or a view record, whose members must
// all name columns of T's table (the select then reads exactly those columns).
// A condition record is a T whose non-empty members (not 0, not "", not false,
// not null) become `column = ?` tests joined by AND; none selects every row.
// `cols` name members ("Username") or columns ("username") of T; `orderBy`
// terms are "column [asc|desc]" with a column (or member) of T, several joined
// with "," ("id desc" when none are given). Names outside the record are
// refused, so no text but the code's own reaches the SQL; every value travels
// as a bound parameter.
//
// Every operation reports a failure by throwing DbError (NotFoundError when
// one row was asked for and none matched); a list is only replaced by a read
// that succeeded.
#include "base/model/db.hpp"
#include "base/model/db_error.hpp"
#include "base/model/fields.hpp"
#include "base/model/naming.hpp"
#include "base/model/result.hpp"
#include "base/utils/json.hpp"
#include "base/utils/json_write.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace model {

using Columns = std::vector<std::string>;
using OrderBy = std::vector<std::string>;

/// A stored record with the primary key member Id.
template <class T>
concept Entity = Table<T> && Record<T> && requires(T& t) { requires std::is_integral_v<decltype(t.Id)>; };

namespace detail {

/// global::Db, or DbError when the database has not been opened.
std::shared_ptr<Db> CurrentDb();
/// "SELECT `a`,`b` FROM `t_x`"
std::string SelectSql(const std::string& table, const std::vector<std::string>& columns);
/// " ORDER BY `weight` ASC,`id` DESC"; the terms' columns must be in `set`.
std::string OrderClause(const ColumnSet& set, const OrderBy& terms);
/// " LIMIT ? OFFSET ?" as far as the page asks for them (parameters appended).
std::string LimitClause(const PageParam& page, std::vector<SqlValue>& params);
/// For each result label, the index of the member of `target` it fills, or -1.
std::vector<int> MapLabels(const ColumnSet& target, const std::vector<std::string>& labels);
std::string Quote(std::string_view identifier);
/// " WHERE `a` = ? AND `b` = ?" over the non-empty members, or "".
template <Entity T>
std::string WhereOf(const T& condition, std::vector<SqlValue>& params) {
  const auto& rc = ColumnsOf<T>();
  std::string where;
  for (std::size_t i = 0; i < rc.Fields.size(); ++i) {
    if (rc.Fields[i].Empty(condition)) continue;
    where += where.empty() ? " WHERE " : " AND ";
    where += Quote(rc.Names.Columns[i]) + " = ?";
    params.push_back(rc.Fields[i].Value(condition));
  }
  return where;
}

/// " WHERE "/" AND " (by whether `where` is empty) and "(`a` LIKE ? OR ...)"
/// over the match's columns, the text bound with its LIKE wildcards escaped;
/// nothing for an empty text.
std::string MatchClause(const Match& match, const std::string& where, std::vector<SqlValue>& params);

/// The columns a select of T's table names to fill records of type V.
template <Entity T, Record V>
std::vector<std::string> SelectColumns(const Columns& cols) {
  const auto& names = ColumnsOf<T>().Names;
  if (!cols.empty()) return names.Resolve(cols);
  if constexpr (std::is_same_v<T, V>) {
    return names.Columns;
  } else {
    return names.Resolve(ColumnsOf<V>().Names.Members);
  }
}

template <Record V>
void ReadRow(const std::vector<int>& map, const std::vector<SqlValue>& row, V& into) {
  const auto& fields = ColumnsOf<V>().Fields;
  for (std::size_t c = 0; c < map.size(); ++c)
    if (map[c] >= 0) fields[static_cast<std::size_t>(map[c])].Read(into, row[c]);
}

template <Record V>
std::vector<V> ReadRows(const ResultSet& rs) {
  const auto map = MapLabels(ColumnsOf<V>().Names, rs.Columns);
  std::vector<V> out(rs.Rows.size());
  for (std::size_t r = 0; r < rs.Rows.size(); ++r) ReadRow(map, rs.Rows[r], out[r]);
  return out;
}

/// Writes the first row into `into`; NotFoundError when there is none.
template <Record V>
void ReadFirst(const ResultSet& rs, V& into) {
  if (rs.Rows.empty()) throw NotFoundError();
  ReadRow(MapLabels(ColumnsOf<V>().Names, rs.Columns), rs.Rows[0], into);
}

/// Selects the rows of T's table for records of type V into `list`; the
/// ORDER BY and LIMIT parts are added when given.
template <Entity T, Record V>
void SelectInto(std::vector<V>& list, const Columns& cols, const std::string& where, std::vector<SqlValue> params,
                const OrderBy* order = nullptr, const PageParam* page = nullptr) {
  auto sql = SelectSql(TableName<T>(), SelectColumns<T, V>(cols)) + where;
  if (order != nullptr) sql += OrderClause(ColumnsOf<T>().Names, *order);
  if (page != nullptr) sql += LimitClause(*page, params);
  list = ReadRows<V>(CurrentDb()->Query(sql, params));
}

}  // namespace detail

/// The row with id `id` (only `cols` when given) written into `model`.
template <Entity T>
void GetById(T& model, std::uint64_t id, const Columns& cols = {}) {
  const std::vector<SqlValue> params{SqlValue(id)};
  const auto sql = detail::SelectSql(TableName<T>(), detail::SelectColumns<T, T>(cols)) +
                   " WHERE `id` = ? ORDER BY `id` LIMIT 1";
  detail::ReadFirst(detail::CurrentDb()->Query(sql, params), model);
}

/// The row with id `id` (only `cols` when given), or nothing when there is
/// none; a failed read throws like GetById.
template <Entity T>
std::optional<T> FindById(std::uint64_t id, const Columns& cols = {}) {
  T model;
  try {
    GetById(model, id, cols);
  } catch (const NotFoundError&) {
    return std::nullopt;
  }
  return model;
}

/// The first row by ascending id that matches `model` as a condition record,
/// written into `model` itself.
template <Entity T>
void GetBy(T& model, const Columns& cols = {}) {
  std::vector<SqlValue> params;
  const auto sql = detail::SelectSql(TableName<T>(), detail::SelectColumns<T, T>(cols)) +
                   detail::WhereOf(model, params) + " ORDER BY `id` LIMIT 1";
  detail::ReadFirst(detail::CurrentDb()->Query(sql, params), model);
}

/// The rows whose id is one of `ids` ("id desc" unless ordered); no ids, no rows.
template <Entity T, Record V>
void GetByIdIn(const T&, std::vector<V>& list, const std::vector<std::uint64_t>& ids, const OrderBy& orderBy = {}) {
  if (ids.empty()) {
    list.clear();
    return;
  }
  std::string where = " WHERE `id` IN (?";
  for (std::size_t i = 1; i < ids.size(); ++i) where += ",?";
  where += ")";
  detail::SelectInto<T, V>(list, {}, where, std::vector<SqlValue>(ids.begin(), ids.end()), &orderBy);
}

/// Every row matching `model`, in the database's order.
template <Entity T, Record V>
void ListBy(const T& model, std::vector<V>& list, const Columns& cols = {}) {
  std::vector<SqlValue> params;
  const auto where = detail::WhereOf(model, params);
  detail::SelectInto<T, V>(list, cols, where, std::move(params));
}

/// Every row matching `model`, ordered by `order` ("id desc" when empty).
template <Entity T, Record V>
void ListByOrder(const T& model, std::vector<V>& list, const OrderBy& order = {}) {
  std::vector<SqlValue> params;
  const auto where = detail::WhereOf(model, params);
  detail::SelectInto<T, V>(list, {}, where, std::move(params), &order);
}

/// Rows matching `model` (and `match`, when it has a text).
template <Entity T>
std::int64_t CountBy(const T& model, const Match& match = {}) {
  std::vector<SqlValue> params;
  auto where = detail::WhereOf(model, params);
  where += detail::MatchClause(match, where, params);
  const auto sql = "SELECT COUNT(*) FROM " + detail::Quote(TableName<T>()) + where;
  const auto rs = detail::CurrentDb()->Query(sql, params);
  return rs.Rows.empty() ? 0 : model::detail::SqlToInt(rs.Rows[0][0], "COUNT(*)");
}

/// One page: the count first (0: Total 0 and List [] with no second query,
/// `toModels` untouched), then PageSize rows from offset PageSize x (PageNum-1);
/// a size of 0 or less reads every row, an offset of 0 or less is left out.
template <Entity T, Record V>
PageResult GetPage(const PageParam& page, const T& condition, std::vector<V>& toModels, const OrderBy& orderBy = {}) {
  const std::int64_t total = CountBy(condition);
  if (total == 0) return PageResult{0, boost::json::array()};
  std::vector<SqlValue> params;
  const auto where = detail::WhereOf(condition, params);
  detail::SelectInto<T, V>(toModels, {}, where, std::move(params), &orderBy, &page);
  return PageResult{total, utils::ToJson(toModels)};
}

/// GetPage written as JSON text while the rows are read: the same total and
/// the text of the same list, without holding the rows or their records.
/// With a `match` text, only rows where one of its columns contains it.
template <Entity T, Record V>
PageJson WritePage(const PageParam& page, const T& condition, const OrderBy& orderBy = {}, const Match& match = {}) {
  PageJson out{CountBy(condition, match), {}};
  if (out.Total == 0) {
    out.List.Append("[]");
    return out;
  }
  std::vector<SqlValue> params;
  auto where = detail::WhereOf(condition, params);
  where += detail::MatchClause(match, where, params);
  auto sql = detail::SelectSql(TableName<T>(), detail::SelectColumns<T, V>({})) + where;
  sql += detail::OrderClause(ColumnsOf<T>().Names, orderBy);
  sql += detail::LimitClause(page, params);
  std::vector<int> map;
  std::string piece = "[";
  const Db::RowSink sink{[&](const std::vector<std::string>& labels) { map = detail::MapLabels(ColumnsOf<V>().Names, labels); },
                         [&](std::vector<SqlValue>& row) {
                           V record{};
                           detail::ReadRow(map, row, record);
                           if (piece.size() > 1 || !out.List.Empty()) piece += ',';
                           utils::WriteJson(piece, record);
                           out.List.Append(piece);
                           piece.clear();
                         }};
  detail::CurrentDb()->QueryEach(sql, params, sink);
  if (!piece.empty()) out.List.Append(piece);  // no rows: only the "["
  out.List.Append("]");
  return out;
}

/// Inserts every member (null members as NULL; id left to the database when 0)
/// and writes the new id back.
template <Entity T>
void Insert(T& model) {
  const auto& rc = ColumnsOf<T>();
  std::string columns;
  std::string marks;
  std::vector<SqlValue> params;
  for (std::size_t i = 0; i < rc.Fields.size(); ++i) {
    if (rc.Names.Columns[i] == "id" && model.Id == 0) continue;
    columns += (columns.empty() ? "" : ",") + detail::Quote(rc.Names.Columns[i]);
    marks += marks.empty() ? "?" : ",?";
    params.push_back(rc.Fields[i].Value(model));
  }
  const auto sql = "INSERT INTO " + detail::Quote(TableName<T>()) + " (" + columns + ") VALUES (" + marks + ")";
  const auto result = detail::CurrentDb()->Exec(sql, params);
  if (model.Id == 0) model.Id = static_cast<decltype(model.Id)>(result.InsertId);
}

/// Writes the non-empty members of `model` to the row with its Id; nothing to
/// write is no error. Returns the rows changed. An Id of 0 is refused.
template <Entity T>
std::uint64_t UpdateById(const T& model) {
  if (model.Id == 0) throw DbError("update of " + TableName<T>() + " without an id is refused");
  const auto& rc = ColumnsOf<T>();
  std::string sets;
  std::vector<SqlValue> params;
  for (std::size_t i = 0; i < rc.Fields.size(); ++i) {
    if (rc.Names.Columns[i] == "id" || rc.Fields[i].Empty(model)) continue;
    sets += (sets.empty() ? "" : ",") + detail::Quote(rc.Names.Columns[i]) + " = ?";
    params.push_back(rc.Fields[i].Value(model));
  }
  if (sets.empty()) return 0;
  params.push_back(ToSql(model.Id));
  const auto sql = "UPDATE " + detail::Quote(TableName<T>()) + " SET " + sets + " WHERE `id` = ?";
  return detail::CurrentDb()->Exec(sql, params).AffectedRows;
}

/// Deletes the row of T's table with id `id`; returns the rows deleted.
template <Entity T>
std::uint64_t DeleteById(const T&, std::uint64_t id) {
  const std::vector<SqlValue> params{SqlValue(id)};
  return detail::CurrentDb()->Exec("DELETE FROM " + detail::Quote(TableName<T>()) + " WHERE `id` = ?", params).AffectedRows;
}

/// Deletes the rows matching `model`; a condition with no non-empty member is
/// refused. Returns the rows deleted.
template <Entity T>
std::uint64_t DeleteByCondition(const T& model) {
  std::vector<SqlValue> params;
  const auto where = detail::WhereOf(model, params);
  if (where.empty()) throw DbError("delete from " + TableName<T>() + " without a condition is refused");
  return detail::CurrentDb()->Exec("DELETE FROM " + detail::Quote(TableName<T>()) + where, params).AffectedRows;
}

/// Runs work as one transaction of global::Db (Db::Transaction): the
/// operations inside it commit together or not at all.
template <class F>
void Transaction(F&& work) {
  detail::CurrentDb()->Transaction(std::forward<F>(work));
}

/// Runs the code's own SQL text with `params` bound to its "?" placeholders in
/// order and fills `toEntity` from the result: a column fills the member whose
/// snake-case name or own name equals its label; other columns are dropped.
template <Record V, class... P>
void GetListBySql2Model(std::string_view sql, std::vector<V>& toEntity, const P&... params) {
  const std::vector<SqlValue> values{ToSql(params)...};
  toEntity = detail::ReadRows<V>(detail::CurrentDb()->Query(sql, values));
}

}  // namespace model
