#pragma once
// The Content-Disposition header of a download.
#include <string>
#include <string_view>

namespace httpx {

/// "attachment; filename=\"NAME\"" where NAME is the file name with every
/// byte that could end or break the header (quotes, backslashes, control
/// characters such as CR and LF) replaced by "_"; a name holding other than
/// printable ASCII also gets "; filename*=UTF-8''" and the name
/// percent-encoded (RFC 6266, RFC 5987), its ASCII fallback then having "_"
/// for those bytes too.
std::string AttachmentDisposition(std::string_view filename);

}  // namespace httpx
