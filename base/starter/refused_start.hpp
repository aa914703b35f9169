#pragma once
// A start-up refused for a reason that starting again cannot mend (a key
// that does not open what was sealed with another): the process ends with
// its own exit status, on which a supervisor does not restart it.
#include <stdexcept>

namespace starter {

struct RefusedStart : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// The exit status of a RefusedStart (a failure that a retry may mend, such
/// as an unreachable database, ends with 2).
inline constexpr int kRefusedStartStatus = 3;

}  // namespace starter
