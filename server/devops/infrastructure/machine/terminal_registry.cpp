/*
 * Maps a terminal id to its shell, so that a lost socket's successor can take the shell over. An
 * id is claimed as Opening, becomes Attached once its shell is set, and may then swing between
 * Detached and Attached until the shell ends or its grace runs out. One mutex guards the whole map
 * and the stop flag. A background thread, started by the first detach, closes shells whose
 * deadline has passed; shells are closed only after that mutex is released.
 */
#include "server/devops/infrastructure/machine/terminal_registry.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/devops/infrastructure/machine/ws_shell_session.hpp"

namespace machine {

namespace {

using Clock = std::chrono::steady_clock;

enum class State {
  Opening,   // claimed Fresh, the shell not there yet
  Attached,  // a live socket
  Detached,  // waiting for a socket until the deadline
  Ending,    // its grace is over: being closed
};

struct Entry {
  explicit Entry(TerminalOwner owner) : Owner(owner) {}
  TerminalOwner Owner;
  State St = State::Opening;
  // Weak, so the map never keeps a shell alive; a lock() that yields null means the shell is
  // already gone.
  std::weak_ptr<LogicSshWsSession> Session;
  const LogicSshWsSession* Raw = nullptr;  // to tell which shell a late call is about
  Clock::time_point Deadline;
};

// Never destroyed: shells end on SSH threads while the process exits.
struct Registry {
  std::mutex mu;
  std::condition_variable wake;
  std::unordered_map<std::string, Entry> entries;  // under mu
  bool stopping = false;                           // under mu
  bool timerRunning = false;                       // under mu
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// Call without holding the registry's mutex: EndDetached can lead to ForgetTerminal, which takes
// it again.
void closeAll(const std::vector<std::weak_ptr<LogicSshWsSession>>& sessions) {
  for (const auto& weak : sessions) {
    if (auto s = weak.lock()) s->EndDetached();
  }
}

// Closes the shells whose grace ran out, in time.
void keepTime() {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  for (;;) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    std::vector<std::weak_ptr<LogicSshWsSession>> due;
    for (auto& [id, e] : r.entries) {
      if (e.St != State::Detached) continue;
      if (e.Deadline <= now) {
        // Marked before the lock is dropped, so a claim arriving during the close gets a fresh
        // entry instead of this dying shell.
        e.St = State::Ending;
        due.push_back(e.Session);
      } else if (e.Deadline < next) {
        // The earliest deadline wins: with shells due in 10 s and 30 s, the thread sleeps 10 s.
        next = e.Deadline;
      }
    }
    if (!due.empty()) {
      lock.unlock();
      closeAll(due);
      lock.lock();
      // The map may have changed while unlocked, so it is scanned again before sleeping.
      continue;
    }
    if (next == Clock::time_point::max()) {
      r.wake.wait(lock);
    } else {
      r.wake.wait_until(lock, next);
    }
  }
}

}  // namespace

bool IsTerminalId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TerminalClaim ClaimTerminal(const std::string& id, const TerminalOwner& owner) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto it = r.entries.find(id);
  if (it == r.entries.end() || it->second.St == State::Ending) {  // an ending shell's id is free for a new one
    r.entries.insert_or_assign(id, Entry(owner));
    return {ClaimResult::Fresh, nullptr};
  }
  auto& e = it->second;
  // Checked before the state, so another account learns neither whether the id is attached nor
  // gets its session.
  if (e.Owner.AccountId != owner.AccountId || e.Owner.MachineId != owner.MachineId) return {ClaimResult::Foreign, nullptr};
  if (e.St != State::Detached) return {ClaimResult::InUse, e.Session.lock()};
  auto session = e.Session.lock();
  if (!session) {  // gone meanwhile
    e = Entry(owner);
    return {ClaimResult::Fresh, nullptr};
  }
  e.St = State::Attached;
  return {ClaimResult::Reattached, std::move(session)};
}

void SetTerminal(const std::string& id, const std::shared_ptr<LogicSshWsSession>& session) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto it = r.entries.find(id);
  // Only a claim still Opening is filled in.
  if (it == r.entries.end() || it->second.St != State::Opening) return;
  it->second.St = State::Attached;
  it->second.Session = session;
  it->second.Raw = session.get();
}

void ReleaseTerminal(const std::string& id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto it = r.entries.find(id);
  if (it != r.entries.end() && it->second.St == State::Opening) r.entries.erase(it);
}

bool DetachTerminal(const std::string& id, const LogicSshWsSession* session, std::chrono::milliseconds grace) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto it = r.entries.find(id);
  // The Raw comparison rejects a late call from a shell whose id has since passed to another one.
  if (r.stopping || it == r.entries.end() || it->second.Raw != session || it->second.St != State::Attached) return false;
  it->second.St = State::Detached;
  it->second.Deadline = Clock::now() + grace;
  if (!r.timerRunning) {
    r.timerRunning = true;
    std::thread(keepTime).detach();
  }
  // A new deadline may be earlier than the one being waited for, so the thread must recompute.
  r.wake.notify_one();
  return true;
}

void ForgetTerminal(const std::string& id, const LogicSshWsSession* session) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto it = r.entries.find(id);
  // After an Ending id is claimed anew, Raw is null or the new shell, so the old shell's late end
  // leaves that entry alone.
  if (it != r.entries.end() && it->second.Raw == session) r.entries.erase(it);
}

std::size_t EndDetachedTerminals() {
  auto& r = registry();
  std::vector<std::weak_ptr<LogicSshWsSession>> due;
  {
    std::lock_guard lock(r.mu);
    // Set under the same lock as the scan, so no shell can detach after it and be missed.
    r.stopping = true;
    for (auto& [id, e] : r.entries) {
      if (e.St != State::Detached) continue;
      e.St = State::Ending;
      due.push_back(e.Session);
    }
  }
  closeAll(due);
  return due.size();
}

}  // namespace machine
