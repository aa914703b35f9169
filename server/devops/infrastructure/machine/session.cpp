#include "server/devops/infrastructure/machine/session.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/global/global.hpp"
#include "base/logger/logger.hpp"
#include "server/devops/infrastructure/machine/connection.hpp"

namespace machine {

namespace detail {

/// A channel on the owner thread: its libssh callbacks, the input not yet
/// sent, how it ended. Everything but the completion (end_, endText_,
/// result_, endSink_ under mu_) and the pause mark is touched on the owner
/// thread only.
class ChannelState : public Activity {
 public:
  enum class End { Running, Exited, ClosedHere, Broken, TooLarge };

  ChannelState(Connection& conn, ssh_channel channel) : conn_(conn), channel_(channel) {
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = this;
    callbacks_.channel_data_function = onData;
    callbacks_.channel_close_function = onClose;
    callbacks_.channel_exit_status_function = onExitStatus;
    callbacks_.channel_exit_signal_function = onExitSignal;
    ssh_set_channel_callbacks(channel_, &callbacks_);
  }

  Progress Step() override {
    if (!channel_) return Progress::Done;
    if (overflow_) {
      release();
      finish(End::TooLarge, fmt::format("the output passed the limit of {} bytes; the session on machine {} was closed",
                                        limit_, Describe(conn_.Info())));
      return Progress::Done;
    }
    if (auto failure = flushInput(); !failure.empty() && global::Log) global::Log->Error(failure);
    if (held_ && !paused_) handOverHeld();
    // Output held back is handed over before the end is told.
    if (!held_ && (remoteClosed_ || ssh_channel_is_closed(channel_))) {
      // libssh counts every channel closed once the connection is gone; the
      // remote side did not end this one (no close came), so it is no exit.
      const bool lost = !remoteClosed_ && !conn_.Alive();
      release();
      if (lost) {
        finish(End::Broken, fmt::format("connection to machine {} lost ({})", Describe(conn_.Info()),
                                        ssh_get_error(conn_.Raw())));
      } else {
        finish(End::Exited, "");
      }
      return Progress::Done;
    }
    return Progress::Idle;
  }

  void Abort(const std::string& why) override {
    release();
    finish(End::Broken, why);
  }

  void Detach() override {
    if (channel_ && attached_) ssh_remove_channel_callbacks(channel_, &callbacks_);
    attached_ = false;
    sink_ = nullptr;
    sentSink_ = nullptr;
  }

  void Pause() { paused_ = true; }

  // Input posted from other threads is counted as waiting from the post on.
  void Posted(std::size_t n) { waiting_ += n; }
  std::size_t Waiting() const { return waiting_.load(); }
  void SetInputSentSink(std::function<void(std::size_t)> sink) { sentSink_ = std::move(sink); }
  // Posted input that never reached Write (the connection ended first).
  void Lost(std::size_t n) { waiting_ -= n; }
  void Resume() { paused_ = false; }

  void SetEndSink(Session::EndSink sink) {
    std::unique_lock lock(mu_);
    if (end_ == End::Running) {
      endSink_ = std::move(sink);
      return;
    }
    const ExitStatus status = result_;
    const std::string text = endText_;
    lock.unlock();
    sink(status, text);
  }

  bool Ended() {
    std::lock_guard lock(mu_);
    return end_ != End::Running;
  }

  ssh_channel Channel() const {
    if (!channel_) throw SshError("the session is closed");
    return channel_;
  }

  void SetSink(Session::OutputSink sink, std::size_t maxBytes) {
    sink_ = std::move(sink);
    limit_ = maxBytes;
    if (!early_.empty()) {
      std::string early;
      early.swap(early_);
      deliver(early);
    }
  }

  // posted: counted as waiting since PostWrite.
  void Write(std::string_view input, bool posted) {
    if (!channel_) {
      if (posted) waiting_ -= input.size();
      throw SshError("the session is closed");
    }
    if (!posted) waiting_ += input.size();
    input_.append(input);
    if (auto failure = flushInput(); !failure.empty()) {
      if (!conn_.Alive()) throw conn_.Broken(failure);
      throw SshError(failure);
    }
  }

