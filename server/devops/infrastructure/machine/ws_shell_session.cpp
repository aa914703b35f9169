#include "server/devops/infrastructure/machine/ws_shell_session.hpp"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "base/config/config.hpp"
#include "base/ctx/account_work.hpp"
#include "base/global/global.hpp"
#include "base/httpx/streams.hpp"
#include "base/logger/logger.hpp"
#include "base/utils/utf8.hpp"
#include "server/devops/infrastructure/machine/machine.hpp"
#include "server/devops/infrastructure/machine/session.hpp"
#include "server/devops/infrastructure/machine/terminal_recording.hpp"
#include "server/devops/infrastructure/machine/terminal_registry.hpp"

namespace machine {

namespace {

bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void logError(const std::string& text) {
  if (global::Log) global::Log->Error(text);
}

std::atomic<std::int64_t> tickMs{LogicSshWsSession::kDefaultTick.count()};

std::atomic<std::size_t> liveTerminals{0};

// Output as a text message when it is UTF-8, else as a binary one.
void sendOutput(httpx::WsConn& ws, std::string out, bool text) {
  if (text) {
    ws.SendText(std::move(out));
  } else {
    ws.SendBinary(std::move(out));
  }
}

}  // namespace

std::string ParseWsMsg(const std::string& text, WsMsg& msg) {
  boost::system::error_code ec;
  const auto value = boost::json::parse(text, ec);
  if (ec) return ec.message();
  if (value.is_null()) return "";
  if (!value.is_object()) return fmt::format("a message is a JSON object, not {}", boost::json::to_string(value.kind()));
  std::string problem;
  const auto note = [&](std::string_view key, const char* want) {
    if (problem.empty()) problem = fmt::format("the value of \"{}\" is not {}", key, want);
  };
  for (const auto& [key, v] : value.as_object()) {
    if (v.is_null()) continue;  // a null member is an absent one
    if (sameKey(key, "type") || sameKey(key, "msg")) {
      if (!v.is_string()) {
        note(key, "a string");
        continue;
      }
      (sameKey(key, "type") ? msg.Type : msg.Msg) = std::string(v.as_string());
    } else if (sameKey(key, "cols") || sameKey(key, "rows")) {
      const auto n = v.if_int64();
      if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
        note(key, "an integer");
        continue;
      }
      (sameKey(key, "cols") ? msg.Cols : msg.Rows) = *n;
    }
  }
  return problem;
}

void SetTerminalTick(std::chrono::milliseconds tick) { tickMs = std::max<std::int64_t>(tick.count(), 0); }

