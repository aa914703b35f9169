/*
 * Wires the console's features together through global pointers in the persistence and application
 * namespaces. InitFeatures turns the configuration into settings and builds repositories first,
 * then the applications that are handed them. InitFeatureRouters registers the routes and, between
 * them, does the start-up work that needs the open database, so it must follow InitFeatures.
 * StopFeatures winds down the log writer, the terminal sessions, the recordings and the SSH
 * connections, in that order.
 */
#include "server/initialize/features.hpp"

#include <filesystem>

#include "base/config/config.hpp"
#include "base/config/secret_key_file.hpp"
#include "base/global/global.hpp"
#include "base/httpx/engine.hpp"
#include "base/metrics/metrics.hpp"
#include "server/devops/application/db_app.hpp"
#include "server/devops/application/machine_app.hpp"
#include "server/devops/application/machine_file_app.hpp"
#include "server/devops/application/machine_password.hpp"
#include "server/devops/application/machine_sample_app.hpp"
#include "server/devops/application/machine_script_app.hpp"
#include "server/devops/application/script_runs.hpp"
#include "server/devops/application/terminal_session_app.hpp"
#include "server/devops/infrastructure/machine/cli_cache.hpp"
#include "server/devops/infrastructure/machine/io_timeout.hpp"
#include "server/devops/infrastructure/machine/ws_shell_session.hpp"
#include "server/devops/infrastructure/machine/shell.hpp"
#include "server/devops/infrastructure/machine/terminal_recording.hpp"
#include "server/devops/infrastructure/persistence/db_repo.hpp"
#include "server/devops/infrastructure/persistence/db_query_repo.hpp"
#include "server/devops/infrastructure/persistence/db_sql_repo.hpp"
#include "server/devops/infrastructure/persistence/machine_file_repo.hpp"
#include "server/devops/infrastructure/persistence/machine_repo.hpp"
#include "server/devops/infrastructure/persistence/machine_sample_repo.hpp"
#include "server/devops/infrastructure/persistence/machine_script_repo.hpp"
#include "server/devops/infrastructure/persistence/script_run_repo.hpp"
#include "server/devops/infrastructure/persistence/terminal_session_repo.hpp"
#include "server/devops/routers/db_router.hpp"
#include "server/devops/routers/machine.hpp"
#include "server/devops/routers/machine_file.hpp"
#include "server/devops/routers/machine_sample.hpp"
#include "server/devops/routers/machine_script.hpp"
#include "server/devops/routers/script_run.hpp"
#include "server/devops/routers/terminal_session.hpp"
#include "server/sys/application/account_app.hpp"
#include "server/sys/application/account_tokens.hpp"
#include "server/initialize/shared_store.hpp"
#include "server/sys/application/login_throttle.hpp"
#include "server/sys/application/redis_login_throttle.hpp"
#include "server/sys/application/op_log_app.hpp"
#include "server/sys/application/op_log_writer.hpp"
#include "server/sys/application/resource_app.hpp"
#include "server/sys/application/role_app.hpp"
#include "server/sys/application/sign_in_ticket.hpp"
#include "server/sys/application/totp_app.hpp"
#include "server/sys/infrastructure/persistence/account_repo.hpp"
#include "server/sys/infrastructure/persistence/account_totp_repo.hpp"
#include "server/sys/infrastructure/persistence/op_log_repo.hpp"
#include "server/sys/infrastructure/persistence/resource_repo.hpp"
#include "server/sys/infrastructure/persistence/role_repo.hpp"
#include "server/sys/infrastructure/persistence/token_floor_repo.hpp"
#include "server/sys/routers/account.hpp"
#include "server/sys/routers/op_log.hpp"
#include "server/sys/routers/resource.hpp"
#include "server/sys/routers/role.hpp"

#include <unistd.h>
#include "base/ctx/log_handler.hpp"

#include <algorithm>
#include <chrono>
#include <unistd.h>

