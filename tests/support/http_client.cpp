/*
 * Sends one request over a fresh local connection, reads the whole answer into memory and closes
 * the connection. Connection, write and read errors are thrown as exceptions, while an HTTP error
 * status is returned like any other.
 */
#include "tests/support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>

namespace testsupport {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

HttpResponse HttpCall(unsigned short port, const std::string& method, const std::string& target,
                      const std::string& body, const std::map<std::string, std::string>& headers) {
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(60));
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  // This keeps the text of a method for which Beast has no verb, so tests can send unusual ones.
  req.method_string(method);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The limit is raised to 4 GiB because Beast's default for responses is far smaller and would
  // fail large downloads.
  parser.body_limit(1ull << 32);
  // An answer to HEAD may announce a Content-Length but carries no body; without skip the read
  // would wait for bytes that never come.
  if (method == "HEAD") parser.skip(true);
  http::read(stream, buffer, parser);
  auto res = parser.release();
  HttpResponse out;
  out.Status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // When a header is repeated, the last value replaces the earlier ones.
    out.Header[name] = std::string(f.value());
  }
  out.Body = std::move(res.body());
  // The answer is already complete, so an error on shutdown, such as a peer that closed first, is
  // ignored.
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

}  // namespace testsupport