std::shared_ptr<LogicSshWsSession> LogicSshWsSession::NewLogicSshWsSession(int cols, int rows,
                                                                           const std::shared_ptr<Cli>& cli,
                                                                           std::shared_ptr<httpx::WsConn> wsConn,
                                                                           std::shared_ptr<TerminalRecording> recording) {
  auto s = std::make_shared<LogicSshWsSession>(cli->GetSession(), std::move(wsConn), cli);
  s->recording_ = std::move(recording);
  s->session_->SetOutput([weak = std::weak_ptr(s)](std::string_view data) {
    if (auto self = weak.lock()) self->onOutput(data);
  });
  s->session_->OnInputSent([weak = std::weak_ptr(s)](std::size_t waiting) {
    if (auto self = weak.lock()) self->onInputSent(waiting);
  });
  s->session_->RequestPty("xterm", cols, rows);
  // The shell's locale and the like, where the remote side takes them (sshd
  // takes the names of its AcceptEnv; a refusal changes nothing else).
  if (global::Config && global::Config->Server) {
    for (const auto& entry : global::Config->Server->TerminalEnv) {
      const auto eq = entry.find('=');
      s->session_->SetEnv(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  s->session_->Shell();
  return s;
}

LogicSshWsSession::LogicSshWsSession(std::unique_ptr<Session> session, std::shared_ptr<httpx::WsConn> wsConn,
                                     std::shared_ptr<Cli> lease)
    : session_(std::move(session)), tick_(tickMs.load()), ws_(std::move(wsConn)), lease_(std::move(lease)) {
  liveTerminals.fetch_add(1, std::memory_order_relaxed);
}

LogicSshWsSession::~LogicSshWsSession() { liveTerminals.fetch_sub(1, std::memory_order_relaxed); }

std::size_t LogicSshWsSession::Live() { return liveTerminals.load(std::memory_order_relaxed); }

void LogicSshWsSession::Reattachable(std::string id, std::chrono::milliseconds grace) {
  id_ = std::move(id);
  grace_ = grace;
}

void LogicSshWsSession::Start() {
  std::shared_ptr<httpx::WsConn> ws;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    self_ = shared_from_this();
    ws = ws_;
    gen = gen_;
  }
  const std::weak_ptr<LogicSshWsSession> weak = self_;
  session_->OnEnd([weak](const ExitStatus&, const std::string& error) {
    if (auto self = weak.lock()) self->onSessionEnd(error);
  });
  startSocket(ws, gen);
}

void LogicSshWsSession::startSocket(const std::shared_ptr<httpx::WsConn>& ws, std::uint64_t gen) {
  const std::weak_ptr<LogicSshWsSession> weak = weak_from_this();
  ws->OnDrained([weak, gen] {
    if (auto self = weak.lock()) self->onDrained(gen);
  });
  // Output that came before this (the shell's first lines) may have been
  // written before the callback was in place: one look as if the socket had
  // drained, so that a send waiting for it goes on.
  ws->Post([weak, gen] {
    if (auto self = weak.lock()) self->onDrained(gen);
  });
  ws->Start(
      [weak, gen](const std::string& text) {
        if (auto self = weak.lock()) self->receiveWsMsg(gen, text);
      },
      [weak, gen](const httpx::WsEnd& end) {
        if (auto self = weak.lock()) self->onWsEnd(gen, end);
      });
}

bool LogicSshWsSession::Attach(const std::shared_ptr<httpx::WsConn>& wsConn, int cols, int rows) {
  std::uint64_t gen = 0;
  bool replay = false;
  {
    std::lock_guard lock(mu_);
    if (!detached_ || sessionEnded_) return false;
    detached_ = false;
    ws_ = wsConn;
    gen = ++gen_;
    endTold_ = false;
    lastSent_ = {};
    if (const auto dropped = detachedOutput_.Dropped(); dropped > 0) {
      comboOutput_ = fmt::format("\r\n[断开期间输出过多, 最早的 {} 字节已丢弃]\r\n", dropped);
    }
    comboOutput_ += detachedOutput_.Take();
    replay = sending_ = !comboOutput_.empty();
  }
  session_->PostWindowChange(cols, rows,
                             [](const std::string&) { logError("ssh pty change windows size failed"); });
  if (recording_) recording_->Resize(cols, rows);
  startSocket(wsConn, gen);
  if (replay) {
    wsConn->Post([weak = weak_from_this(), gen] {
      if (auto self = weak.lock()) self->sendComboOutput(gen);
    });
  }
  return true;
}

void LogicSshWsSession::Close() { session_->PostClose(); }

void LogicSshWsSession::ProbeSocket(std::chrono::milliseconds within) {
  std::shared_ptr<httpx::WsConn> ws;
  {
    std::lock_guard lock(mu_);
    ws = ws_;
  }
  if (ws) ws->Probe(within);
}

void LogicSshWsSession::EndDetached() {
  {
    std::lock_guard lock(mu_);
    if (!detached_) return;
    detached_ = false;
  }
  if (recording_) recording_->NoteEnd("detached");
  Close();
  releaseIfDone();
}

void LogicSshWsSession::receiveWsMsg(std::uint64_t gen, const std::string& text) {
  WsMsg msg;
  if (const auto problem = ParseWsMsg(text, msg); !problem.empty()) {
    logError("unmarshal websocket message failed：" + problem);
  }
  if (recording_ && msg.Type == "cmd") recording_->Input(msg.Msg);
  if (recording_ && msg.Type == "resize" && msg.Cols > 0 && msg.Rows > 0)
    recording_->Resize(static_cast<int>(msg.Cols), static_cast<int>(msg.Rows));
  if (msg.Type == "cmd") {
    session_->PostWrite(std::move(msg.Msg),
                        [](const std::string&) { logError("ws cmd bytes write to ssh.stdin pipe failed"); });
    std::lock_guard lock(mu_);
    if (gen == gen_ && ws_ && !inputHeld_ && !sessionEnded_ && session_->InputWaiting() >= kMaxInputWaiting) {
      inputHeld_ = true;
      ws_->HoldReading(true);
    }
  } else if (msg.Type == "resize" && msg.Cols > 0 && msg.Rows > 0) {
    session_->PostWindowChange(static_cast<int>(msg.Cols), static_cast<int>(msg.Rows),
                               [](const std::string&) { logError("ssh pty change windows size failed"); });
  }
}

void LogicSshWsSession::onWsEnd(std::uint64_t gen, const httpx::WsEnd& end) {
  // Quiet: the browser went away or closed without a status (with or
  // without waiting for the answer), or this side had closed first.
  bool quiet = end.ClosedHere || (end.CloseFrame && (end.Code == 1001 || end.Code == 1005));
  // Kept for a new socket: a socket lost without the browser closing it,
  // or closed by a page that goes away (a reload); not one that this side
  // closed (the console stops, the end was told).
  const bool lost = !end.ClosedHere && (!end.CloseFrame || end.Code == 1001);
  bool keep = false;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_) return;
    quiet = quiet || endTold_;  // the socket was closed here, after telling the browser
    keep = lost && !id_.empty() && grace_.count() > 0 && !sessionEnded_ && !endTold_;
    ws_ = nullptr;
    ++gen_;
    sending_ = false;
    inputHeld_ = false;
    if (keep) {
      // Output not yet sent is the first the next socket gets; the shell is
      // not held for the ring, which drops its oldest bytes instead.
      detached_ = true;
      detachedOutput_.Append(comboOutput_);
      if (paused_) {
        paused_ = false;
        session_->ResumeOutput();
      }
    }
    comboOutput_.clear();
  }
  if (!quiet) {
    logError("reading webSocket message failed: " +
             (end.CloseFrame ? fmt::format("close {}: {}", end.Code, end.Reason) : end.Reason));
  }
  if (keep && DetachTerminal(id_, this, grace_)) return;
  if (keep) {  // the console stops
    std::lock_guard lock(mu_);
    detached_ = false;
  }
  if (recording_) recording_->NoteEnd("closed");
  Close();
  releaseIfDone();
}

