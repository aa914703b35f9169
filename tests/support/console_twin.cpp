/*
 * Runs a second console process against the schema of a running one and queries it over HTTP. The
 * first console's config.yml is copied into a directory of the twin's own, so both use the same
 * database and keys, while port 0 in it gives the twin a separate port. The first console keeps
 * ownership of the schema and has to outlive the twin's use of it.
 */
#include "tests/support/console_twin.hpp"

#include "tests/support/http_client.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ConsoleTwin::ConsoleTwin(ConsoleServer& first) : dir_("kv-twin") {
  dir_.Write("config.yml", readFile(first.Dir().Path() + "/config.yml"));
  proc_ = std::make_unique<ServerProcess>(ConsoleBinary(), std::vector<std::string>{"-e", "config.yml"}, dir_.Path());
  const auto port = proc_->WaitForListening(std::chrono::seconds(60));
  if (!port) throw std::runtime_error(proc_->Stderr());
  port_ = *port;
}

int ConsoleTwin::Status(const std::string& method, const std::string& target, const std::string& token,
                        const std::string& body) {
  const auto res = HttpCall(port_, method, target, body, {{"Authorization", token}});
  // An HTTP 404 returns 404, while HTTP 200 with {"code":403} in the body returns 403.
  if (res.Status != 200) return res.Status;
  boost::system::error_code ec;
  const auto v = boost::json::parse(res.Body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("code")) throw std::runtime_error("not an envelope: " + res.Body);
  return static_cast<int>(v.at("code").to_number<std::int64_t>());
}

boost::json::value ConsoleTwin::Post(const std::string& target, const boost::json::object& body) {
  return boost::json::parse(HttpCall(port_, "POST", target, boost::json::serialize(body)).Body);
}

}  // namespace testsupport
