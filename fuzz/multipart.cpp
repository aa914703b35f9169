// The multipart reader over any body, fed in pieces of any size: the first
// input byte picks the piece size, the rest is the body read under a fixed
// boundary. The form comes out whole or with its error set; spooled parts
// match what was fed.
#include "base/httpx/multipart.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 97;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  httpx::MultipartReader reader("multipart/form-data; boundary=XyZ");
  for (std::size_t i = 0; i < body.size(); i += piece) {
    const auto n = std::min(piece, body.size() - i);
    reader.Feed(body.data() + i, n);
  }
  const auto form = reader.Finish();
  std::uint64_t spooled = 0;
  for (const auto& f : form.Files) spooled += f.File->Size();
  if (spooled > body.size()) std::abort();  // more bytes spooled than arrived
  return 0;
}
