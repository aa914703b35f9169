#include "tests/support/ws_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <stdexcept>

namespace testsupport {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

struct WsClient::Impl {
  boost::asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
};

WsClient::WsClient(unsigned short port, const std::string& target) : impl_(std::make_unique<Impl>()) {
  auto& tcpStream = beast::get_lowest_layer(impl_->ws);
  tcpStream.expires_after(std::chrono::seconds(10));
  tcpStream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target);
  tcpStream.expires_never();
}

WsClient::~WsClient() = default;

void WsClient::Send(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(boost::asio::buffer(text));
}

std::optional<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
  if (ended_) return std::nullopt;
  auto& tcpStream = beast::get_lowest_layer(impl_->ws);
  beast::error_code ec;
  bool done = false;
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  impl_->ioc.restart();
  impl_->ioc.run_for(timeout);
  if (!done) {
    // Time is up: the connection is of no further use.
    tcpStream.close();
    impl_->ioc.restart();
    impl_->ioc.run();
    ended_ = true;
    return std::nullopt;
  }
  if (ec) {
    ended_ = true;
    closeFrame_ = ec == websocket::error::closed;
    if (closeFrame_) {
      code_ = static_cast<std::uint16_t>(impl_->ws.reason().code);
      reason_ = impl_->ws.reason().reason.c_str();
    }
    return std::nullopt;
  }
  std::string out = beast::buffers_to_string(impl_->buffer.data());
  impl_->buffer.consume(impl_->buffer.size());
  return out;
}

}  // namespace testsupport
