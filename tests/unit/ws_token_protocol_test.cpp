/*
 * Runs one table of header values through both the token lookup and the marker check, so the two
 * answers are tested against the same input.
 */
#include "base/httpx/ws_token_protocol.hpp"

#include <gtest/gtest.h>

namespace {

/// The token travels as the subprotocol after the marker, and nowhere else.
TEST(WsTokenProtocol, TokenIsTheEntryAfterTheMarker) {
  struct Row {
    const char* name;
    const char* header;
    const char* token;
    // Tells apart two cases that both give an empty token: "korvane.token" alone is true, "chat,
    // tok" is false.
    bool offered;
  };
  const Row rows[] = {
      {"marker and token", "korvane.token, a.b-c_d", "a.b-c_d", true},
      {"no blanks", "korvane.token,xyz", "xyz", true},
      {"tabs and more entries", "chat,\tkorvane.token ,\ttok , other", "tok", true},
      {"marker last", "chat, korvane.token", "", true},
      {"marker alone", "korvane.token", "", true},
      {"no marker", "chat, tok", "", false},
      {"marker as a prefix only", "korvane.tokens, tok", "", false},
      {"marker in another case", "Korvane.Token, tok", "", false},
      {"empty", "", "", false},
      {"commas only", ",,,", "", false},
  };
  for (const auto& row : rows) {
    // Adds the row name to failure output; EXPECT_EQ does not stop the loop, so several rows can
    // fail in one run.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(httpx::TokenFromProtocols(row.header), row.token);
    EXPECT_EQ(httpx::OffersTokenProtocol(row.header), row.offered);
  }
}

}  // namespace
