/*
 * Runs ParseHostPort over a table of texts and checks which ones give a value, and that the host
 * comes back without brackets.
 */
#include "base/config/host_port.hpp"

#include <gtest/gtest.h>

namespace {

/// HOST:PORT with a numeric address (IPv6 in brackets) and a port up to 65535.
TEST(HostPort, Parse) {
  struct Row {
    const char* text;
    // When false, host and port are placeholders and are not compared.
    bool ok;
    const char* host;
    // Zero is accepted here, and 65535 is the last valid port; 65536, a sign or a trailing letter
    // gives no value.
    unsigned port;
  } rows[] = {
      {"127.0.0.1:9100", true, "127.0.0.1", 9100}, {"[::1]:0", true, "::1", 0},
      {"0.0.0.0:65535", true, "0.0.0.0", 65535},   {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1", false, "", 0},                 {"localhost:9100", false, "", 0},
      {"::1:9100", false, "", 0},                  {"[::1:9100", false, "", 0},
      {"127.0.0.1:", false, "", 0},                {"127.0.0.1:9x", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},              {"", false, "", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto p = config::ParseHostPort(r.text);
    ASSERT_EQ(p.has_value(), r.ok);
    if (p) {
      EXPECT_EQ(p->Host, r.host);
      EXPECT_EQ(p->Port, r.port);
    }
  }
}

}  // namespace
