#pragma once
// The terminal-recording index over the console's database.
#include "server/devops/domain/repository/terminal_session.hpp"

#include <memory>

namespace persistence {

std::shared_ptr<repository::TerminalSession> NewTerminalSessionRepo();

/// The process-wide index repository, created at start-up.
extern std::shared_ptr<repository::TerminalSession> TerminalSessionDao;

}  // namespace persistence