void LogicSshWsSession::onOutput(std::string_view data) {
  if (recording_) recording_->Output(data);
  std::shared_ptr<httpx::WsConn> ws;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    if (!ws_) {
      if (detached_) detachedOutput_.Append(data);
      return;
    }
    comboOutput_.append(data);
    // The session's pause follows paused_ under the lock, so that a resume
    // from the drained socket cannot overtake it.
    if (!paused_ && comboOutput_.size() + ws_->Queued() >= kMaxWaiting) {
      paused_ = true;
      session_->PauseOutput();
    }
    if (sending_) return;
    sending_ = true;
    ws = ws_;
    gen = gen_;
  }
  ws->Post([weak = weak_from_this(), gen] {
    if (auto self = weak.lock()) self->sendSoon(gen);
  });
}

void LogicSshWsSession::sendSoon(std::uint64_t gen) {
  std::shared_ptr<httpx::WsConn> ws;
  std::chrono::steady_clock::time_point due;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || !ws_) return;
    ws = ws_;
    due = lastSent_ + tick_;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now >= due) {
    sendComboOutput(gen);
    return;
  }
  ws->RunAfter(std::chrono::ceil<std::chrono::milliseconds>(due - now), [weak = weak_from_this(), gen] {
    if (auto self = weak.lock()) self->sendComboOutput(gen);
  });
}

void LogicSshWsSession::sendComboOutput(std::uint64_t gen) {
  std::shared_ptr<httpx::WsConn> ws;
  std::string out;
  bool text = true;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || !ws_) return;
    // A character cut at the end waits for its rest, unless what came is no
    // UTF-8 anyway: then all of it goes as bytes.
    std::size_t n = utils::CompleteUtf8Prefix(comboOutput_);
    text = utils::IsUtf8(std::string_view(comboOutput_).substr(0, n));
    if (!text) n = comboOutput_.size();
    if (n == 0) {  // nothing came in this tick: the next output goes at once
      sending_ = false;
      return;
    }
    if (n == comboOutput_.size()) {
      out.swap(comboOutput_);
    } else {
      out = comboOutput_.substr(0, n);
      comboOutput_.erase(0, n);
    }
    ws = ws_;
    lastSent_ = std::chrono::steady_clock::now();
    awaitingDrain_ = tick_.count() == 0;
  }
  sendOutput(*ws, std::move(out), text);
  // What comes meanwhile goes in the next tick; with none, once the socket
  // took this message (onDrained).
  if (tick_.count() == 0) return;
  ws->RunAfter(tick_, [weak = weak_from_this(), gen] {
    if (auto self = weak.lock()) self->sendComboOutput(gen);
  });
}