  void CloseInput() {
    eofWanted_ = true;
    if (auto failure = flushInput(); !failure.empty()) throw SshError(failure);
  }

  void Stop() {
    // Without a reply: a refusal changes nothing, the close follows at once.
    if (channel_ && !remoteClosed_) ssh_channel_request_send_signal(channel_, "KILL");
    CloseHere();
  }

  void CloseHere() {
    release();
    if (remoteClosed_) {
      finish(End::Exited, "");
    } else {
      finish(End::ClosedHere, "the session was closed");
    }
  }

  ExitStatus Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return end_ != End::Running; });
    return endedLocked();
  }

  std::optional<ExitStatus> WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return end_ != End::Running; })) return std::nullopt;
    return endedLocked();
  }

 private:
  ExitStatus endedLocked() {
    // A new exception for every waiter (see handoff.hpp).
    if (end_ == End::Broken) throw ConnectionBroken(endText_);
    if (end_ == End::ClosedHere) throw SshError(endText_);
    if (end_ == End::TooLarge) throw OutputTooLarge(endText_);
    return result_;
  }

  // While paused nothing is taken: libssh keeps the data and, since its
  // buffer is not emptied, does not widen the remote window.
  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* self) {
    auto* st = static_cast<ChannelState*>(self);
    if (st->paused_) {
      st->held_ = true;
      return 0;
    }
    st->deliver(std::string_view(static_cast<const char*>(data), len));
    return static_cast<int>(len);
  }
  static void onClose(ssh_session, ssh_channel, void* self) { static_cast<ChannelState*>(self)->remoteClosed_ = true; }
  static void onExitStatus(ssh_session, ssh_channel, int status, void* self) {
    static_cast<ChannelState*>(self)->status_.Code = status;
  }
  static void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* self) {
    auto& status = static_cast<ChannelState*>(self)->status_;
    status.Code = -1;
    status.Signal = signal ? signal : "";
  }

  void deliver(std::string_view data) {
    if (!sink_) {
      early_.append(data);
      return;
    }
    if (limit_ != 0) {
      // The channel is freed on the next Step, outside libssh's callback.
      if (overflow_ || data.size() > limit_ - delivered_) {
        overflow_ = true;
        return;
      }
      delivered_ += data.size();
    }
    try {
      sink_(data);
    } catch (const std::exception& e) {
      if (global::Log) global::Log->Error(fmt::format("ssh output handler failed: {}", e.what()));
    }
  }

  // Hands over the output libssh kept while paused, in order (reading it
  // widens the remote window again), until it is all out or a pause comes.
  void handOverHeld() {
    char buf[65536];
    bool emptied = true;
    for (int isStderr = 0; isStderr < 2 && channel_; ++isStderr) {
      while (channel_) {
        if (paused_) {
          emptied = false;
          break;
        }
        const int n = ssh_channel_read_nonblocking(channel_, buf, sizeof buf, isStderr);
        if (n <= 0) break;  // nothing left, end of file, or an error the next step sees
        deliver(std::string_view(buf, static_cast<std::size_t>(n)));
      }
    }
    held_ = !emptied;
  }

  // Sends as much queued input as the remote window takes, so that the write
  // never waits for the remote side. On a failure the queued input is
  // dropped and the failure's text returned.
  std::string flushInput() {
    while (!input_.empty() && channel_) {
      const auto window = ssh_channel_window_size(channel_);
      if (window == 0) return "";
      const auto n = std::min<std::size_t>({input_.size(), window, 32768});
      const int written = ssh_channel_write(channel_, input_.data(), static_cast<uint32_t>(n));
      if (written < 0) {
        dropInput();
        return fmt::format("cannot write to the session on machine {}: {}", Describe(conn_.Info()),
                           ssh_get_error(conn_.Raw()));
      }
      input_.erase(0, static_cast<std::size_t>(written));
      waiting_ -= static_cast<std::size_t>(written);
      told();
    }
    if (input_.empty() && eofWanted_ && !eofSent_ && channel_) {
      eofSent_ = true;
      if (ssh_channel_send_eof(channel_) != SSH_OK) {
        return fmt::format("cannot end the input of the session on machine {}: {}", Describe(conn_.Info()),
                           ssh_get_error(conn_.Raw()));
      }
    }
    return "";
  }

  // Input that will never be sent no longer waits.
  void dropInput() {
    waiting_ -= input_.size();
    input_.clear();
    told();
  }

  void told() {
    if (sentSink_) sentSink_(waiting_.load());
  }


  void release() {
    if (!channel_) return;
    dropInput();
    Detach();
    if (!ssh_channel_is_closed(channel_)) ssh_channel_close(channel_);
    ssh_channel_free(channel_);
    channel_ = nullptr;
  }

  void finish(End end, const std::string& text) {
    Session::EndSink sink;
    {
      std::lock_guard lock(mu_);
      if (end_ != End::Running) return;
      end_ = end;
      endText_ = text;
      result_ = status_;
      sink.swap(endSink_);
    }
    cv_.notify_all();
    if (sink) sink(result_, text);
  }

  Connection& conn_;
  ssh_channel channel_;
  ssh_channel_callbacks_struct callbacks_{};
  Session::OutputSink sink_;
  std::string early_;  // output that came before a sink was set
  std::size_t limit_ = 0;      // most output bytes handed to the sink, 0: no limit
  std::size_t delivered_ = 0;  // output bytes handed to the sink
  bool overflow_ = false;      // output passed limit_
  std::string input_;  // input not yet sent
  std::atomic<std::size_t> waiting_{0};  // input posted or queued, not yet sent
  std::function<void(std::size_t)> sentSink_;
  bool eofWanted_ = false;  // the input ends once input_ is out
  bool eofSent_ = false;
  bool remoteClosed_ = false;
  bool attached_ = true;  // the libssh callbacks are set
  bool held_ = false;     // libssh keeps output that came while paused
  std::atomic<bool> paused_{false};
  ExitStatus status_;

  std::mutex mu_;
  std::condition_variable cv_;
  End end_ = End::Running;
  std::string endText_;
  ExitStatus result_;
  Session::EndSink endSink_;
};

