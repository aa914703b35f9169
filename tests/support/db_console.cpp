#include "tests/support/db_console.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace testsupport {

namespace {

std::string quoted(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  return out + "'";
}

}  // namespace

void InsertDb(const TestSchema& console, const entity::Db& d) {
  console.Run("INSERT INTO t_db (id, create_time, creator_id, creator, name, type, host, port, network, username, "
              "password, `database`) VALUES (" +
              std::to_string(d.Id) + ", NOW(), 1, 'admin', " + quoted(d.Name) + ", " + quoted(d.Type) + ", " +
              quoted(d.Host) + ", " + std::to_string(d.Port) + ", " + quoted(d.Network) + ", " + quoted(d.Username) +
              ", " + quoted(d.Password) + ", " + quoted(d.Database) + ")");
}

std::string QueryEscape(std::string_view value) { return boost::urls::encode(value, boost::urls::unreserved_chars); }

std::string SelectTarget(std::uint64_t dbId, std::string_view sql) {
  return "/api/dbs/" + std::to_string(dbId) + "/select?selectSql=" + QueryEscape(sql);
}

}  // namespace testsupport
