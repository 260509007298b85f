#include "base/wall_clock.hpp"

#ifdef VRL_TEST_SEAMS
#include <cstdint>
#include <cstdlib>
#include <fstream>
#endif

namespace wall_clock {

#ifdef VRL_TEST_SEAMS
namespace {

constexpr const char* CLOCK_FILE_ENV = "VRL_TEST_CLOCK_FILE";

// Read at every call: the test moves the time while the process runs. A file that is missing or
// holds no number leaves the clock where the system has it.
std::chrono::milliseconds test_offset() {
  const char* path = std::getenv(CLOCK_FILE_ENV);
  if (path == nullptr || path[0] == '\0') return std::chrono::milliseconds(0);
  std::ifstream file(path);
  std::int64_t milliseconds = 0;
  if (!(file >> milliseconds)) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(milliseconds);
}

}  // namespace
#endif

std::chrono::system_clock::time_point now() {
#ifdef VRL_TEST_SEAMS
  return std::chrono::system_clock::now() + test_offset();
#else
  return std::chrono::system_clock::now();
#endif
}

}  // namespace wall_clock
