#pragma once
// A MariaDB server of one test's own (scripts/mariadb.sh in a fresh temporary
// directory), for tests that stop or restart the server.
#include "tests/support/mysql_env.hpp"

#include <string>

namespace testsupport {

class PrivateMariaDb {
 public:
  /// Starts the server; throws std::runtime_error when it does not come up.
  PrivateMariaDb();
  /// Stops the server and removes its directory.
  ~PrivateMariaDb();
  PrivateMariaDb(const PrivateMariaDb&) = delete;
  PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

  const MysqlEnv& Env() const { return env_; }
  /// scripts/mariadb.sh restart: stopped, then started again on the same port.
  void Restart();
  void Stop();
  void Start();

 private:
  void script(const std::string& command) const;
  MysqlEnv env_;
};

}  // namespace testsupport
