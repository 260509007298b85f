// The one lock every Longbridge command holds for its whole run, granted first come, first served.
#pragma once

#include <cstddef>

namespace longbridge::operation_lock {

// Held from construction to destruction; waits without a limit, in the order callers asked.
class Guard {
 public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  unsigned long long ticket_;
};

#ifdef VRL_TEST_SEAMS
// Test builds only: how many callers hold the lock or wait for it.
[[nodiscard]] std::size_t held_or_waiting();
#endif

}  // namespace longbridge::operation_lock
