/*
 * Reads a YAML configuration file into a config::Config. LoadYml parses the text and hands each
 * known top-level section to Section, which calls the matching Fill function; these copy single
 * values with Read and lists with ReadList. A key that is absent or null leaves the field as it
 * was. Unfit values are raised as YAML::Exception anywhere below LoadYml, which turns them into
 * the returned text.
 */
#include "base/utils/yml.hpp"

#include "base/config/config.hpp"
#include "base/config/host_port.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>

namespace utils {

namespace {

// A quoted scalar (or one tagged otherwise) is a text: it is no number or
// boolean, whatever it spells.
void RefuseText(const YAML::Node& v, const char* key, const char* kind) {
  // yaml-cpp gives a plain scalar the tag "?" and a quoted one "!". So port: 80 passes and port:
  // "80" is refused, although as<int>() would convert it. An explicit !!int tag passes too.
  if (v.IsScalar() && v.Tag() != "?" && v.Tag() != std::string("tag:yaml.org,2002:") + kind)
    throw YAML::Exception(v.Mark(), std::string(key) + ": cannot read the text \"" + v.Scalar() + "\" as " + kind);
}

// Only booleans and integers are checked for quoting. A text field takes a plain scalar exactly as
// written, so version: 1.10 stays "1.10" and does not become 1.1.
template <class T>
void Read(const YAML::Node& n, const char* key, T& out) {
  const auto v = n[key];
  if (!v || v.IsNull()) return;
  // bool has to be tested first, because is_integral_v is true for it as well.
  if constexpr (std::is_same_v<T, bool>) {
    RefuseText(v, key, "bool");
  } else if constexpr (std::is_integral_v<T>) {
    RefuseText(v, key, "int");
  }
  // Throws when the value does not convert, and out then keeps its earlier value.
  out = v.as<T>();
}

// Each entry of the list under key, filled by fill.
template <class T, class F>
void ReadList(const YAML::Node& n, const char* key, std::vector<T>& out, F fill) {
  // Entries are appended to what out already holds; a caller that wants to replace defaults must
  // clear it first.
  const auto list = n[key];
  if (!list || list.IsNull()) return;
  for (const auto& e : list) {
    // A fresh object for each entry, so a key missing in one entry does not take over the value of
    // the one before.
    T x;
    fill(e, x);
    out.push_back(std::move(x));
  }
}

// An absent or empty section gives nullopt, which lets the caller tell it from a section that is
// present but leaves its fields at their defaults. Any other content that is not a mapping is an
// error.
template <class T>
std::optional<T> Section(const YAML::Node& root, const char* key, void (*fill)(const YAML::Node&, T&)) {
  const auto n = root[key];
  if (!n || n.IsNull()) return std::nullopt;
  if (!n.IsMap()) throw YAML::Exception(n.Mark(), std::string("section ") + key + " is not a mapping");
  T out;
  fill(n, out);
  return out;
}

void FillApp(const YAML::Node& n, config::App& a) {
  Read(n, "name", a.Name);
  Read(n, "version", a.Version);
}

void FillServer(const YAML::Node& n, config::Server& s) {
  Read(n, "port", s.Port);
  // Both ends of the range pass. The node is looked up again only for its position, so that the
  // message can name the place in the file.
  if (s.Port < 0 || s.Port > 65535)
    throw YAML::Exception(n["port"].Mark(), "port " + std::to_string(s.Port) + " is outside the range 0-65535");
  Read(n, "model", s.Model);
  Read(n, "cors", s.Cors);
  ReadList(n, "static", s.Statics, [](const YAML::Node& e, config::Static& x) {
    Read(e, "relative-path", x.RelativePath);
    Read(e, "root", x.Root);
  });
  ReadList(n, "static-file", s.StaticFiles, [](const YAML::Node& e, config::StaticFile& x) {
    Read(e, "relative-path", x.RelativePath);
    Read(e, "filepath", x.Filepath);
  });
  Read(n, "jwt-key", s.JwtKey);
  Read(n, "worker-threads", s.Workers);
  Read(n, "read-timeout", s.ReadTimeoutSeconds);
  Read(n, "max-body-bytes", s.MaxBodyBytes);
  Read(n, "min-body-rate", s.MinBodyRate);
  Read(n, "max-connections", s.MaxConnections);
  Read(n, "shutdown-grace", s.ShutdownGraceSeconds);
  Read(n, "ws-ping-interval", s.WsPingIntervalSeconds);
  Read(n, "ws-idle-timeout", s.WsIdleTimeoutSeconds);
  Read(n, "terminal-reattach-grace", s.TerminalReattachGraceSeconds);
  Read(n, "terminal-tick-ms", s.TerminalTickMs);
  if (s.TerminalTickMs < 0) throw YAML::Exception(n["terminal-tick-ms"].Mark(), "terminal-tick-ms must not be negative");
  // An absent or null key keeps the default entries. Any other value replaces them as a whole.
  if (const auto env = n["terminal-env"]; env && !env.IsNull()) {
    // A list of NAME=VALUE entries, or one entry on its own.
    s.TerminalEnv.clear();
    // A scalar needs its own branch because iterating over one yields no entries, so ReadList
    // would add nothing.
    if (env.IsScalar()) {
      s.TerminalEnv.push_back(env.as<std::string>());
    } else {
      ReadList(n, "terminal-env", s.TerminalEnv, [](const YAML::Node& e, std::string& x) { x = e.as<std::string>(); });
    }
    for (const auto& entry : s.TerminalEnv) {
      // The name must not be empty, but the value may be: "A=" passes, "A" and "=A" do not. An
      // empty entry already fails the find, so front() is not reached on an empty string.
      if (entry.find('=') == std::string::npos || entry.front() == '=')
        throw YAML::Exception(env.Mark(), "terminal-env: \"" + entry + "\" is not NAME=VALUE");
    }
  }
  Read(n, "secret-key", s.SecretKey);
  Read(n, "known-hosts", s.KnownHosts);
  Read(n, "db-query-max-rows", s.DbQueryMaxRows);
  Read(n, "db-query-timeout", s.DbQueryTimeoutSeconds);
  Read(n, "db-query-max-bytes", s.DbQueryMaxBytes);
  Read(n, "db-export-max-rows", s.DbExportMaxRows);
  Read(n, "db-export-timeout", s.DbExportTimeoutSeconds);
  Read(n, "jwt-key-file", s.JwtKeyFile);
  Read(n, "permission-store", s.PermissionStore);
  Read(n, "shell-dir", s.ShellDir);
  Read(n, "login-delay-base-ms", s.LoginDelayBaseMs);
  Read(n, "login-delay-max-ms", s.LoginDelayMaxMs);
  Read(n, "login-free-failures", s.LoginFreeFailures);
  Read(n, "login-free-failures-per-address", s.LoginFreeFailuresPerAddress);
  Read(n, "script-output-max-bytes", s.ScriptOutputMaxBytes);
  Read(n, "script-run-timeout", s.ScriptRunTimeoutSeconds);
  Read(n, "script-run-keep-bytes", s.ScriptRunKeepBytes);
  Read(n, "script-run-retention-days", s.ScriptRunRetentionDays);
  Read(n, "script-fanout-max-parallel", s.ScriptFanoutMaxParallel);
  Read(n, "instance-name", s.InstanceName);
  Read(n, "ssh-io-timeout", s.SshIoTimeoutSeconds);
  Read(n, "ssh-bulk-connections", s.SshBulkConnections);
  if (s.SshBulkConnections < 0) throw YAML::Exception(n["ssh-bulk-connections"].Mark(), "ssh-bulk-connections must not be negative");
  Read(n, "totp-required", s.TotpRequired);
  Read(n, "totp-ticket-ms", s.TotpTicketMs);
  Read(n, "listen-address", s.ListenAddress);
  Read(n, "metrics", s.Metrics);
  Read(n, "metrics-listen", s.MetricsListen);
  // An empty text skips the check. The parsed result serves only as a yes or no; the field keeps
  // the text as written.
  if (!s.MetricsListen.empty() && !config::ParseHostPort(s.MetricsListen))
    throw YAML::Exception(n["metrics-listen"].Mark(),
                          "metrics-listen " + s.MetricsListen + " is not ADDRESS:PORT (an IPv6 address in brackets)");
  if (!s.ListenAddress.empty() && !config::IsIpAddress(s.ListenAddress))
    throw YAML::Exception(n["listen-address"].Mark(), "listen-address " + s.ListenAddress + " is no IPv4 or IPv6 address");
  Read(n, "status-sample-interval", s.StatusSampleInterval);
  Read(n, "status-sample-parallel", s.StatusSampleParallel);
  Read(n, "status-retention-days", s.StatusRetentionDays);
  ReadList(n, "trusted-proxies", s.TrustedProxies, [](const YAML::Node& e, std::string& x) { x = e.as<std::string>(); });
  Read(n, "oplog-retention-days", s.OplogRetentionDays);
  Read(n, "oplog-queue-size", s.OplogQueueSize);
  Read(n, "recording", s.Recording);
  Read(n, "recording-dir", s.RecordingDir);
  Read(n, "recording-input", s.RecordingInput);
  Read(n, "recording-max-bytes", s.RecordingMaxBytes);
  Read(n, "recording-retention-days", s.RecordingRetentionDays);
}

// Both password and password-file are stored as given; no choice between them is made here.
void FillMysql(const YAML::Node& n, config::Mysql& m) {
  Read(n, "host", m.Host);
  Read(n, "config", m.Config);
  Read(n, "db-name", m.DbName);
  Read(n, "username", m.Username);
  Read(n, "password", m.Password);
  Read(n, "password-file", m.PasswordFile);
  Read(n, "max-idle-conns", m.MaxIdleConns);
  Read(n, "max-open-conns", m.MaxOpenConns);
  Read(n, "log-mode", m.LogMode);
}

void FillRedis(const YAML::Node& n, config::Redis& r) {
  Read(n, "host", r.Host);
  Read(n, "port", r.Port);
  Read(n, "password", r.Password);
  Read(n, "db", r.Db);
}

void FillLog(const YAML::Node& n, config::Log& l) {
  Read(n, "level", l.Level);
  Read(n, "format", l.Format);
}

}  // namespace

// Returns an empty text on success and the error message otherwise. Only YAML::Exception is
// caught, so other exceptions reach the caller.
std::string LoadYml(const std::string& path, config::Config& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "open " + path + ": " + std::strerror(errno);
  // A directory opens like a file but reads as nothing.
  if (std::error_code ec; std::filesystem::is_directory(path, ec)) return "read " + path + ": " + std::strerror(EISDIR);
  std::ostringstream ss;
  // For an empty file this sets failbit on ss, which is not tested; the text is then empty and
  // parses to a null node.
  ss << in.rdbuf();
  if (in.bad()) return "read " + path + ": " + std::strerror(errno);
  try {
    const YAML::Node root = YAML::Load(ss.str());
    // Filled on the side and moved into out only after the last section has been read. When a
    // later section fails, out still holds its old contents, not a mixture.
    config::Config c;
    // An empty document, or one with nothing but comments, is no error and yields a default
    // Config.
    if (root && !root.IsNull()) {
      if (!root.IsMap()) throw YAML::Exception(root.Mark(), "the document is not a mapping");
      c.App = Section<config::App>(root, "app", FillApp);
      c.Server = Section<config::Server>(root, "server", FillServer);
      c.Mysql = Section<config::Mysql>(root, "mysql", FillMysql);
      c.Redis = Section<config::Redis>(root, "redis", FillRedis);
      c.Log = Section<config::Log>(root, "log", FillLog);
    }
    out = std::move(c);
  } catch (const YAML::Exception& e) {
    return "无法解析 [" + path + "] -- " + e.what();
  }
  return {};
}

}  // namespace utils
