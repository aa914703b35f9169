/*
 * Moves bodies too large for memory over local HTTP connections in pieces of 1 MiB, hashing
 * downloads as they pass. StreamGet and StreamPostFile call progress on the transferring thread,
 * so a callback that blocks also stalls the transfer. HeldDownload goes further: it sends a
 * request and then reads only as much as the test asks for, leaving the server with an answer it
 * cannot deliver. FileSha256 gives a digest in the same form as StreamedBody, so the two can be
 * compared directly.
 */
#include "tests/support/http_stream.hpp"

#include <openssl/evp.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace testsupport {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Accumulates a SHA-256 digest piece by piece. Hex finalizes the context, so it is called once,
// after the last Add.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Add(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      // The high four bits come first: the byte 0xa7 becomes "a7".
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 0xf];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

std::map<std::string, std::string> lowerHeaders(const http::fields& fields) {
  std::map<std::string, std::string> out;
  for (const auto& f : fields) {
    std::string name(f.name_string());
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out[name] = std::string(f.value());
  }
  return out;
}

}  // namespace

std::string FileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  Sha256 sha;
  std::string buf(1u << 20, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually falls short and ends the loop, but its bytes still count: a file of
    // 1.5 MiB adds 1 MiB and then 0.5 MiB. That is why gcount is used and not the buffer's size.
    sha.Add(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  return sha.Hex();
}

StreamedBody StreamGet(unsigned short port, const std::string& target, const std::map<std::string, std::string>& headers,
                       const std::function<void(std::uint64_t)>& progress) {
  boost::asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  http::write(socket, req);

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // With no limit set, a body of any length is accepted; memory stays bounded because each piece
  // reuses the same buffer.
  parser.body_limit(boost::none);
  // Reading the header may already pull the start of the body into buffer, so the reads below must
  // go on with the same buffer.
  http::read_header(socket, buffer, parser);
  StreamedBody out;
  out.Status = static_cast<int>(parser.get().result_int());
  out.Header = lowerHeaders(parser.get().base());
  Sha256 sha;
  std::string piece(1u << 20, '\0');
  beast::error_code ec;
  while (!parser.is_done()) {
    // The parser moves data and size forward as it fills the piece, so both are reset before each
    // read.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    http::read(socket, buffer, parser, ec);
    // need_buffer only means that the piece is full while the body goes on, so it is not treated
    // as a failure.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) break;
    // After the read, size holds the room left over: 1,048,576 minus 48,576 unused gives 1,000,000
    // new bytes.
    const auto n = piece.size() - parser.get().body().size;
    sha.Add(piece.data(), n);
    out.Bytes += n;
    if (progress) progress(out.Bytes);
  }
  // If the connection breaks early, Complete is false, and Bytes and Sha256 cover what had been
  // counted before the failing read.
  out.Complete = !ec && parser.is_done();
  out.Sha256 = sha.Hex();
  return out;
}

HttpResponse StreamPostFile(unsigned short port, const std::string& target,
                            const std::map<std::string, std::string>& headers, const std::string& preamble,
                            const std::string& filePath, const std::string& epilogue,
                            const std::function<void(std::uint64_t)>& progress) {
  boost::asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  const auto size = std::filesystem::file_size(filePath);
  // The length has to be exact before the first byte goes out: a preamble of 200, a file of 1000
  // and an epilogue of 40 give 1240. The file must therefore keep its size during the upload.
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                     std::to_string(preamble.size() + size + epilogue.size()) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "\r\n" + preamble;
  boost::asio::write(socket, boost::asio::buffer(head));
  std::ifstream in(filePath, std::ios::binary);
  std::string piece(1u << 20, '\0');
  std::uint64_t sent = 0;
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    // A file whose size is a multiple of the piece, or zero, ends with an empty read, which must
    // not trigger another progress call.
    if (n == 0) break;
    boost::asio::write(socket, boost::asio::buffer(piece.data(), n));
    sent += n;
    // The epilogue has not been sent yet, so even after the last piece a callback that blocks
    // keeps the request unfinished.
    if (progress) progress(sent);
  }
  boost::asio::write(socket, boost::asio::buffer(epilogue));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  HttpResponse out;
  out.Status = static_cast<int>(res.result_int());
  out.Header = lowerHeaders(res.base());
  out.Body = std::move(res.body());
  return out;
}

struct HeldDownload::Impl {
  boost::asio::io_context ioc;
  tcp::socket socket{ioc};
  // Counts raw bytes from the socket, the response's status line and headers included.
  std::uint64_t got = 0;
};

HeldDownload::HeldDownload(unsigned short port, const std::string& target,
                           const std::map<std::string, std::string>& headers)
    : impl_(std::make_unique<Impl>()) {
  impl_->socket.open(tcp::v4());
  // The small receive buffer limits how much the kernel takes in while the test is not reading. It
  // is set before connecting because the TCP window is negotiated at that point.
  impl_->socket.set_option(boost::asio::socket_base::receive_buffer_size(64 * 1024));
  impl_->socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  boost::asio::write(impl_->socket, boost::asio::buffer(head));
}

HeldDownload::~HeldDownload() { Close(); }

// The total counts from the start of the connection, so a second call with the same n returns at
// once. It may exceed n by part of a 64 KiB piece, and read_some throws if the server closes
// before n is reached.
std::uint64_t HeldDownload::ReadAtLeast(std::uint64_t n) {
  std::string piece(64 * 1024, '\0');
  while (impl_->got < n) impl_->got += impl_->socket.read_some(boost::asio::buffer(piece));
  return impl_->got;
}

void HeldDownload::Close() {
  // With the error code, closing again from the destructor after an explicit Close does not throw.
  beast::error_code ec;
  impl_->socket.close(ec);
}

}  // namespace testsupport