namespace initialize {

namespace {

// server.known-hosts, a relative path taken from the configuration file's
// directory; by default "known_hosts" beside the configuration file.
std::string knownHostsFile(const config::CmdConfigParam& startConfigParam) {
  const auto& setting = global::Config->Server->KnownHosts;
  return startConfigParam.BesideConfigFile(setting.empty() ? "known_hosts" : setting);
}

// server.shell-dir, a relative path taken from the working directory; by
// default the installed package's directory when the binary runs from an
// installation that has one, else ./machine/shell of the source tree.
std::string shellDir() {
  const auto& setting = global::Config->Server->ShellDir;
  if (!setting.empty()) return setting;
  // The error_code overloads keep a failed look-up from throwing: an unreadable link or a missing
  // directory simply leads to the relative default at the end.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Two parents up from the binary is the installation prefix: /usr/bin/korvane gives /usr and
    // so /usr/share/korvane/machine/shell. Moving the binary deeper or shallower than one
    // directory below the prefix breaks this look-up.
    const auto installed = exe.parent_path().parent_path() / "share/korvane/machine/shell";
    if (std::filesystem::is_directory(installed, ec)) return installed.string();
  }
  return "./machine/shell";
}

// This console's name among several sharing one database: server.instance-name,
// else the host name.
/// The machines' terminals and connections among the metrics.
void machineGauges() {
  // The gauges are registered as functions instead of numbers, so the values come from the live
  // counts at the time of the call. The lambdas capture nothing and therefore depend on no
  // object's lifetime.
  metrics::SetGauge("korvane_terminals_open", "Terminals alive, those kept detached for a new socket included.",
                    [] { return static_cast<double>(machine::LogicSshWsSession::Live()); });
  metrics::SetGaugeFamily(
      "korvane_ssh_connections",
      "SSH connections to machines by state: current (shared by requests), bulk (extra ones for transfers), "
      "retired (left to their holders by a save), dialing (dials under way).",
      [] {
        // One CountClis result fills all four states, so the figures of a reading belong together
        // instead of coming from four separate counts.
        const auto c = machine::CountClis();
        return std::vector<metrics::Labelled>{{R"(state="current")", static_cast<double>(c.Current)},
                                              {R"(state="bulk")", static_cast<double>(c.Bulk)},
                                              {R"(state="retired")", static_cast<double>(c.Retired)},
                                              {R"(state="dialing")", static_cast<double>(c.Dialing)}};
      });
}

// A configured name wins; otherwise the host name is used, and "localhost" when even that cannot
// be read. The buffer starts zeroed and gethostname is told of one byte less, so a name cut at 255
// bytes still ends in a null.
std::string instanceName(const config::Server& server) {
  if (!server.InstanceName.empty()) return server.InstanceName;
  char host[256] = {};
  return ::gethostname(host, sizeof host - 1) == 0 ? host : "localhost";
}

// The recording settings: server.recording-dir taken from the configuration
// file's directory (default "recordings" beside it).
application::RecordingSettings recordingSettings(const config::CmdConfigParam& startConfigParam) {
  const auto& server = *global::Config->Server;
  application::RecordingSettings s;
  s.Enabled = server.Recording;
  s.Dir = startConfigParam.BesideConfigFile(server.RecordingDir.empty() ? "recordings" : server.RecordingDir);
  s.Input = server.RecordingInput;
  // Clamped before the cast: a setting of -1 becomes 0, where a direct conversion to an unsigned
  // type would give the largest 64-bit number.
  s.MaxBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(server.RecordingMaxBytes, 0));
  s.RetentionDays = server.RecordingRetentionDays;
  s.Instance = instanceName(server);
  return s;
}

// Turns the script settings into limits that can be used as they are. For the output limit, the
// run timeout, the kept bytes and the parallel count, zero and negative settings mean the default:
// 64 MiB, 3600 seconds, 1 MiB and 50.
application::ScriptRunLimits scriptRunLimits(const config::Server& server) {
  const auto positive = [](std::int64_t v, std::int64_t otherwise) { return v > 0 ? v : otherwise; };
  application::ScriptRunLimits l;
  l.OutputLimit = static_cast<std::size_t>(positive(server.ScriptOutputMaxBytes, 64LL << 20));
  l.RunTimeout = std::chrono::seconds(positive(server.ScriptRunTimeoutSeconds, 3600));
  l.KeepBytes = static_cast<std::size_t>(positive(server.ScriptRunKeepBytes, 1LL << 20));
  // The default is applied before the cap, and both before narrowing to int: 0 becomes 50, 200
  // stays 200 and 5000 becomes 1000.
  l.MaxParallel = static_cast<int>(std::min<std::int64_t>(positive(server.ScriptFanoutMaxParallel, 50), 1000));
  // Unlike the limits above, zero is kept as a setting of its own here; only negative values are
  // changed, to 0.
  l.RetentionDays = static_cast<int>(std::max<std::int64_t>(server.ScriptRunRetentionDays, 0));
  l.Instance = instanceName(server);
  return l;
}

}  // namespace

