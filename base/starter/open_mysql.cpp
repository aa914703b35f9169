/*
 * Opens the configured database, or reports on the log at panic level why it could not.
 */
#include "base/starter/open_mysql.hpp"

#include "base/config/config.hpp"
#include "base/global/global.hpp"
#include "base/logger/logger.hpp"
#include "base/model/db.hpp"

#include <exception>
#include <fmt/format.h>

namespace starter {

std::shared_ptr<model::Db> OpenMysql() {
  const auto& cfg = global::Config;
  if (cfg == nullptr || !cfg->Mysql || cfg->Mysql->DbName.empty()) global::Log->Panic("未找到数据库配置信息");
  const auto& mysql = *cfg->Mysql;
  global::Log->Info(fmt::format("连接mysql [{}]", mysql.Host));
  try {
    return model::Db::Open(model::DbOptions::FromConfig(mysql));
  } catch (const std::exception& e) {
    // Panic raises, so control does not run off the end of the function without a value to return.
    global::Log->Panic(fmt::format("连接mysql失败! [{}]", e.what()));
  }
}

}  // namespace starter
