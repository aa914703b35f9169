// The client address of a request: the TCP peer, and X-Forwarded-For only
// from trusted proxies.
#include "base/httpx/client_address.hpp"
#include "base/httpx/http_ctx.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// The header is left out when forwarded is empty, so an empty value stands for a request without
// it and not for a blank header.
httpx::Request Req(const std::string& remote, const std::string& forwarded = "") {
  httpx::Request r;
  r.RemoteAddr = remote;
  if (!forwarded.empty()) r.Header.emplace("x-forwarded-for", forwarded);
  return r;
}

class ClientAddress : public ::testing::Test {
 protected:
  // The trusted list is shared by the whole process, so it is emptied here; otherwise the networks
  // set by one test would decide the results of the next.
  void TearDown() override { httpx::SetTrustedProxies({}); }
};

TEST_F(ClientAddress, PeerAddressDropsThePort) {
  struct Row {
    const char* remote;
    const char* address;
  } rows[] = {{"127.0.0.1:53211", "127.0.0.1"}, {"[::1]:443", "::1"}, {"[2001:db8::7]:80", "2001:db8::7"},
              {"10.1.2.3", "10.1.2.3"},        {"::1", "::1"},        {"", ""}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.remote);
    EXPECT_EQ(httpx::PeerAddress(r.remote), r.address);
  }
}

/// Without trusted proxies the header is never read.
TEST_F(ClientAddress, NoTrustedProxiesMeansThePeer) {
  EXPECT_EQ(httpx::ClientAddress(Req("127.0.0.1:4000", "203.0.113.9")), "127.0.0.1");
}

TEST_F(ClientAddress, ForwardedForOnlyFromTrustedPeers) {
  httpx::SetTrustedProxies({"127.0.0.1", "10.0.0.0/8", "2001:db8::/32"});
  struct Row {
    const char* name;
    const char* remote;
    const char* forwarded;
    const char* client;
  } rows[] = {
      {"untrusted peer", "192.0.2.1:1", "203.0.113.9", "192.0.2.1"},
      {"trusted peer, one hop", "127.0.0.1:1", "203.0.113.9", "203.0.113.9"},
      {"no header", "127.0.0.1:1", "", "127.0.0.1"},
      {"spoofed left entry ignored", "127.0.0.1:1", "198.51.100.1, 203.0.113.9", "203.0.113.9"},
      {"trusted hops skipped", "10.1.1.1:1", "203.0.113.9, 10.2.2.2 ,10.3.3.3", "203.0.113.9"},
      {"all trusted: the left-most", "127.0.0.1:1", "10.0.0.5, 10.0.0.6", "10.0.0.5"},
      {"malformed entry stops the walk", "127.0.0.1:1", "203.0.113.9, junk, 10.0.0.6", "10.0.0.6"},
      {"malformed right-most: the peer", "127.0.0.1:1", "203.0.113.9, <script>", "127.0.0.1"},
      {"IPv6 network", "[2001:db8:1::2]:9", "2001:db8:ffff::1, 2600::1", "2600::1"},
      {"IPv6 outside the network", "[2001:db9::2]:9", "2600::1", "2001:db9::2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(httpx::ClientAddress(Req(r.remote, r.forwarded)), r.client);
  }
}

TEST_F(ClientAddress, MalformedSettingsAreRefused) {
  // A prefix length runs from 0 to the width of the address, 32 bits for IPv4 and 128 for IPv6, so
  // /33 and /129 throw. Host names are not resolved.
  for (const char* bad : {"localhost", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "", "1.2.3.4/-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(httpx::SetTrustedProxies({bad}), std::invalid_argument);
  }
  EXPECT_NO_THROW(httpx::SetTrustedProxies({"0.0.0.0/0", "::/0", "192.168.1.1/32"}));
}

}  // namespace
