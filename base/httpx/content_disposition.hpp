#pragma once
// The Content-Disposition header of a download.
#include <string>
#include <string_view>

namespace httpx {

/// "attachment; filename=\"NAME\"" where NAME is the file name with every
/// byte that could end or break the header (quotes, backslashes, control
/// characters such as CR and LF) and every byte outside printable ASCII
/// replaced by "_"; when that changed the name, "; filename*=UTF-8''" and the
/// name percent-encoded follow (RFC 6266, RFC 5987).
std::string AttachmentDisposition(std::string_view filename);

}  // namespace httpx
