/*
 * Works on a console from two sides: rows go into its schema as SQL, while calls go to the server
 * as requests and their bodies come back parsed as JSON. Operator joins the two, inserting an
 * account, a role and resources and then logging in through the route to get a token. Reset
 * empties the tables and drops the triggers that RefuseWrites recorded, so that the next test can
 * use the same fixed ids again.
 */
#include "tests/support/sys_console.hpp"

#include "base/ctx/token.hpp"
#include "base/utils/crypto_utils.hpp"

#include <chrono>
#include <stdexcept>

namespace testsupport {

namespace {

// The SQL quotes are part of the text, so it is pasted into statements without SqlLiteral.
constexpr const char* kSeedTime = "'2024-01-02 03:04:05'";

}  // namespace

SysConsole::SysConsole(const std::string& name) : SysConsole(name, ConsoleOptions{}) {}

SysConsole::SysConsole(const std::string& name, ConsoleOptions opts) {
  // Overrides what the caller asked for; opts is a copy, so the caller's object is unchanged.
  opts.TestRoutes = false;
  server_ = std::make_unique<ConsoleServer>(name, opts);
}

void SysConsole::Reset() {
  // IF EXISTS tolerates a trigger the test has already dropped. The list is cleared only after the
  // loop, so an exception on the way keeps the names for the next Reset.
  for (const auto& t : triggers_) Sql("DROP TRIGGER IF EXISTS " + t);
  triggers_.clear();
  Sql("TRUNCATE TABLE t_account; TRUNCATE TABLE t_role; TRUNCATE TABLE t_resource; TRUNCATE TABLE t_account_role; "
      "TRUNCATE TABLE t_role_resource; TRUNCATE TABLE t_account_token_floor;");
}

// Table t_role and event INSERT give the trigger kt_refuse_t_role_INSERT, so use a pair once
// between two Resets. The trigger fires per row: an UPDATE or DELETE that matches no row still
// succeeds.
void SysConsole::RefuseWrites(const std::string& table, const std::string& event) {
  const auto name = "kt_refuse_" + table + "_" + event;
  Sql("CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table +
      " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'");
  triggers_.push_back(name);
}

// Works on its own copy of the text and searches from the start after each replacement, 4 being
// the length of "{db}"; the loop ends because the schema name does not bring the placeholder back.
std::string SysConsole::Scalar(std::string sql) {
  for (auto p = sql.find("{db}"); p != std::string::npos; p = sql.find("{db}"))
    sql.replace(p, 4, server_->Schema().Name());
  return QueryScalar(server_->Schema().Env(), sql);
}

// Takes the plain password and stores its MD5 hash, while Login sends the plain text. Strings go
// through SqlLiteral; numbers need no quoting.
void SysConsole::AddAccount(std::uint64_t id, const std::string& username, const std::string& password, int status) {
  Sql("INSERT INTO t_account (id, username, password, status, create_time, creator) VALUES (" + std::to_string(id) +
      "," + SqlLiteral(username) + "," + SqlLiteral(utils::Md5(password)) + "," + std::to_string(status) + "," + kSeedTime +
      ",'seed')");
}

void SysConsole::AddRole(std::uint64_t id, const std::string& name, int status) {
  Sql("INSERT INTO t_role (id, name, status, create_time, creator) VALUES (" + std::to_string(id) + "," +
      SqlLiteral(name) + "," + std::to_string(status) + "," + kSeedTime + ",'seed')");
}

void SysConsole::AddResource(std::uint64_t id, std::int64_t pid, int type, const std::string& code,
                             const std::string& name, int weight, int status) {
  Sql("INSERT INTO t_resource (id, pid, type, status, code, name, weight, meta, create_time, creator) VALUES (" +
      std::to_string(id) + "," + std::to_string(pid) + "," + std::to_string(type) + "," + std::to_string(status) +
      "," + SqlLiteral(code) + "," + SqlLiteral(name) + "," + std::to_string(weight) + ",'{}'," + kSeedTime + ",'seed')");
}

void SysConsole::GrantRole(std::uint64_t accountId, std::uint64_t roleId) {
  Sql("INSERT INTO t_account_role (account_id, role_id, create_time, creator_id, creator) VALUES (" +
      std::to_string(accountId) + "," + std::to_string(roleId) + "," + kSeedTime + ",0,'seed')");
}

void SysConsole::GrantResource(std::uint64_t roleId, std::uint64_t resourceId) {
  Sql("INSERT INTO t_role_resource (role_id, resource_id, create_time, creator_id, creator) VALUES (" +
      std::to_string(roleId) + "," + std::to_string(resourceId) + "," + kSeedTime + ",0,'seed')");
}

JsonAnswer SysConsole::Login(const std::string& username, const std::string& password) {
  boost::json::object body{{"username", username}, {"password", password}};
  return Call("POST", "/api/sys/accounts/login", "", boost::json::serialize(body));
}

// The ids are fixed, so call this once between two Resets.
std::string SysConsole::Operator(const std::vector<std::string>& codes) {
  AddAccount(9000, "operator", "operator-pw");
  AddRole(9000, "operators");
  GrantRole(9000, 9000);
  std::uint64_t id = 9001;
  // Codes {"a", "b"} become resources 9001 and 9002. The grant uses the id of the resource just
  // added, and only then does id++ move on. The code also serves as the name.
  for (const auto& code : codes) {
    AddResource(id, 8999, 2, code, code);
    GrantResource(9000, id++);
  }
  const auto res = Login("operator", "operator-pw");
  // The null test comes first because Code() throws on a body that is not an object.
  if (res.Body.is_null() || res.Code() != 200) throw std::runtime_error("operator login failed");
  return std::string(res.Data().at("token").as_string());
}

std::string SysConsole::Token(std::uint64_t id, const std::string& username) {
  // Issued a second ahead: an earlier test that ended the tokens of the same
  // id within this second does not refuse it.
  return ctx::SignToken(server_->JwtKey(), id, username, std::chrono::system_clock::now() + std::chrono::seconds(1));
}

// The token is sent as the bare header value with no scheme before it; an empty one leaves the
// header out, as Login needs.
JsonAnswer SysConsole::Call(const std::string& method, const std::string& target, const std::string& token,
                            const std::string& body) {
  std::map<std::string, std::string> headers;
  if (!token.empty()) headers["Authorization"] = token;
  const auto res = server_->Call(method, target, body, headers);
  JsonAnswer out;
  out.Status = res.Status;
  boost::system::error_code ec;
  out.Body = boost::json::parse(res.Body, ec);
  // A body that is not JSON does not throw here: the caller still gets the HTTP status, with a
  // null Body to tell the case apart.
  if (ec) out.Body = nullptr;
  return out;
}

// Meant for comparing with a whole Body: JSON objects are equal whatever the order of their keys,
// but an extra or missing key makes them differ.
boost::json::value Success(boost::json::value data) {
  return boost::json::object{{"code", 200}, {"msg", "success"}, {"data", std::move(data)}};
}

boost::json::value Failure(const std::string& msg, int code) {
  return boost::json::object{{"code", code}, {"msg", msg}, {"data", nullptr}};
}

}  // namespace testsupport
