/*
 * Defines the process-wide pointers; Log gets a logger during static initialisation, while Config
 * and Db begin null.
 */
#include "base/global/global.hpp"

#include "base/config/config.hpp"
#include "base/logger/logger.hpp"

namespace global {

std::shared_ptr<config::Config> Config;
std::shared_ptr<logger::Logger> Log = logger::NewProgramLogger();
std::shared_ptr<model::Db> Db;

}  // namespace global
