#pragma once
// A second console on another one's configuration (port 0: one of its own)
// and schema: another instance, or the same one after a restart.
#include "tests/support/console_server.hpp"

#include <boost/json.hpp>

#include <memory>
#include <string>

namespace testsupport {

class ConsoleTwin {
 public:
  explicit ConsoleTwin(ConsoleServer& first);
  unsigned short Port() const { return port_; }
  ServerProcess& Process() { return *proc_; }
  /// The answer envelope's code; the HTTP status when that is not 200.
  int Status(const std::string& method, const std::string& target, const std::string& token,
             const std::string& body = "");
  /// The JSON answer of a POST without a token.
  boost::json::value Post(const std::string& target, const boost::json::object& body);

 private:
  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> proc_;
};

}  // namespace testsupport
