#pragma once
// Connection settings of a database handle, and how they come from the
// configuration's mysql section.
#include <memory>
#include <string>

namespace config { struct Mysql; }
namespace utils { class TimeZone; }

namespace model {

struct DbOptions {
  std::string Host = "127.0.0.1";
  unsigned Port = 3306;
  std::string User;
  std::string Password;
  std::string Schema;
  std::string Charset = "utf8mb4";
  // The zone DATETIME columns hold wall clocks of; none: the process's own.
  std::shared_ptr<const utils::TimeZone> Zone;
  unsigned ConnectTimeoutSeconds = 0; // 0: the client library's default
  unsigned ReadTimeoutSeconds = 0;
  unsigned WriteTimeoutSeconds = 0;
  long MaxOpen = 0;  // connections open at once; 0 or less: no limit
  long MaxIdle = 0;  // idle connections kept; 0 or less: none

  /// Reads host ("host:port", "[v6]:port" or "host"; port 3306 when absent),
  /// user, password, schema, pool sizes and the option string `config`
  /// ("k=v&k=v"). Honoured options: charset (the first of a comma list),
  /// loc (Local, UTC or a zone name such as Asia%2FShanghai, percent-encoded
  /// or not: the zone DATETIME values are written and read in),
  /// parseTime (accepted; times always come back as times), and timeout,
  /// readTimeout, writeTimeout (durations such as 5s, 500ms, 1m30s, rounded up
  /// to whole seconds). Other keys are ignored. Throws DbError on a malformed
  /// host, port, pair, loc or duration.
  static DbOptions FromConfig(const config::Mysql& mysql);
};

}  // namespace model
