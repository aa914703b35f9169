#pragma once
// The recorded web terminals: each terminal is indexed when it opens and
// when it ends, recorded into a file, watched live, ended from outside, and
// expired after the retention. Rows of terminals a dead process held are
// closed as "lost" when the instance starts again.
#include "base/model/result.hpp"
#include "server/devops/domain/entity/terminal_session.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace machine { class TerminalRecording; }
namespace repository {
class Machine;
class TerminalSession;
}  // namespace repository

namespace application {

struct RecordingSettings {
  bool Enabled = true;             // server.recording
  std::string Dir;                 // server.recording-dir, absolute
  bool Input = false;              // server.recording-input
  std::uint64_t MaxBytes = 256u << 20;  // server.recording-max-bytes (0: no limit)
  std::int64_t RetentionDays = 90;  // server.recording-retention-days (0: all)
  std::string Instance;            // server.instance-name
};

/// What the terminal route knows of a terminal it opens.
struct TerminalOpening {
  std::uint64_t MachineId = 0;
  std::string MachineName;
  std::uint64_t AccountId = 0;
  std::string AccountName;
  std::string ClientAddr;
  int Cols = 80;
  int Rows = 40;
};

class ITerminalSessions {
 public:
  virtual ~ITerminalSessions() = default;

  /// Indexes the terminal and starts its recording, which the relay feeds
  /// (and through which it is ended from outside); null when recording is
  /// off (or the file cannot be made: logged, the terminal goes on).
  virtual std::shared_ptr<machine::TerminalRecording> Open(const TerminalOpening& t) = 0;
  virtual model::PageResult GetPage(const entity::TerminalSessionFilter& filter, const model::PageParam& page) = 0;
  /// The row, or a business error "会话记录不存在".
  virtual entity::TerminalSession Get(std::uint64_t id) = 0;
  /// The recording file of the row ("" when it has none).
  virtual std::string FilePath(const entity::TerminalSession& s) const = 0;
  /// The live recording of an open terminal of this instance; a business
  /// error when the terminal has ended or another instance holds it.
  virtual std::shared_ptr<machine::TerminalRecording> Live(std::uint64_t id) = 0;
  /// Ends an open terminal of this instance; its operator is told who ended it.
  virtual void Kill(std::uint64_t id, const std::string& by) = 0;
  /// Closes the rows a dead process of this instance left open, then sweeps
  /// expired recordings now and daily. The database must be open.
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

/// machines tells a terminal whose machine was removed ("machine removed")
/// from one whose connection was lost ("disconnected").
std::shared_ptr<ITerminalSessions> NewTerminalSessionApp(std::shared_ptr<repository::TerminalSession> repo,
                                                         std::shared_ptr<repository::Machine> machines,
                                                         RecordingSettings settings);

/// The process-wide service, created at start-up.
extern std::shared_ptr<ITerminalSessions> TerminalSessions;

}  // namespace application
