// The terminal's browser messages: any text reads into a message or names its
// problem; the UTF-8 cut never splits a character and never loses a byte of a
// complete one; well-formed UTF-8 is never cut, and stays well-formed when
// cut at a character.
#include "base/utils/utf8.hpp"
#include "server/devops/infrastructure/machine/ws_shell_session.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  machine::WsMsg msg;
  (void)machine::ParseWsMsg(text, msg);
  const std::size_t n = utils::CompleteUtf8Prefix(text);
  if (n > text.size()) std::abort();
  if (text.size() - n > 3) std::abort();  // at most one unfinished character is held back
  if (utils::IsUtf8(text)) {
    if (n != text.size()) std::abort();
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const bool boundary = cut == text.size() || (static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80;
      if (boundary && (!utils::IsUtf8(text.substr(0, cut)) || !utils::IsUtf8(text.substr(cut)))) std::abort();
    }
  }
  return 0;
}