namespace {

// A refused request on a connection that still works is the server's answer;
// on a dead connection it is the connection's end.
[[noreturn]] void requestFailed(Connection& conn, const char* what) {
  const std::string why = ssh_get_error(conn.Raw());
  if (!conn.Alive()) throw conn.Broken(why);
  throw SshError(fmt::format("{} refused by machine {}: {}", what, Describe(conn.Info()), why));
}

void changeWindow(ChannelState& st, Connection& conn, int cols, int rows) {
  if (ssh_channel_change_pty_size(st.Channel(), cols, rows) != SSH_OK) requestFailed(conn, "window change");
}

}  // namespace

}  // namespace detail

std::unique_ptr<Session> Session::Open(const std::shared_ptr<detail::Connection>& conn) {
  auto state = conn->Call([&c = *conn]() -> std::shared_ptr<detail::ChannelState> {
    ssh_session s = c.Raw();
    ssh_channel channel = ssh_channel_new(s);
    if (!channel) detail::requestFailed(c, "a new session");
    const int rc = ssh_channel_open_session(channel);
    if (rc != SSH_OK) {
      const std::string why = ssh_get_error(s);
      ssh_channel_free(channel);
      // The server's refusal (SSH_MSG_CHANNEL_OPEN_FAILURE) leaves the
      // connection working; anything else, a timeout included, does not.
      if (!c.Alive() || rc == SSH_AGAIN || ssh_get_error_code(s) != SSH_REQUEST_DENIED) throw c.Broken(why);
      throw SessionRefused(fmt::format(
          "machine {} refused a new session ({}); its sshd limits the sessions of one connection "
          "(MaxSessions) and they may all be in use",
          Describe(c.Info()), why));
    }
    auto st = std::make_shared<detail::ChannelState>(c, channel);
    c.Add(st);
    return st;
  });
  return std::make_unique<Session>(conn, std::move(state));
}

