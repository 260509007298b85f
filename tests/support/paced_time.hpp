// The monotonic time of a test program that talks to the fake Longbridge: the machine's steady
// clock plus every wait the program's pacer was spared. The program's pacer and the fake's rate
// limit both read it, so the broker's own limit is kept and checked while a call that would wait
// for it goes at once. A process that skips nothing (the fake as a program of its own) reads the
// machine's clock unchanged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace test_support::paced_time {

inline std::atomic<std::int64_t>& skipped_ms() {
  static std::atomic<std::int64_t> skipped{0};
  return skipped;
}

inline std::chrono::steady_clock::time_point now() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(skipped_ms().load());
}

inline void skip(std::chrono::milliseconds duration) { skipped_ms() += duration.count(); }

}  // namespace test_support::paced_time
