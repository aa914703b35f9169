/*
 * Keeps a database row for each recorded terminal and a map of those open in this process. Open
 * inserts the row, creates the recording and enters it in live_; when the recording ends, its
 * callback runs finished(), which removes the entry and closes the row. Live and Kill go through
 * live(), which falls back to the row only to explain why a terminal cannot be reached. A separate
 * thread, begun by Start and joined by Stop, deletes expired files and rows. mu_ guards the map
 * and sweepMu_ the stop flag, and neither is held during database work on recordings or sweeps.
 */
#include "server/devops/application/terminal_session_app.hpp"

#include "base/biz/assert.hpp"
#include "base/biz/biz_error.hpp"
#include "base/global/global.hpp"
#include "base/logger/logger.hpp"
#include "server/devops/domain/repository/machine.hpp"
#include "server/devops/domain/repository/terminal_session.hpp"
#include "server/devops/infrastructure/machine/terminal_recording.hpp"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace application {

// While this is null, terminals still open but are not recorded; see recordTerminal in
// terminal_open.cpp.
std::shared_ptr<ITerminalSessions> TerminalSessions;

namespace {

// Counted from the end of one sweep to the start of the next.
constexpr auto kSweepEvery = std::chrono::hours(24);
constexpr std::uint64_t kSweepChunk = 500;

// Must be owned by a shared_ptr: otherwise weak_from_this() in Open is empty and the end of a
// recording never reaches finished().
class terminalSessionApp : public ITerminalSessions, public std::enable_shared_from_this<terminalSessionApp> {
 public:
  terminalSessionApp(std::shared_ptr<repository::TerminalSession> repo, std::shared_ptr<repository::Machine> machines,
                     RecordingSettings settings)
      : repo_(std::move(repo)), machines_(std::move(machines)), settings_(std::move(settings)) {}
  ~terminalSessionApp() override { Stop(); }

  std::shared_ptr<machine::TerminalRecording> Open(const TerminalOpening& t) override {
    if (!settings_.Enabled) return nullptr;
    entity::TerminalSession row;
    row.MachineId = t.MachineId;
    row.MachineName = t.MachineName;
    row.AccountId = t.AccountId;
    row.AccountName = t.AccountName;
    row.ClientAddr = t.ClientAddr;
    row.StartTime = std::chrono::system_clock::now();
    row.Cols = t.Cols;
    row.Rows = t.Rows;
    row.Instance = settings_.Instance;
    // The row goes in first because its id names the file: id 42 gives 42.cast.gz.
    repo_->Insert(row);
    const auto id = row.Id;
    const auto fileName = std::to_string(id) + ".cast.gz";
    std::shared_ptr<machine::TerminalRecording> recording;
    try {
      machine::RecordingHeader h{t.Cols, t.Rows, *row.StartTime, t.AccountName + "@" + t.MachineName, t.MachineName,
                                 t.AccountName};
      // The callback holds only a weak pointer, so a recording neither keeps this service alive
      // nor calls into it once it is gone.
      recording = machine::TerminalRecording::Create(
          (std::filesystem::path(settings_.Dir) / fileName).string(), h, settings_.Input, settings_.MaxBytes,
          [weak = weak_from_this(), id](const machine::RecordingResult& r) {
            if (auto self = weak.lock()) self->finished(id, r);
          });
      repo_->SetFileName(id, fileName);
    } catch (const std::exception& e) {
      global::Log->Error(std::string("终端录像无法开始, 终端不录像: ") + e.what());
      // Without this the row would stay open although no recording will ever report its end.
      repo_->Close(id, "unrecorded", 0);
      return nullptr;
    }
    std::lock_guard lock(mu_);
    // The map holds the recording weakly; the caller that receives it keeps it alive.
    live_[id] = LiveTerminal{recording, t.MachineId};
    return recording;
  }

  model::PageResult GetPage(const entity::TerminalSessionFilter& filter, const model::PageParam& page) override {
    return repo_->GetPage(filter, page);
  }

  entity::TerminalSession Get(std::uint64_t id) override {
    auto row = repo_->GetById(id);
    biz::IsTrue(row.has_value(), "会话记录不存在");
    return std::move(*row);
  }

  std::string FilePath(const entity::TerminalSession& s) const override {
    if (s.FileName.empty()) return {};
    // The row stores a bare file name, so the path follows the directory configured now, not the
    // one in use when the recording was made.
    return (std::filesystem::path(settings_.Dir) / s.FileName).string();
  }

  std::shared_ptr<machine::TerminalRecording> Live(std::uint64_t id) override { return live(id).Recording.lock(); }

  void Kill(std::uint64_t id, const std::string& by) override {
    // Does nothing when the recording is already gone though its entry is still in the map.
    if (auto r = live(id).Recording.lock()) r->AskEnd("killed", "会话已被 " + by + " 结束");
  }

