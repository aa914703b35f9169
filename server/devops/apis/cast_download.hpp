#pragma once
// A terminal recording's file sent as the body of an answer while it is read.
#include "base/httpx/streams.hpp"

#include <memory>
#include <string>

namespace apis {

/// The file's gzip bytes as they are (compressed: the answer carries
/// Content-Encoding: gzip), or the cast text inflated from them. Inflating
/// also reads a file that is still being written or that a crash cut off:
/// the text ends where the last complete piece ends. Throws
/// std::runtime_error when the file cannot be opened.
std::shared_ptr<httpx::BodySource> OpenCast(const std::string& path, bool compressed);

}  // namespace apis
