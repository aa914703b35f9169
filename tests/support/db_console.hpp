#pragma once
// Helpers for tests of the database console routes.
#include "server/devops/domain/entity/db.hpp"
#include "tests/support/mysql_env.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

/// A mysql record for the database on the server env, with env's account.
entity::Db MysqlRecord(const MysqlEnv& env, const std::string& database, std::uint64_t id, const std::string& name);
/// Stores the record (id included) in t_db of the console's schema.
void InsertDb(const TestSchema& console, const entity::Db& d);
/// Percent-encodes a query parameter value.
std::string QueryEscape(std::string_view value);
/// "/api/dbs/<dbId>/select?selectSql=<sql, encoded>"
std::string SelectTarget(std::uint64_t dbId, std::string_view sql);

}  // namespace testsupport
