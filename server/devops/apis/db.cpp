/*
 * Turns the HTTP requests of the database console into calls on DbApp and puts the outcome in the
 * request context. A handler takes its input from the query, the path or a JSON body, checks it
 * where needed, and passes on the database id of the path, with the caller's account where the
 * data belongs to a user. Results that are already JSON text go to ResJson, while values built
 * here go to ResData. The handlers are const and keep no state between requests.
 */
#include "server/devops/apis/db.hpp"

#include "base/biz/assert.hpp"
#include "base/ctx/path_ids.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/httpx/http_ctx.hpp"
#include "base/httpx/request.hpp"
#include "base/utils/json.hpp"
#include "base/utils/str_utils.hpp"
#include "base/utils/struct_copy.hpp"
#include "server/devops/apis/form/db.hpp"
#include "server/devops/application/db_app.hpp"

#include <map>
#include <stop_token>
#include <string>
#include <vector>

namespace apis {

void Db::Dbs(ctx::ReqCtx& rc) const {
  rc.ResJson = DbApp->GetPageList(entity::Db{}, httpx::GetPageParam(*rc.HttpCtx)).Text();
}

void Db::SelectData(ctx::ReqCtx& rc) const {
  // Spaces and line feeds only; tabs and carriage returns stay.
  const auto selectSql = utils::StrTrim(rc.HttpCtx->Query("selectSql"), " \n");
  // Set before the check and the run, so the statement is on record even when it is refused or
  // fails.
  rc.ReqParam = boost::json::string(selectSql);
  biz::NotEmpty(selectSql, "selectSql不能为空");
  const auto inst = DbApp->GetDbInstance(GetDbId(*rc.HttpCtx));
  auto result = inst->SelectJson(selectSql);
  biz::ErrIsNilAppendErr(result.Err, "查询失败: %s");
  rc.ResJson = std::move(result.Json);
}

namespace {

// The metadata text as the answer's data; none (a failed read) answers null.
void answerText(ctx::ReqCtx& rc, std::optional<utils::ChunkedText> text) {
  if (text) rc.ResJson = std::move(*text);
}

}  // namespace

void Db::TableMA(ctx::ReqCtx& rc) const {
  answerText(rc, DbApp->GetDbInstance(GetDbId(*rc.HttpCtx))->TableMetadataJson());
}

void Db::ColumnMA(ctx::ReqCtx& rc) const {
  const auto tableName = rc.HttpCtx->Query("tableName");
  // Checked before the instance is asked for, so a request without a table name does not get as
  // far as the database.
  biz::NotEmpty(tableName, "tableName不能为空");
  answerText(rc, DbApp->GetDbInstance(GetDbId(*rc.HttpCtx))->ColumnMetadataJson(tableName));
}

// Groups the flat column rows by table in a sorted map. Metadata that could not be read counts as
// no rows, so the answer is then an empty object and not an error.
void Db::HintTables(ctx::ReqCtx& rc) const {
  const auto inst = DbApp->GetDbInstance(GetDbId(*rc.HttpCtx));
  std::map<std::string, std::vector<std::string>> hints;
  for (const auto& column : inst->GetSchemaColumnMetadatas().value_or(std::vector<db::Row>{})) {
    // The lookup creates the table's entry before the empty name is skipped, so a table without
    // column rows still appears, with an empty list.
    auto& columns = hints[column.at("tableName")];
    const auto& name = column.at("columnName");
    if (name.empty()) continue;  // the row of the table itself
    const auto& comment = column.at("columnComment");
    // A column "id" without a comment stays "id"; "state" with the comment "open or closed"
    // becomes "state [open or closed]".
    columns.push_back(comment.empty() ? name : std::string(name).append(" [").append(comment).append("]"));
  }
  rc.ResData = utils::ToJson(hints);
}

void Db::SaveSql(ctx::ReqCtx& rc) const {
  form::DbSqlSaveForm dbSqlForm;
  httpx::BindJsonAndValid(*rc.HttpCtx, dbSqlForm);
  rc.ReqParam = utils::ToJson(dbSqlForm);
  DbApp->SaveSql(GetDbId(*rc.HttpCtx), dbSqlForm.Type, dbSqlForm.Sql, *rc.Account());
}

void Db::GetSql(ctx::ReqCtx& rc) const {
  rc.ResData = utils::ToJson(DbApp->GetSql(GetDbId(*rc.HttpCtx), rc.Account()->Id));
}

// The statement runs within the request, and only the history write is left for the background.
// That work captures its own shared pointer to the app and nothing of rc, which it must not rely
// on once the answer is out.
void Db::Query(ctx::ReqCtx& rc) const {
  form::DbQueryForm f;
  httpx::BindJsonAndValid(*rc.HttpCtx, f);
  rc.ReqParam = utils::ToJson(f);
  const auto sql = utils::StrTrim(f.Sql, " \n");
  biz::NotEmpty(sql, "sql不能为空");
  rc.ResJson = DbApp->Query(GetDbId(*rc.HttpCtx), *rc.Account(), f.QueryId, sql, f.MaxRows);
  // The history entry is written after the answer.
  rc.HttpCtx->RunInBackground([app = DbApp](const std::stop_token&) { app->WriteHistory(); });
}

void Db::CancelQuery(ctx::ReqCtx& rc) const {
  const auto queryId = rc.HttpCtx->Param("queryId");
  rc.ReqParam = boost::json::string(queryId);
  // The account id goes along with the query id because the client chooses the latter, so it does
  // not identify a caller by itself.
  DbApp->CancelQuery(GetDbId(*rc.HttpCtx), rc.Account()->Id, queryId);
}

void Db::Export(ctx::ReqCtx& rc) const {
  const auto sql = utils::StrTrim(rc.HttpCtx->Query("sql"), " \n");
  const auto format = rc.HttpCtx->Query("format");
  rc.ReqParam = boost::json::object{{"sql", sql}, {"format", format}};
  biz::NotEmpty(sql, "sql不能为空");
  biz::IsTrue(format == "csv" || format == "json", "format错误");
  // The check above leaves only two values, so whatever is not "csv" here is "json"; a new format
  // needs both lines changed.
  const auto kind = format == "csv" ? application::ExportFormat::Csv : application::ExportFormat::Json;
  rc.Download(DbApp->Export(GetDbId(*rc.HttpCtx), sql, kind, rc.HttpCtx->Query("bom") == "1"), "export." + format);
}

void Db::QueryHistory(ctx::ReqCtx& rc) const {
  rc.ResData = utils::ToJson(DbApp->QueryHistory(GetDbId(*rc.HttpCtx), rc.Account()->Id));
}

void Db::SavedQueries(ctx::ReqCtx& rc) const {
  rc.ResData = utils::ToJson(DbApp->SavedQueries(GetDbId(*rc.HttpCtx), rc.Account()->Id));
}

void Db::SaveQuery(ctx::ReqCtx& rc) const {
  form::DbSavedQueryForm f;
  httpx::BindJsonAndValid(*rc.HttpCtx, f);
  rc.ReqParam = utils::ToJson(f);
  rc.ResData = DbApp->SaveQuery(GetDbId(*rc.HttpCtx), f.Name, f.Sql, *rc.Account());
}

void Db::DeleteSavedQuery(ctx::ReqCtx& rc) const {
  // Records the path text as received; GetSavedQueryId reads the id separately for the call below.
  rc.ReqParam = boost::json::string(rc.HttpCtx->Param("savedId"));
  DbApp->DeleteSavedQuery(GetDbId(*rc.HttpCtx), GetSavedQueryId(*rc.HttpCtx), rc.Account()->Id);
}

void Db::SaveDb(ctx::ReqCtx& rc) const {
  form::DbForm f;
  httpx::BindJsonAndValid(*rc.HttpCtx, f);
  rc.ReqParam = utils::ToJson(f);  // without the password
  entity::Db d;
  utils::Copy(&d, f);
  // The entity is moved, so d must not be used after this call.
  rc.ResData = DbApp->SaveDb(std::move(d), *rc.Account());
}

void Db::DeleteDb(ctx::ReqCtx& rc) const {
  const auto id = GetDbId(*rc.HttpCtx);
  rc.ReqParam = id;
  DbApp->DeleteDb(id);
}

}  // namespace apis
