// The wall clock the core judges signatures, windows and receipts by.
#pragma once

#include <chrono>

namespace wall_clock {

// The system clock. A test build can move it (VRL_TEST_CLOCK_FILE names a file that holds the
// milliseconds to add), so a page whose clock was moved and the core agree on the time.
[[nodiscard]] std::chrono::system_clock::time_point now();

}  // namespace wall_clock