// Assigns the globals in dependency order: a constructor is handed whatever its Dao or application
// pointer holds at that moment, so moving a line above the one that assigns its argument would
// pass on a pointer not yet set. Work that needs the console's database open is left to
// InitFeatureRouters.
void InitFeatures(const config::CmdConfigParam& startConfigParam) {
  // Comes ahead of the reads of server.SecretKey in this function; dbApp is handed that key
  // further down.
  config::UseSecretKeyFile(*global::Config->Server, startConfigParam);
  persistence::ResourceDao = persistence::NewResourceRepo();
  persistence::AccountDao = persistence::NewAccountRepo();
  persistence::RoleDao = persistence::NewRoleRepo();
  application::Resource = application::NewResourceApp(persistence::ResourceDao);
  persistence::TokenFloorDao = persistence::NewTokenFloorRepo();
  // Created before the account application, which shares this object. The stored floors are not
  // read yet; LoadFloors does that once the database is open.
  application::Tokens = std::make_shared<application::AccountTokens>(persistence::TokenFloorDao);
  application::Account = application::NewAccountApp(persistence::AccountDao, application::Tokens);
  application::Role = application::NewRoleApp(persistence::RoleDao);
  const auto& server = *global::Config->Server;
  // The fields are filled by position: base delay, longest delay, free failures per account, free
  // failures per address. SharedStore then picks where the counts live; for an unknown store or a
  // missing redis section it throws, which leaves this function before the later features are
  // built.
  const application::LoginThrottleSettings throttle{
      std::chrono::milliseconds(server.LoginDelayBaseMs), std::chrono::milliseconds(server.LoginDelayMaxMs),
      server.LoginFreeFailures, server.LoginFreeFailuresPerAddress};
  // With a shared store the counts are shared too, so that the limits hold
  // across the instances.
  if (auto redis = SharedStore(*global::Config))
    application::SignInThrottle = application::NewRedisLoginThrottle(throttle, std::move(*redis));
  else
    application::SignInThrottle = std::make_shared<application::MemoryLoginThrottle>(throttle);
  persistence::AccountTotpDao = persistence::NewAccountTotpRepo();
  application::Totp = application::NewTotpApp(persistence::AccountTotpDao);
  // Built in this process whichever store SharedStore chose for the throttle above.
  application::Tickets =
      std::make_shared<application::SignInTickets>(std::chrono::milliseconds(server.TotpTicketMs));
  persistence::OpLogDao = persistence::NewOpLogRepo();
  application::OpLog = application::NewOpLogApp(persistence::OpLogDao);
  // The queue size is raised to at least 1 before the cast, so 0 and -1 both become 1. The writer
  // is only constructed here; InitFeatureRouters starts it, since storing records needs the
  // database.
  application::OpLogStore = std::make_shared<application::OpLogWriter>(
      persistence::OpLogDao, application::OpLogWriterSettings{static_cast<std::size_t>(std::max<std::int64_t>(
                                                                  server.OplogQueueSize, 1)),
                                                              server.OplogRetentionDays});
  // The sink holds its own shared_ptr, so the writer stays alive as long as the sink does, even if
  // the global pointer is reset. Each record is moved into the writer, not copied.
  ctx::UseOperationSink([store = application::OpLogStore](ctx::OperationRecord r) { store->Push(std::move(r)); });
  persistence::DbDao = std::make_shared<persistence::dbRepo>();
  persistence::DbSqlDao = std::make_shared<persistence::dbSqlRepo>();
  persistence::DbQueryDao = std::make_shared<persistence::dbQueryRepo>();
  application::Db = std::make_shared<application::dbApp>(
      persistence::DbDao, persistence::DbSqlDao, persistence::DbQueryDao,
      db::QueryLimits{server.DbQueryMaxRows, server.DbQueryTimeoutSeconds, server.DbQueryMaxBytes, server.DbExportMaxRows,
                        server.DbExportTimeoutSeconds},
      server.SecretKey);
  // The machine package's own settings, from here to the shell directory, are in place before the
  // machine applications are built. Mind the units: the I/O timeout is in seconds, the terminal
  // tick in milliseconds.
  machine::InitCliCache(knownHostsFile(startConfigParam));
  machineGauges();
  machine::SetIoTimeout(std::chrono::seconds(server.SshIoTimeoutSeconds));
  machine::SetBulkConnections(static_cast<std::size_t>(server.SshBulkConnections));
  machine::SetTerminalTick(std::chrono::milliseconds(server.TerminalTickMs));
  machine::detail::SetShellDir(shellDir());
  persistence::MachineDao = persistence::NewMachineRepo();
  application::Machine = application::NewMachineApp(persistence::MachineDao);
  persistence::MachineFileDao = persistence::NewMachineFileRepo();
  // Takes the machine application as well as both repositories, so it has to stay below the two
  // assignments of MachineDao and Machine.
  application::MachineFile =
      application::NewMachineFileApp(persistence::MachineFileDao, persistence::MachineDao, application::Machine);
  persistence::MachineScriptDao = persistence::NewMachineScriptRepo();
  application::MachineScript = application::NewMachineScriptApp(persistence::MachineScriptDao, persistence::MachineDao);
  persistence::ScriptRunDao = persistence::NewScriptRunRepo();
  // The limits are worked out once here, so a later change of the server settings does not reach
  // them through this call.
  application::Runs = std::make_shared<application::ScriptRuns>(persistence::ScriptRunDao, application::Machine,
                                                               scriptRunLimits(server));
  persistence::MachineSampleDao = persistence::NewMachineSampleRepo();
  application::MachineSample = application::NewMachineSampleApp(persistence::MachineSampleDao);
  persistence::TerminalSessionDao = persistence::NewTerminalSessionRepo();
  application::TerminalSessions =
      application::NewTerminalSessionApp(persistence::TerminalSessionDao, persistence::MachineDao,
                                         recordingSettings(startConfigParam));
}