  void Start() override {
    std::error_code ec;
    std::filesystem::create_directories(settings_.Dir, ec);
    std::filesystem::permissions(settings_.Dir, std::filesystem::perms::owner_all, ec);
    // Must run before this process opens terminals, since every open row under this instance name
    // is taken for a leftover. For the same reason, processes sharing a database need different
    // instance names.
    const auto lost = repo_->CloseOpenOf(settings_.Instance, "lost");
    if (lost > 0)
      global::Log->Warn("上次运行留下 " + std::to_string(lost) + " 个未结束的终端会话, 已记为 lost");
    std::lock_guard lock(sweepMu_);
    if (!sweeper_.joinable()) sweeper_ = std::thread([this] { sweepLoop(); });
  }

  void Stop() override {
    {
      // Set under the lock so that the sweeper cannot miss it between testing the flag and going
      // to sleep. The flag is not reset, so sweeping does not resume after a Stop.
      std::lock_guard lock(sweepMu_);
      stopping_ = true;
    }
    sweepCv_.notify_all();
    // The thread uses this object's members, so it has to end before they are destroyed. A sweep
    // under way is waited for.
    if (sweeper_.joinable()) sweeper_.join();
  }

 private:
  struct LiveTerminal {
    std::weak_ptr<machine::TerminalRecording> Recording;
    std::uint64_t MachineId = 0;
  };

  LiveTerminal live(std::uint64_t id) {
    {
      std::lock_guard lock(mu_);
      // Returns a copy, so the lock is released before the row is read below.
      if (const auto it = live_.find(id); it != live_.end()) return it->second;
    }
    const auto row = Get(id);
    biz::IsTrue(!row.EndTime.has_value(), "该会话已结束");
    biz::IsTrue(row.Instance == settings_.Instance, "该会话由实例 " + row.Instance + " 持有, 请在该实例上操作");
    // The row can still look open here, because finished() removes the map entry before it closes
    // the row.
    throw biz::NewBizErr("该会话已结束");
  }

  void finished(std::uint64_t id, const machine::RecordingResult& r) {
    std::uint64_t machineId = 0;
    {
      std::lock_guard lock(mu_);
      if (const auto it = live_.find(id); it != live_.end()) machineId = it->second.MachineId;
      live_.erase(id);
    }
    try {
      auto reason = r.Reason;
      // A lost connection and a removed machine both arrive as "disconnected"; looking the machine
      // up tells them apart. Without a machine repository the reason stays as it is.
      if (reason == "disconnected" && machines_ && !machines_->GetById(machineId, {"Id"})) reason = "machine removed";
      repo_->Close(id, reason, static_cast<std::int64_t>(r.Bytes));
    } catch (const std::exception& e) {
      global::Log->Error("终端会话 " + std::to_string(id) + " 的结束未能记入索引: " + e.what());
    }
  }

  void sweepLoop() {
    std::unique_lock lock(sweepMu_);
    while (!stopping_) {
      // Unlocked while sweeping so that Stop can set the flag meanwhile; the wait then tests it
      // first and returns at once.
      lock.unlock();
      sweep();
      lock.lock();
      sweepCv_.wait_for(lock, kSweepEvery, [&] { return stopping_; });
    }
  }

  void sweep() {
    if (settings_.RetentionDays <= 0) return;
    const auto before = std::chrono::system_clock::now() - std::chrono::hours(24) * settings_.RetentionDays;
    try {
      std::uint64_t removed = 0;
      for (;;) {
        const auto rows = repo_->ListExpired(before, kSweepChunk);
        for (const auto& row : rows) {
          // The file first: a row without its file is harmless, a file
          // without its row would never be swept.
          if (const auto path = FilePath(row); !path.empty()) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
            // A file that is already missing sets no error, so its row is still deleted. After a
            // real error the row stays, which keeps the file known to later sweeps.
            if (ec) {
              global::Log->Error("删除过期的终端录像 [" + path + "] 失败: " + ec.message());
              continue;
            }
          }
          repo_->Delete(row.Id);
          ++removed;
        }
        if (rows.size() < kSweepChunk) break;
      }
      if (removed > 0) global::Log->Info("删除了 " + std::to_string(removed) + " 个过期的终端会话记录");
    } catch (const std::exception& e) {
      global::Log->Error(std::string("删除过期的终端会话记录失败: ") + e.what());
    }
  }

  std::shared_ptr<repository::TerminalSession> repo_;
  std::shared_ptr<repository::Machine> machines_;
  const RecordingSettings settings_;
  std::mutex mu_;
  std::map<std::uint64_t, LiveTerminal> live_;  // under mu_: open terminals of this instance
  std::mutex sweepMu_;
  std::condition_variable sweepCv_;
  bool stopping_ = false;  // under sweepMu_
  std::thread sweeper_;
};

}  // namespace

std::shared_ptr<ITerminalSessions> NewTerminalSessionApp(std::shared_ptr<repository::TerminalSession> repo,
                                                         std::shared_ptr<repository::Machine> machines,
                                                         RecordingSettings settings) {
  return std::make_shared<terminalSessionApp>(std::move(repo), std::move(machines), std::move(settings));
}

}  // namespace application
