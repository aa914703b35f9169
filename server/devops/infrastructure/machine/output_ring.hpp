#pragma once
// The output a terminal's shell printed while no browser was attached: the
// newest bytes up to a bound, the oldest going first, and how many went.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace machine {

class OutputRing {
 public:
  explicit OutputRing(std::size_t capacity) : capacity_(capacity) {}

  /// Keeps data; beyond the capacity the oldest bytes are dropped (counted).
  void Append(std::string_view data);
  /// The bytes kept, oldest first; empties the ring and its count.
  std::string Take();
  /// Bytes dropped since the last Take.
  std::uint64_t Dropped() const { return dropped_; }
  std::size_t Size() const { return size_; }

 private:
  const std::size_t capacity_;
  std::string buf_;        // grows to capacity_, then wraps
  std::size_t head_ = 0;   // the oldest byte, once wrapped
  std::size_t size_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace machine
