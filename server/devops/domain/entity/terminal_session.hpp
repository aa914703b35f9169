#pragma once
// One web terminal in the index of recordings (table t_terminal_session):
// who opened it on which machine from where, when it ended and why, and the
// file of its recording.
#include "base/model/model.hpp"
#include "base/model/naming.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <string>

namespace entity {

struct TerminalSession {
  std::uint64_t Id = 0;
  std::uint64_t MachineId = 0;
  std::string MachineName;
  std::uint64_t AccountId = 0;
  std::string AccountName;
  std::string ClientAddr;
  model::Time StartTime;
  model::Time EndTime;   // null while open
  std::string EndReason;  // closed, exit, disconnected, killed, lost
  int Cols = 0;           // size at the start
  int Rows = 0;
  std::int64_t Bytes = 0;  // cast text recorded (before compression)
  std::string FileName;    // below server.recording-dir; "" when not recorded
  std::string Instance;    // the console instance that holds (held) the terminal
};
BOOST_DESCRIBE_STRUCT(TerminalSession, (), (Id, MachineId, MachineName, AccountId, AccountName, ClientAddr, StartTime,
                                            EndTime, EndReason, Cols, Rows, Bytes, FileName, Instance))
MODEL_TABLE(TerminalSession)

/// What a list of terminals is narrowed to; empty members narrow nothing.
struct TerminalSessionFilter {
  std::uint64_t MachineId = 0;
  std::string Account;  // account name, exact (letter case ignored)
  model::Time Start;    // started at or after
  model::Time End;      // started before
  bool OpenOnly = false;
};

}  // namespace entity
