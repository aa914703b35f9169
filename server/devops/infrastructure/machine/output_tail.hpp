#pragma once
// The last part of a command's output, kept within a byte bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace machine {

/// Keeps the last Limit bytes of what is appended (amortised: the text held
/// stays below twice the limit). Not synchronised.
class OutputTail {
 public:
  explicit OutputTail(std::size_t limit) : limit_(limit) {}

  void Append(std::string_view data);
  /// The last Limit bytes at most; where older output was dropped the text
  /// starts at the next whole UTF-8 character.
  std::string Text() const;
  /// Up to max bytes of the kept output from byte offset on (counted from
  /// the first byte ever appended), or from the oldest kept byte when offset
  /// is older; first is where the bytes start.
  std::pair<std::uint64_t, std::string> Since(std::uint64_t offset, std::size_t max) const;
  /// Bytes appended in all.
  std::uint64_t Total() const { return total_; }
  /// Whether older output was dropped.
  bool Cut() const { return total_ > limit_; }

 private:
  std::size_t limit_;
  std::string buf_;
  std::uint64_t total_ = 0;
};

}  // namespace machine
