/*
 * Drives a running console server over HTTP and terminal WebSockets. MachineConsole signs one
 * token with the server's own key at construction and sends it with each Get and Post; Save and
 * Top go through those two. ShellPid and OpenGhost learn a shell's process id by having it echo a
 * marked line, the first through a WebSocket client, the second through a handshake and frame
 * written by hand.
 */
#include "tests/support/machine_console.hpp"

#include "tests/support/raw_conn.hpp"
#include "tests/support/slack.hpp"
#include "tests/support/ws_client.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/ctx/token.hpp"

#include <boost/json.hpp>

namespace testsupport {

namespace {

ConsoleOptions consoleBinary() {
  ConsoleOptions opts;
  opts.TestRoutes = false;
  return opts;
}

}  // namespace

std::string MachineBody(const SshdEnv& env, const std::string& name, const std::string& password,
                        std::uint64_t id) {
  boost::json::object o;
  // An id of 0 stands for no id: the field is left out of the body rather than sent as 0.
  if (id != 0) o["id"] = id;
  o["name"] = name;
  o["ip"] = env.Host;
  o["port"] = env.Port;
  o["username"] = env.User;
  o["password"] = password;
  return boost::json::serialize(o);
}

boost::json::value JsonOf(const HttpResponse& res) {
  boost::system::error_code ec;
  auto v = boost::json::parse(res.Body, ec);
  return ec ? boost::json::value() : v;
}

// server_ is declared before token_ and so is built first; the token needs the key of the finished
// server.
MachineConsole::MachineConsole(const std::string& name)
    : server_(name, consoleBinary()), token_(ctx::SignToken(server_.JwtKey(), 1, "ops")) {}

boost::json::value MachineConsole::Get(const std::string& target) const {
  return JsonOf(server_.Call("GET", target, "", {{"Authorization", token_}}));
}

boost::json::value MachineConsole::Post(const std::string& target, const std::string& body) const {
  return JsonOf(server_.Call("POST", target, body, {{"Authorization", token_}, {"Content-Type", "application/json"}}));
}

boost::json::value MachineConsole::Save(const SshdEnv& env, const std::string& name, std::uint64_t id) const {
  return Post("/api/machines", MachineBody(env, name, env.Password, id));
}

boost::json::value MachineConsole::Top(std::uint64_t machineId) const {
  return Get("/api/machines/" + std::to_string(machineId) + "/top");
}

// MAX(id) over an empty table is NULL, which QueryScalar returns as "", and that becomes 0 here.
std::uint64_t MachineConsole::LastMachineId() {
  const auto id = QueryScalar(server_.Schema().Env(), "SELECT MAX(id) FROM `" + server_.Schema().Name() + "`.t_machine");
  return id.empty() ? 0 : std::stoull(id);
}

std::string OpenGhost(RawConn& c, const std::string& target) {
  using namespace std::chrono_literals;
  EXPECT_TRUE(c.Send("GET " + target +
                     " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  EXPECT_NE(c.ReadUntil("\r\n\r\n", 10s).find(" 101 "), std::string::npos);
  // One masked text frame (mask 0) with the command.
  const std::string payload = R"({"type":"cmd","msg":"echo pid-$$-'pid'\r"})";
  // 0x81 marks a final text frame; the second byte joins the mask bit with the length, here 0x80 |
  // 42 = 0xAA. This short form holds payloads up to 125 bytes, so a longer command needs the
  // extended length field.
  std::string frame = {'\x81', static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
  EXPECT_TRUE(c.Send(frame + payload));
  std::smatch m;
  const auto text = c.ReadUntil("-pid\r\n", Slackened(10s));
  // For shell 4711 the line is pid-4711-pid and group 1 is 4711. Without a match m is empty and ""
  // is returned.
  EXPECT_TRUE(std::regex_search(text, m, std::regex("pid-([0-9]+)-pid\r\n"))) << text;
  return m.size() > 1 ? std::string(m[1]) : std::string();
}

std::string ShellPid(WsClient& ws) {
  // The quotes keep the echoed command line from matching.
  ws.Send(R"({"type":"cmd","msg":"echo pid-$$-'pid'\r"})");
  const auto text = ws.ReadUntil("-pid\r\n", Slackened(std::chrono::seconds(10)));
  // m keeps iterators into text, so text must stay alive and unchanged until the group is copied
  // out.
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, std::regex("pid-([0-9]+)-pid\r\n"))) << text;
  return m.size() > 1 ? std::string(m[1]) : std::string();
}

}  // namespace testsupport
