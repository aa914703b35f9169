#pragma once
// The configuration record loaded from the YAML file at start-up.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace config {

struct App {
  std::string Name;
  std::string Version;
  std::string GetAppInfo() const;
};

struct Static {
  std::string RelativePath;  // relative-path
  std::string Root;          // root
};

struct StaticFile {
  std::string RelativePath;  // relative-path
  std::string Filepath;      // filepath
};

struct Server {
  std::int64_t Port = 0;
  std::string ListenAddress;  // listen-address: one IPv4 or IPv6 address to bind; empty: every interface
  bool Metrics = false;       // metrics: serve GET /metrics (Prometheus text format)
  std::string MetricsListen;  // metrics-listen: HOST:PORT of a listener of its own for /metrics
  std::string Model;  // run mode: debug, release or test
  bool Cors = false;
  std::vector<Static> Statics;          // static
  std::vector<StaticFile> StaticFiles;  // static-file
  std::string JwtKey;                   // jwt-key
  // Settings of this implementation, beyond the classic keys.
  std::int64_t Workers = 0;              // worker-threads: threads that run business functions (0: 2 x usable cores, at least 16)
  std::int64_t ReadTimeoutSeconds = 30;  // read-timeout: request headers, idle keep-alive, a stalled body
  std::int64_t MaxBodyBytes = 32LL << 20;  // max-body-bytes: largest JSON request body accepted
  std::int64_t MinBodyRate = 1024;       // min-body-rate: bytes per second a request body must keep up
  std::int64_t MaxConnections = 10000;   // max-connections: connections open at once
  std::int64_t ShutdownGraceSeconds = 10;  // shutdown-grace: seconds requests may finish after SIGTERM/SIGINT
  std::int64_t WsPingIntervalSeconds = 30;  // ws-ping-interval: seconds between pings to a WebSocket (0: none)
  std::int64_t WsIdleTimeoutSeconds = 90;   // ws-idle-timeout: seconds a WebSocket may stay silent (0: no limit)
  // terminal-env: NAME=VALUE entries asked for as a terminal shell's environment
  std::vector<std::string> TerminalEnv = {"LANG=C.UTF-8"};
  // terminal-reattach-grace: seconds a named terminal's shell outlives its lost socket (0: not at all)
  std::int64_t TerminalReattachGraceSeconds = 60;
  std::int64_t TerminalTickMs = 60;  // terminal-tick-ms: output pacing (0: sent as it comes)
  std::string SecretKey;                 // secret-key: 64 hex digits, encrypts stored secrets
  std::string SecretKeyFile;             // not read: the key file SecretKey came from, empty for secret-key
  std::string KnownHosts;                // known-hosts: SSH host keys (default beside the config file)
  std::int64_t DbQueryMaxRows = 100000;  // db-query-max-rows: rows one console query may return
  std::int64_t DbQueryTimeoutSeconds = 30;  // db-query-timeout: seconds one console statement may run
  std::int64_t DbQueryMaxBytes = 64LL << 20;  // db-query-max-bytes: bytes of answer text one console query may give
  std::int64_t DbExportMaxRows = 1000000;  // db-export-max-rows: rows one console export may stream
  std::int64_t DbExportTimeoutSeconds = 600;  // db-export-timeout: seconds one console export may run
  std::string JwtKeyFile;       // jwt-key-file: file holding the jwt key when jwt-key is empty
  std::string PermissionStore;  // permission-store: "memory" (or empty) or "redis"
  std::string ShellDir;         // shell-dir: directory of the status view's shell files
  std::int64_t LoginDelayBaseMs = 1000;    // login-delay-base-ms: first delay after the free failed sign-ins (0: off)
  std::int64_t LoginDelayMaxMs = 60000;    // login-delay-max-ms: cap of the doubling delay
  std::int64_t LoginFreeFailures = 5;      // login-free-failures: failed sign-ins of an account before any delay
  std::int64_t LoginFreeFailuresPerAddress = 50;  // login-free-failures-per-address: the same per client address
  std::int64_t ScriptOutputMaxBytes = 64LL << 20;  // script-output-max-bytes: output one script run may give (0: 64 MiB)
  std::int64_t ScriptRunTimeoutSeconds = 3600;  // script-run-timeout: seconds one script run may last (0: 3600)
  std::int64_t ScriptRunKeepBytes = 1LL << 20;  // script-run-keep-bytes: output kept per machine of a run (0: 1 MiB)
  std::int64_t ScriptRunRetentionDays = 30;  // script-run-retention-days: days runs are kept (0: for ever)
  std::int64_t ScriptFanoutMaxParallel = 50;  // script-fanout-max-parallel: machines of one run at a time (0: 50)
  std::string InstanceName;  // instance-name: this instance among several (default: the host name)
  std::int64_t SshBulkConnections = 4;  // ssh-bulk-connections: extra SSH connections per machine for transfers (0: none)
  std::int64_t SshIoTimeoutSeconds = 60;  // ssh-io-timeout: seconds one SSH/SFTP request may wait for its answer (0: 60)
  bool TotpRequired = false;             // totp-required: every account must sign in with a one-time code
  std::int64_t TotpTicketMs = 120000;    // totp-ticket-ms: lifetime of the ticket between the two sign-in steps
  std::int64_t StatusSampleInterval = 60;  // status-sample-interval: seconds between status samples (0: no sampling)
  std::int64_t StatusSampleParallel = 8;   // status-sample-parallel: machines read at once
  std::int64_t StatusRetentionDays = 7;    // status-retention-days: days status samples are kept
  std::vector<std::string> TrustedProxies;  // trusted-proxies: peers whose X-Forwarded-For names the client
  std::int64_t OplogRetentionDays = 180;    // oplog-retention-days: days stored operation-log rows are kept (0: all)
  std::int64_t OplogQueueSize = 10000;      // oplog-queue-size: entries waiting to be stored before new ones are dropped
  bool Recording = true;                    // recording: web terminals are recorded
  std::string RecordingDir;                 // recording-dir: where recordings go (default "recordings" beside the config)
  bool RecordingInput = false;              // recording-input: typed input is recorded too (it holds passwords)
  std::int64_t RecordingMaxBytes = 256LL << 20;  // recording-max-bytes: cast text one recording may hold (0: no limit)
  std::int64_t RecordingRetentionDays = 90;  // recording-retention-days: days recordings are kept (0: all)
  std::string GetPort() const;
};

struct Mysql {
  std::string Host;
  std::string Config;
  std::string DbName;  // db-name
  std::string Username;
  std::string Password;
  std::string PasswordFile;       // password-file: file holding the password when password is empty
  std::int64_t MaxIdleConns = 0;  // max-idle-conns
  std::int64_t MaxOpenConns = 0;  // max-open-conns
  bool LogMode = false;           // log-mode
  /// username:password@tcp(host)/db-name?config
  std::string Dsn() const;
};

struct Redis {
  std::string Host;
  std::int64_t Port = 0;
  std::string Password;
  std::int64_t Db = 0;
};

struct Log {
  std::string Level;            // level: debug, info, warn or error (empty: each logger's own)
  std::string Format = "text";  // format: text (the line format) or json (one object per line)
};

struct Config {
  std::optional<config::App> App;
  std::optional<config::Server> Server;
  std::optional<config::Mysql> Mysql;
  std::optional<config::Redis> Redis;
  std::optional<config::Log> Log;
};

struct CmdConfigParam {
  std::string ConfigFilePath;  // absolute path of the loaded file
  /// name (a relative path) taken from the configuration file's directory.
  std::string BesideConfigFile(const std::string& name) const;
};

}  // namespace config
