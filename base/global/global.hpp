#pragma once
// Process-wide values, written during start-up and only read afterwards.
#include <memory>

namespace config { struct Config; struct CmdConfigParam; }
namespace logger { class Logger; }
namespace model { class Db; }

namespace global {

extern std::shared_ptr<config::Config> Config;
extern std::shared_ptr<logger::Logger> Log;
extern std::shared_ptr<model::Db> Db;

}  // namespace global
