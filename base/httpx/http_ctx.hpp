#pragma once
// The request and response of one HTTP call, free of any network library.
#include "base/httpx/streams.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpx {

/// Header names compare without regard to letter case.
struct CaseLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::map<std::string, std::string, CaseLess>;

struct Request {
  std::string Method;
  std::string Target;  // path and query as received
  std::string Path;    // percent-decoded path without the query
  std::vector<std::pair<std::string, std::string>> Query;  // decoded, in order
  Headers Header;
  std::string Body;                  // BodyMode::Buffered routes
  std::optional<MultipartForm> Form;  // BodyMode::Multipart routes
  std::string RemoteAddr;

  /// Parses Target into Path and Query; false when the target is malformed.
  bool ParseTarget();
};

struct Response {
  int Status = 200;
  Headers Header;
  std::string Body;
  std::shared_ptr<BodySource> Source;  // when set, the body is read from it instead of Body
  int ResultCode = 0;                  // the answer envelope's code; 0 for an answer without one
};

/// Performs the WebSocket handshake of the current request; see
/// HttpCtx::UpgradeWebSocket.
using WsUpgrader = std::function<std::shared_ptr<WsConn>(const WsSettings&)>;
/// Hands work to the server's workers; see HttpCtx::RunInBackground.
using BackgroundRunner = std::function<void(std::function<void(std::stop_token)>, std::function<void()>)>;

class HttpCtx {
 public:
  explicit HttpCtx(Request req) : req_(std::move(req)) {}

  const Request& Req() const { return req_; }
  Response& Res() { return res_; }
  const Response& Res() const { return res_; }

  /// The first value of a query parameter and whether it is present.
  std::pair<std::string, bool> GetQuery(std::string_view name) const;
  std::string Query(std::string_view name) const { return GetQuery(name).first; }
  std::string Header(std::string_view name) const;
  std::string Param(std::string_view name) const;
  std::map<std::string, std::string>& Params() { return params_; }

  void SetHeader(const std::string& name, std::string value) { res_.Header[name] = std::move(value); }
  /// Sets the status; once LockStatus has been called the status no longer changes.
  void Status(int status);
  void LockStatus() { statusLocked_ = true; }
  /// Writes a whole answer.
  void Write(int status, std::string_view contentType, std::string body);
  /// Writes an answer whose body is read from source piece by piece.
  void Write(int status, std::string_view contentType, std::shared_ptr<BodySource> source);
  bool Written() const { return written_; }

  /// Accepts the request as a WebSocket handshake and waits until the
  /// handshake is done. Returns the open connection, or null when the request
  /// is not a valid handshake (the listener then answers the HTTP error
  /// itself). After a successful upgrade the handler writes no HTTP answer.
  std::shared_ptr<WsConn> UpgradeWebSocket(const WsSettings& settings);
  bool Upgraded() const { return upgraded_; }
  void SetUpgrader(WsUpgrader upgrader) { upgrader_ = std::move(upgrader); }

  /// Work that goes on after the answer (a transfer the answer does not wait
  /// for). It runs on the server's workers, so that a graceful stop waits
  /// for it as for a request in flight. When the stop's grace period runs
  /// out first, stop is requested on the work's token and the work should
  /// end soon; cut runs (on the stopping thread, just before the process
  /// ends) when it has not ended a few seconds later. Neither may throw.
  void RunInBackground(std::function<void(std::stop_token)> work, std::function<void()> cut = {});
  void SetBackgroundRunner(BackgroundRunner runner) { background_ = std::move(runner); }

 private:
  Request req_;
  Response res_;
  std::map<std::string, std::string> params_;
  WsUpgrader upgrader_;
  BackgroundRunner background_;
  bool written_ = false;
  bool statusLocked_ = false;
  bool upgraded_ = false;
};

}  // namespace httpx