Session::Session(std::shared_ptr<detail::Connection> conn, std::shared_ptr<detail::ChannelState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

Session::~Session() {
  if (state_->Ended()) return;
  if (conn_->OnOwnerThread()) {  // the last owner let go in a handler
    PostClose();
    return;
  }
  try {
    Close();
  } catch (const std::exception& e) {
    if (global::Log) global::Log->Error(fmt::format("closing an ssh session failed: {}", e.what()));
  }
}

void Session::SetOutput(OutputSink sink, std::size_t maxBytes) {
  conn_->Call([st = state_, sink = std::move(sink), maxBytes]() mutable { st->SetSink(std::move(sink), maxBytes); });
}

void Session::RequestPty(const std::string& term, int cols, int rows) {
  conn_->Call([st = state_, c = conn_.get(), term, cols, rows] {
    if (ssh_channel_request_pty_size(st->Channel(), term.c_str(), cols, rows) != SSH_OK) {
      detail::requestFailed(*c, "pseudo-terminal request");
    }
  });
}

void Session::Shell() {
  conn_->Call([st = state_, c = conn_.get()] {
    if (ssh_channel_request_shell(st->Channel()) != SSH_OK) detail::requestFailed(*c, "shell request");
  });
}

void Session::Exec(const std::string& command) {
  conn_->Call([st = state_, c = conn_.get(), command] {
    if (ssh_channel_request_exec(st->Channel(), command.c_str()) != SSH_OK) {
      detail::requestFailed(*c, "command request");
    }
  });
}

void Session::CloseInput() {
  conn_->Call([st = state_] { st->CloseInput(); });
}

void Session::Write(std::string_view input) {
  conn_->Call([st = state_, input = std::string(input)] { st->Write(input, false); });
}

void Session::WindowChange(int cols, int rows) {
  conn_->Call([st = state_, c = conn_.get(), cols, rows] { detail::changeWindow(*st, *c, cols, rows); });
}

ExitStatus Session::Wait() { return state_->Wait(); }

std::optional<ExitStatus> Session::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  return state_->WaitUntil(deadline);
}

void Session::Close() {
  try {
    conn_->Call([st = state_] { st->CloseHere(); });
  } catch (const ConnectionBroken&) {
    // The connection's end already closed the channel and failed the waiters.
  }
}

void Session::PostWrite(std::string input, ErrorSink onError) {
  const std::size_t n = input.size();
  state_->Posted(n);
  auto reached = std::make_shared<std::atomic<bool>>(false);
  conn_->Send(
      [st = state_, input = std::move(input), reached] {
        reached->store(true);
        st->Write(input, true);
      },
      [st = state_, n, reached, onError = std::move(onError)](const std::string& why) {
        if (!reached->load()) st->Lost(n);
        onError(why);
      });
}

std::size_t Session::InputWaiting() const { return state_->Waiting(); }

void Session::OnInputSent(std::function<void(std::size_t waiting)> sink) {
  conn_->Call([st = state_, sink = std::move(sink)]() mutable { st->SetInputSentSink(std::move(sink)); });
}

bool Session::SetEnv(const std::string& name, const std::string& value) {
  return conn_->Call([st = state_, c = conn_.get(), name, value] {
    if (ssh_channel_request_env(st->Channel(), name.c_str(), value.c_str()) == SSH_OK) return true;
    if (!c->Alive()) throw c->Broken(ssh_get_error(c->Raw()));
    return false;
  });
}

void Session::PostWindowChange(int cols, int rows, const ErrorSink& onError) {
  conn_->Send([st = state_, c = conn_.get(), cols, rows] { detail::changeWindow(*st, *c, cols, rows); },
              onError);
}

void Session::PostClose() {
  conn_->Send([st = state_] { st->CloseHere(); }, [](const std::string&) {});
}

void Session::PostStop() {
  conn_->Send([st = state_] { st->Stop(); }, [](const std::string&) {});
}

void Session::OnEnd(EndSink sink) { state_->SetEndSink(std::move(sink)); }

void Session::PauseOutput() { state_->Pause(); }

void Session::ResumeOutput() {
  state_->Resume();
  conn_->Wake();
}

}  // namespace machine
