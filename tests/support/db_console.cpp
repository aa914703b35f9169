/*
 * Builds the records, SQL and URLs for tests of the database console. MysqlRecord turns a server's
 * connection settings into an entity, InsertDb writes it straight into t_db without going through
 * a console route, and SelectTarget then addresses it by its id.
 */
#include "tests/support/db_console.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace testsupport {

entity::Db MysqlRecord(const MysqlEnv& env, const std::string& database, std::uint64_t id, const std::string& name) {
  entity::Db d;
  d.Id = id;
  d.Name = name;
  d.Type = "mysql";
  d.Host = env.Host;
  d.Port = static_cast<int>(env.Port);
  d.Network = "tcp";
  d.Username = env.User;
  d.Password = env.Password;
  d.Database = database;
  return d;
}

void InsertDb(const TestSchema& console, const entity::Db& d) {
  // The text fields go through SqlLiteral, and database stands in backquotes because it is a
  // keyword in SQL.
  console.Run("INSERT INTO t_db (id, create_time, creator_id, creator, name, type, host, port, network, username, "
              "password, `database`) VALUES (" +
              std::to_string(d.Id) + ", NOW(), 1, 'admin', " + SqlLiteral(d.Name) + ", " + SqlLiteral(d.Type) + ", " +
              SqlLiteral(d.Host) + ", " + std::to_string(d.Port) + ", " + SqlLiteral(d.Network) + ", " + SqlLiteral(d.Username) +
              ", " + SqlLiteral(d.Password) + ", " + SqlLiteral(d.Database) + ")");
}

std::string QueryEscape(std::string_view value) { return boost::urls::encode(value, boost::urls::unreserved_chars); }

// SelectTarget(3, "select 1") gives /api/dbs/3/select?selectSql=select%201; without the encoding
// an & in the SQL would end the parameter.
std::string SelectTarget(std::uint64_t dbId, std::string_view sql) {
  return "/api/dbs/" + std::to_string(dbId) + "/select?selectSql=" + QueryEscape(sql);
}

}  // namespace testsupport
