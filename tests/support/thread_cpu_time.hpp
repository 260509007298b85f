// This thread's CPU time, for benchmarks that set two workloads against each other: on a loaded
// machine their ratio is not blurred by the time the thread spent waiting for a core.
#pragma once

#include <chrono>
#include <ctime>

namespace test_support {

inline std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace test_support
