#pragma once
// Checks terminal output that should hold the lines "1" to "n" in order (as
// `seq 1 n` prints them), fed piece by piece as it arrives, followed by a
// line holding an end mark.
#include <string>
#include <string_view>

namespace testsupport {

class SeqLines {
 public:
  SeqLines(long long n, std::string endMark) : n_(n), endMark_(std::move(endMark)) {}

  void Feed(std::string_view piece) {
    partial_ += piece;
    std::size_t start = 0;
    for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n', start)) {
      line(std::string_view(partial_.data() + start, nl - start));
      start = nl + 1;
    }
    partial_.erase(0, start);
  }
  bool Ended() const { return ended_; }
  /// All lines came, in order, before the end mark.
  bool Complete() const { return ended_ && firstWrong_.empty() && next_ == n_ + 1; }
  /// What went wrong first ("" when nothing did).
  std::string Problem() const {
    if (!firstWrong_.empty()) return firstWrong_;
    if (next_ != n_ + 1) return "lines up to " + std::to_string(next_ - 1) + " of " + std::to_string(n_);
    return ended_ ? "" : "no end mark";
  }

 private:
  void line(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // What the line shows: after the last carriage return (the shell may
    // write control sequences ahead of the first line).
    if (const auto cr = l.rfind('\r'); cr != std::string_view::npos) l.remove_prefix(cr + 1);
    if (l.find(endMark_) != std::string_view::npos) ended_ = true;
    if (next_ == 0) {
      if (l == "1") next_ = 2;
      return;
    }
    if (next_ > n_ || !firstWrong_.empty() || ended_) return;
    if (l != std::to_string(next_)) {
      firstWrong_ = "expected " + std::to_string(next_) + ", got " + std::string(l.substr(0, 40));
      return;
    }
    ++next_;
  }

  const long long n_;
  const std::string endMark_;
  std::string partial_;
  long long next_ = 0;  // the number expected next; 0 before "1"
  bool ended_ = false;
  std::string firstWrong_;
};

}  // namespace testsupport
