#include "server/initialize/app.hpp"

#include "base/config/config.hpp"
#include "base/ctx/log_handler.hpp"
#include "base/ctx/permission_handler.hpp"
#include "base/ctx/redis_permission_registry.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/global/global.hpp"
#include "base/httpx/client_address.hpp"
#include "base/logger/logger.hpp"
#include "base/model/db.hpp"
#include "base/model/db_options.hpp"
#include "base/starter/open_mysql.hpp"
#include "base/starter/refused_start.hpp"
#include "base/starter/schema_migrations.hpp"
#include "base/starter/web_server.hpp"
#include "base/utils/yml.hpp"
#include "server/devops/application/machine_app.hpp"
#include "server/devops/application/script_runs.hpp"
#include "server/devops/application/status_sampler.hpp"
#include "server/devops/infrastructure/machine/terminal_registry.hpp"
#include "server/devops/infrastructure/persistence/machine_sample_repo.hpp"
#include "server/initialize/command_line.hpp"
#include "server/initialize/features.hpp"
#include "server/initialize/secret_key_rotation.hpp"
#include "server/initialize/shared_store.hpp"

#include <cctype>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <system_error>

namespace initialize {

namespace {

// A secret given in the configuration, else the first line of the file that
// the matching *-file setting names (a relative path counts from the
// configuration file's directory). Empty when neither gives one; throws when
// the file cannot be read.
std::string secret(const std::string& value, const std::string& file, const char* fileSetting,
                   const std::string& configFile) {
  if (!value.empty() || file.empty()) return value;
  const auto path = std::filesystem::path(configFile).parent_path() / file;
  std::ifstream in(path);
  std::string text;
  if (!in || !std::getline(in, text))
    throw std::runtime_error(std::string("读取 ") + fileSetting + " [" + path.string() + "] 失败");
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// The registry of signed-in accounts' permission codes that server.permission-store asks for.
void usePermissionStore(const config::Config& cfg) {
  if (auto redis = SharedStore(cfg)) ctx::UsePermissionCodeRegistry(ctx::NewRedisPermissionCodeRegistry(std::move(*redis)));
}

// The log section's choices for every logger, or why they are refused.
std::string useLogSettings(const config::Config& cfg) {
  if (!cfg.Log) return {};
  logger::Settings s;
  if (!cfg.Log->Level.empty()) {
    s.level = logger::ParseLevel(cfg.Log->Level);
    if (!s.level) return "log.level 只能是 debug、info、warn 或 error: " + cfg.Log->Level;
  }
  if (cfg.Log->Format == "json") {
    s.json = true;
  } else if (cfg.Log->Format != "text") {
    return "log.format 只能是 text 或 json: " + cfg.Log->Format;
  }
  logger::UseSettings(s);
  return {};
}

// Brings the console's tables to this binary's version (SchemaTooNew when
// the database is newer).
void migrate(const config::Mysql& mysql) {
  const auto outcome = starter::MigrateSchema(model::DbOptions::FromConfig(mysql), starter::BuiltInMigrations());
  if (outcome.From == outcome.To) {
    global::Log->Info(fmt::format("数据库表结构已是版本 {}", outcome.To));
  } else {
    global::Log->Info(fmt::format("数据库表结构已从版本 {} 升级到 {}", outcome.From, outcome.To));
  }
}

// A task run instead of serving; its exit status.
int runTask(Task task, const config::Config& cfg, const config::CmdConfigParam& param) {
  if (!cfg.Mysql || cfg.Mysql->DbName.empty()) {
    global::Log->Error("配置文件缺少 mysql 配置 (db-name)");
    return 2;
  }
  try {
    if (task == Task::Migrate) {
      migrate(*cfg.Mysql);
      return 0;
    }
    if (!cfg.Server->SecretKey.empty()) {
      global::Log->Error("server.secret-key 写在配置文件里: 只有密钥文件 secret_key 可以轮换");
      return 2;
    }
    const auto db = model::Db::Open(model::DbOptions::FromConfig(*cfg.Mysql));
    const auto keyFile = param.BesideConfigFile("secret_key");
    const auto outcome = RotateSecretKey(*db, keyFile);
    global::Log->Info(fmt::format("已生成新的密钥文件 {} (旧密钥保存为 {}.old): 重新加密 {} 个已保存的密码, {} 个已是新密钥",
                                  keyFile, keyFile, outcome.Resealed, outcome.Kept));
    return 0;
  } catch (const starter::RefusedStart& e) {
    global::Log->Error(e.what());
    return starter::kRefusedStartStatus;
  } catch (const std::exception& e) {
    global::Log->Error(e.what());
    return 2;
  }
}

}  // namespace

int RunApp(int argc, char** argv, const ApiRoutes& extra) {
  // 1. Configuration.
  const auto commandLine = ParseCommandLine(argc, argv, std::cout, std::cerr);
  if (commandLine.Exit) return *commandLine.Exit;
  if (commandLine.Job == Task::PrintSchema) {
    std::cout << starter::FreshSchemaSql(starter::BuiltInMigrations());
    return 0;
  }
  // An empty path names the working directory itself.
  const auto path = commandLine.ConfigPath.empty() ? std::filesystem::current_path()
                                                   : std::filesystem::absolute(commandLine.ConfigPath);
  config::CmdConfigParam startConfigParam{path.lexically_normal().string()};
  auto cfg = std::make_shared<config::Config>();
  if (auto err = utils::LoadYml(startConfigParam.ConfigFilePath, *cfg); !err.empty()) {
    std::cerr << "读取配置文件[" << startConfigParam.ConfigFilePath << "]失败: " << err << std::endl;
    return 2;
  }
  // 2 and 3. Program logger, then the process-wide values.
  const auto logRefused = useLogSettings(*cfg);
  global::Log = logger::NewProgramLogger();
  global::Config = cfg;
  if (!logRefused.empty()) {
    global::Log->Error(logRefused);
    return 2;
  }
  if (!cfg->Server) {
    global::Log->Error("配置文件缺少 server 配置, 无法启动");
    return 2;
  }
  try {
    const auto& file = startConfigParam.ConfigFilePath;
    cfg->Server->JwtKey = secret(cfg->Server->JwtKey, cfg->Server->JwtKeyFile, "server.jwt-key-file", file);
    if (cfg->Mysql)
      cfg->Mysql->Password = secret(cfg->Mysql->Password, cfg->Mysql->PasswordFile, "mysql.password-file", file);
  } catch (const std::exception& e) {
    global::Log->Error(e.what());
    return 2;
  }
  if (commandLine.Job != Task::Serve) return runTask(commandLine.Job, *cfg, startConfigParam);
  if (cfg->Server->JwtKey.empty()) {
    global::Log->Error("server.jwt-key 未配置, 无法签发和校验令牌, 拒绝启动");
    return 2;
  }
  try {
    // 4. Request handling.
    try {
      usePermissionStore(*cfg);
      httpx::SetTrustedProxies(cfg->Server->TrustedProxies);
    } catch (const std::invalid_argument& e) {
      global::Log->Error(e.what());
      return 2;
    }
    ctx::InitPermissionError();
    ctx::InitOperationLogger();
    // 5. Feature caches, repositories and services.
    InitFeatures(startConfigParam);
    // The features' own threads end before the process does, on every way out.
    struct StopAtExit {
      ~StopAtExit() { StopFeatures(); }
    } stopAtExit;
    // 6. Interceptors.
    ctx::UseBeforeHandlerInterceptor(ctx::PermissionHandler);
    ctx::UseAfterHandlerInterceptor(ctx::LogHandler);
    // 7. The server's own database.
    global::Db = starter::OpenMysql();
    migrate(*cfg->Mysql);
    // 8. Routes.
    std::unique_ptr<httpx::Engine> web;
    try {
      web = InitRouter(extra);
    } catch (const std::invalid_argument& e) {
      global::Log->Error(e.what());
      return 2;
    }
    // 9. Status samples of the machines, while serving.
    const auto sampler = application::StartConfiguredSampler(application::Machine, persistence::MachineSampleDao);
    // 10. Serve.
    // Terminals kept for their browser to come back end with the stop.
    starter::RunWebServer(*web, [] { machine::EndDetachedTerminals(); });
    // Script runs still going on end with the server, their rows written.
    application::Runs->EndAll();
  } catch (const logger::PanicError&) {
    return 2;
  } catch (const std::system_error& e) {
    global::Log->Error(std::string("listen tcp ") + cfg->Server->GetPort() + ": " + e.what());
    return 1;
  } catch (const starter::RefusedStart& e) {
    global::Log->Error(e.what());
    global::Log->Error("start-up refused (exit status " + std::to_string(starter::kRefusedStartStatus) +
                       ", not restarted)");
    return starter::kRefusedStartStatus;
  } catch (const std::exception& e) {
    global::Log->Error(std::string("start-up failed: ") + e.what());
    return 2;
  }
  return 0;
}

}  // namespace initialize