void LogicSshWsSession::onDrained(std::uint64_t gen) {
  bool sendNext = false;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_) return;
    if (paused_ && comboOutput_.size() < kMaxWaiting) {
      paused_ = false;
      session_->ResumeOutput();
    }
    sendNext = std::exchange(awaitingDrain_, false);
  }
  if (sendNext) sendComboOutput(gen);
}

void LogicSshWsSession::onInputSent(std::size_t waiting) {
  std::lock_guard lock(mu_);
  if (inputHeld_ && waiting < kMaxInputWaiting / 2) {
    inputHeld_ = false;
    if (ws_) ws_->HoldReading(false);
  }
}

void LogicSshWsSession::onSessionEnd(const std::string& error) {
  if (recording_) recording_->NoteEnd(error.empty() ? "exit" : "disconnected");
  std::shared_ptr<Cli> lease;
  std::shared_ptr<httpx::WsConn> tellOn;
  std::string why;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    sessionEnded_ = true;
    detached_ = false;  // nothing to come back to
    if (inputHeld_) {  // nothing will take the input any more: read on, as after an exit
      inputHeld_ = false;
      if (ws_) ws_->HoldReading(false);
    }
    lease = std::move(lease_);
    // Not ended by the remote side, nor by the browser: the machine's
    // connection went away (its sshd stopped, the machine was removed).
    // A terminal its browser named is told the shell's own end too (its
    // browser knows the close 1000 that says so).
    if (!error.empty() || !id_.empty()) tellOn = ws_;
    if (!error.empty()) why = kConnectionLost;
    gen = gen_;
  }
  lease.reset();  // maybe the Cli's last holder: it is closed (see cli_cache.hpp)
  if (tellOn) {
    tellOn->Post([weak = weak_from_this(), gen, why = std::move(why)] {
      if (auto self = weak.lock()) self->tellEnd(gen, why, why.empty());
    });
  }
  releaseIfDone();
}

void LogicSshWsSession::BelongTo(std::uint64_t accountId) {
  // The stop runs under the registry's lock: it only hands over (to the
  // socket's executor, or to the SSH connection's thread), and the strong
  // reference it takes is never the last one while its ticket exists.
  auto ticket = ctx::RegisterAccountWork(accountId, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->revoke();
  });
  std::lock_guard lock(mu_);
  if (ws_ || detached_ || !sessionEnded_) ticket_ = std::move(ticket);
}

void LogicSshWsSession::revoke() { EndWith(kRevoked); }

void LogicSshWsSession::EndWith(std::string message) {
  std::shared_ptr<httpx::WsConn> ws;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    ws = ws_;
    gen = gen_;
    detached_ = false;
  }
  if (!ws) {  // detached: no browser to tell
    Close();
    return;
  }
  ws->Post([weak = weak_from_this(), gen, message = std::move(message)] {
    if (auto self = weak.lock()) {
      self->tellEnd(gen, message, !self->id_.empty());
      self->Close();
    }
  });
}

void LogicSshWsSession::tellEnd(std::uint64_t gen, const std::string& why, bool shellEnded) {
  std::shared_ptr<httpx::WsConn> ws;
  std::string rest;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || !ws_ || endTold_) return;
    endTold_ = true;
    rest.swap(comboOutput_);
    ws = ws_;
  }
  // The output that came before goes first; then the browser learns the end
  // the same way as an abort: one text message, and the socket closed; or,
  // for a shell that ended for good under a named terminal, a close 1000.
  if (!rest.empty()) {
    const bool text = utils::IsUtf8(rest);
    sendOutput(*ws, std::move(rest), text);
  }
  if (!why.empty()) ws->SendText(why);
  if (shellEnded) {
    ws->Close(1000, kShellEnded);
    return;
  }
  ws->CloseHard();
}

void LogicSshWsSession::releaseIfDone() {
  std::shared_ptr<LogicSshWsSession> self;
  std::unique_ptr<ctx::AccountWorkTicket> ticket;
  {
    std::lock_guard lock(mu_);
    if (ws_ || detached_ || !sessionEnded_ || !self_) return;
    self = std::move(self_);
    ticket = std::move(ticket_);
  }
  if (!id_.empty()) ForgetTerminal(id_, this);
}

}  // namespace machine
