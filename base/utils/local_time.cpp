#include "base/utils/local_time.hpp"

#include <array>
#include <cstddef>

namespace utils {

std::tm LocalTime(std::time_t t) {
  // Rows tend to carry the same few timestamps over and over: a small table
  // per thread, by second.
  struct Slot {
    bool used = false;
    std::time_t t = 0;
    std::tm tm{};
  };
  thread_local std::array<Slot, 64> slots;
  auto& s = slots[static_cast<std::size_t>(static_cast<unsigned long long>(t) % slots.size())];
  if (!s.used || s.t != t) {
    localtime_r(&t, &s.tm);
    s.t = t;
    s.used = true;
  }
  return s.tm;
}

}  // namespace utils
