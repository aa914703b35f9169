/*
 * Stores text in a deque of strings: writes fill the spare capacity of the last block, reads
 * advance front_ through the first block and drop it at its end. The offset front_ belongs to the
 * first block alone, so whatever puts a block elsewhere or before it must cut off the read bytes
 * first. size_ counts the unread bytes over all blocks.
 */
#include "base/utils/chunked_text.hpp"

#include <algorithm>
#include <cstring>

namespace utils {

void ChunkedText::Append(std::string_view s) {
  size_ += s.size();
  while (!s.empty()) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      // Blocks grow from kFirstBlockSize to kBlockSize, doubling, so that a
      // short text costs one short allocation.
      const std::size_t next = blocks_.empty() ? kFirstBlockSize : std::min(kBlockSize, 2 * blocks_.back().capacity());
      // A long append gets one large block, capped at 4 MiB: 10 MiB added to an empty text is
      // reserved as 4, 4 and 2 MiB.
      blocks_.emplace_back().reserve(std::max(next, std::min(s.size(), 16 * kBlockSize)));
    }
    auto& back = blocks_.back();
    // Taking no more than the spare capacity keeps the block from reallocating and moving its
    // text.
    const std::size_t room = std::min(s.size(), back.capacity() - back.size());
    back.append(s.data(), room);
    s.remove_prefix(room);
  }
}

void ChunkedText::Append(ChunkedText&& other) {
  if (other.Empty()) return;
  // The read bytes must go now, since this block may land in the middle of the text, where no
  // offset is applied.
  if (other.front_ > 0) other.blocks_.front().erase(0, other.front_);
  for (auto& b : other.blocks_) {
    if (b.empty()) continue;
    // A short block is copied rather than kept, so that many small pieces do
    // not leave many mostly empty blocks behind.
    if (b.size() < kBlockSize / 4) {
      Append(std::string_view(b));
    } else {
      size_ += b.size();
      blocks_.push_back(std::move(b));
    }
  }
  other.blocks_.clear();
  other.front_ = 0;
  other.size_ = 0;
}

void ChunkedText::Prepend(std::string_view s) {
  if (s.empty()) return;
  // Without this the offset would skip bytes of the new first block.
  if (front_ > 0) {
    blocks_.front().erase(0, front_);
    front_ = 0;
  }
  blocks_.emplace_front(s);
  size_ += s.size();
}

std::string ChunkedText::Str() const {
  std::string out;
  out.reserve(size_);
  bool first = true;
  for (const auto& b : blocks_) {
    out.append(b, first ? front_ : 0);
    first = false;
  }
  return out;
}

std::size_t ChunkedText::ReadFront(char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n && !blocks_.empty()) {
    const auto& front = blocks_.front();
    const std::size_t take = std::min(n - done, front.size() - front_);
    std::memcpy(out + done, front.data() + front_, take);
    done += take;
    front_ += take;
    if (front_ == front.size()) {
      blocks_.pop_front();
      front_ = 0;
    }
  }
  size_ -= done;
  return done;
}

}  // namespace utils