// Requires InitFeatures to have run, because the global pointers are used without a null check.
// When InitRouter calls this, the engine has not been returned yet, so the floors are loaded and
// the writer is started before that engine can serve a request.
void InitFeatureRouters(const httpx::RouterGroup& api) {
  routers::InitAccountRouter(api);
  routers::InitResourceRouter(api);
  routers::InitRoleRouter(api);
  routers::InitDbRouter(api);
  // The console's database is open from here on.
  application::Tokens->LoadFloors();
  // Starts what StopFeatures later stops; a feature that gains a thread of its own needs an entry
  // in both places.
  application::OpLogStore->Start();
  application::TerminalSessions->Start();
  application::CheckMachinePasswordKey();
  routers::InitMachineRouter(api);
  routers::InitMachineScriptRouter(api);
  routers::InitScriptRunRouter(api);
  routers::InitMachineFileRouter(api);
  routers::InitMachineSampleRouter(api);
  routers::InitOpLogRouter(api);
  routers::InitTerminalSessionRouter(api);
}

// The null checks let this run even when start-up failed before InitFeatures had created the
// objects. The writer's stop and the recording flush are each given five seconds, one after the
// other, so the two allowances add up to ten.
void StopFeatures() {
  // What the last requests logged is stored before the process ends.
  if (application::OpLogStore) application::OpLogStore->Stop(std::chrono::seconds(5));
  if (application::TerminalSessions) application::TerminalSessions->Stop();
  // Runs before the connections are closed, so recordings get their time to reach the disk first.
  machine::FlushRecordings(std::chrono::seconds(5));
  // No SSH connection's thread may still run when the process's exit tears
  // the crypto library down.
  machine::CloseAllClis();
}

}  // namespace initialize
