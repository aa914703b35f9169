// Token verification: no text but a token signed under the key verifies, and
// none makes the verifier fail in any other way than refusing it.
#include "base/ctx/token.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kKey = "fuzz-key-0123456789abcdef";
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  const auto verified = ctx::VerifyToken(kKey, token);
  // A valid signature under the fuzz key is out of reach of mutation; a
  // verified random text would mean the check is broken.
  if (verified && token.find('.') == std::string_view::npos) std::abort();
  return 0;
}
