#pragma once
// The real console for the account, role and resource routes: rows are put
// straight into its schema, calls go over HTTP and answers come back as JSON.
#include "tests/support/console_server.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct JsonAnswer {
  int Status = 0;
  boost::json::value Body;  // null when the body is not JSON

  const boost::json::value& Data() const { return Body.at("data"); }
  std::int64_t Code() const { return Body.at("code").as_int64(); }
  std::string Msg() const { return std::string(Body.at("msg").as_string()); }
};

class SysConsole {
 public:
  explicit SysConsole(const std::string& name);
  /// A console with more settings (TestRoutes is turned off).
  SysConsole(const std::string& name, ConsoleOptions opts);

  ConsoleServer& Server() { return *server_; }
  /// Empties the account, role, resource, grant and token floor tables and drops the
  /// triggers of RefuseWrites.
  void Reset();
  /// Makes every statement of the event (INSERT, UPDATE or DELETE) on the
  /// table fail with "refused by the test" until Reset.
  void RefuseWrites(const std::string& table, const std::string& event);
  void Sql(const std::string& sql) { server_->Schema().Run(sql); }
  /// The first column of the first row, "" for NULL; `{db}` in the text is
  /// replaced by the schema name.
  std::string Scalar(std::string sql);

  void AddAccount(std::uint64_t id, const std::string& username, const std::string& password, int status = 1);
  void AddRole(std::uint64_t id, const std::string& name, int status = 1);
  /// A resource created by "seed" at a fixed time.
  void AddResource(std::uint64_t id, std::int64_t pid, int type, const std::string& code, const std::string& name,
                   int weight = 0, int status = 1);
  /// Grants made by "seed" at a fixed time.
  void GrantRole(std::uint64_t accountId, std::uint64_t roleId);
  void GrantResource(std::uint64_t roleId, std::uint64_t resourceId);

  /// The login route's answer.
  JsonAnswer Login(const std::string& username, const std::string& password);
  /// Signs in an account "operator" (id 9000) holding the codes through role
  /// 9000, whose permission resources (ids from 9001) hang below the missing
  /// parent 8999 and so stay out of every tree; returns its token.
  std::string Operator(const std::vector<std::string>& codes);
  /// A token for routes that need no code (no login, no registry entry).
  std::string Token(std::uint64_t id, const std::string& username);

  JsonAnswer Call(const std::string& method, const std::string& target, const std::string& token,
                  const std::string& body = "");

 private:
  std::unique_ptr<ConsoleServer> server_;
  std::vector<std::string> triggers_;
};

/// The answer envelope {"code":200,"msg":"success","data":data}.
boost::json::value Success(boost::json::value data = nullptr);
/// The answer envelope of a business error {"code":code,"msg":msg,"data":null}.
boost::json::value Failure(const std::string& msg, int code = 400);

}  // namespace testsupport
