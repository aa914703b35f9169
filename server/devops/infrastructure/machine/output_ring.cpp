#include "server/devops/infrastructure/machine/output_ring.hpp"

#include <algorithm>

namespace machine {

void OutputRing::Append(std::string_view data) {
  if (capacity_ == 0) {
    dropped_ += data.size();
    return;
  }
  if (data.size() >= capacity_) {  // only its tail can stay
    dropped_ += size_ + data.size() - capacity_;
    data.remove_prefix(data.size() - capacity_);
    buf_.assign(data);
    head_ = 0;
    size_ = capacity_;
    return;
  }
  if (buf_.size() < capacity_) {  // not wrapped yet: the bytes sit at [0, size_)
    const std::size_t room = capacity_ - size_;
    const std::size_t direct = std::min(room, data.size());
    buf_.append(data.substr(0, direct));
    size_ += direct;
    data.remove_prefix(direct);
    if (data.empty()) return;
  }
  // Full: each new byte takes the place of the oldest.
  dropped_ += data.size();
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), capacity_ - head_);
    buf_.replace(head_, n, data.substr(0, n));
    head_ = (head_ + n) % capacity_;
    data.remove_prefix(n);
  }
}

std::string OutputRing::Take() {
  std::string out;
  if (head_ == 0) {
    out.swap(buf_);
  } else {
    out.reserve(size_);
    out.append(buf_, head_, std::string::npos);
    out.append(buf_, 0, head_);
  }
  buf_.clear();
  head_ = size_ = 0;
  dropped_ = 0;
  return out;
}

}  // namespace machine
