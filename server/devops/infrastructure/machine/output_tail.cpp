/*
 * Keeps the newest output in a plain string and counts all bytes ever appended, which turns stream
 * offsets into buffer positions.
 */
#include "server/devops/infrastructure/machine/output_tail.hpp"

#include <algorithm>

namespace machine {

void OutputTail::Append(std::string_view data) {
  total_ += data.size();
  if (data.size() >= limit_) {
    buf_.assign(data.substr(data.size() - limit_));
    return;
  }
  buf_.append(data);
  // Trimming only at twice the limit keeps moves rare: with limit 4, the text grows to 7 bytes and
  // is cut to 4 at 8.
  if (buf_.size() >= 2 * limit_) buf_.erase(0, buf_.size() - limit_);
}

std::string OutputTail::Text() const {
  std::size_t from = buf_.size() > limit_ ? buf_.size() - limit_ : 0;
  if (Cut()) {
    // At most three continuation bytes (10xxxxxx) precede a character's start.
    for (int i = 0; i < 3 && from < buf_.size() && (static_cast<unsigned char>(buf_[from]) & 0xC0) == 0x80; ++i) ++from;
  }
  return buf_.substr(from);
}

std::pair<std::uint64_t, std::string> OutputTail::Since(std::uint64_t offset, std::size_t max) const {
  const std::uint64_t oldest = total_ - std::min<std::uint64_t>(buf_.size(), limit_);
  const std::uint64_t from = std::min(std::max(offset, oldest), total_);
  // With total 10, limit 4 and 6 bytes held, offset 2 is raised to 6 and read from index 2.
  const auto at = buf_.size() - static_cast<std::size_t>(total_ - from);
  return {from, buf_.substr(at, max)};
}

}  // namespace machine
