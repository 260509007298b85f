// The program's wall clock moved ahead of the machine's, as the browser runs move it: a file that
// holds the milliseconds added (VRL_TEST_CLOCK_FILE, which the test build reads at every call),
// for as long as the object lives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "support/temporary_folder.hpp"

namespace test_support {

class MovedWallClock {
 public:
  MovedWallClock() : file_((folder_.path() / "clock-offset-ms").string()) {
    move_to(std::chrono::milliseconds(0));
    ::setenv("VRL_TEST_CLOCK_FILE", file_.c_str(), 1);
  }
  ~MovedWallClock() { ::unsetenv("VRL_TEST_CLOCK_FILE"); }
  MovedWallClock(const MovedWallClock&) = delete;
  MovedWallClock& operator=(const MovedWallClock&) = delete;

  // The program's clock runs this far ahead of the machine's from now on.
  void move_to(std::chrono::milliseconds ahead) {
    ahead_ms_.store(ahead.count());
    std::ofstream(file_, std::ios::trunc) << ahead.count() << "\n";
  }

  // The moved time in whole Unix seconds, as a peer on the same clock counts it (from any thread).
  std::int64_t unix_seconds() const {
    const auto now = std::chrono::system_clock::now() + std::chrono::milliseconds(ahead_ms_.load());
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  }

 private:
  TemporaryFolder folder_{"vrl-moved-clock"};
  std::string file_;
  std::atomic<std::int64_t> ahead_ms_{0};
};

}  // namespace test_support
