#pragma once
// A long text held as a sequence of blocks: appending never moves what is
// already written (no doubling and copying of one huge buffer), and reading
// from the front lets every block go as soon as it has been read.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace utils {

class ChunkedText {
 public:
  static constexpr std::size_t kBlockSize = 256 * 1024;
  static constexpr std::size_t kFirstBlockSize = 4 * 1024;

  void Append(std::string_view s);
  /// Moves the blocks of other to the end of this text; other becomes empty.
  void Append(ChunkedText&& other);
  void Prepend(std::string_view s);

  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  /// The whole text in one string.
  std::string Str() const;

  /// Moves up to n bytes from the front into out, releasing the blocks read
  /// to their end; returns the bytes moved (0 once the text is empty).
  std::size_t ReadFront(char* out, std::size_t n);

 private:
  std::deque<std::string> blocks_;
  std::size_t front_ = 0;  // bytes of blocks_.front() already read
  std::size_t size_ = 0;   // bytes not yet read
};

}  // namespace utils
