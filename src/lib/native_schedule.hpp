// A heartbeat for the page from a native thread: "vrl://native-schedule-tick" every period for the
// life of the process, independent of the page's own timers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "base/record_fields.hpp"
#include "shell/shell.hpp"

namespace native_schedule {

inline constexpr std::string_view TICK_EVENT = "vrl://native-schedule-tick";
inline constexpr std::chrono::milliseconds PERIOD{15'000};

struct NativeScheduleTick {
  std::string emittedAt;
  std::uint64_t sequence = 0;
  static constexpr auto fields() {
    return std::tuple{records::field("emittedAt", &NativeScheduleTick::emittedAt),
                      records::field("sequence", &NativeScheduleTick::sequence)};
  }
};

[[nodiscard]] NativeScheduleTick native_schedule_tick(std::uint64_t sequence, std::chrono::system_clock::time_point now);

// Waits one period; the tick thread calls it before every tick. Tests hand in a wait they end
// themselves, so that what they see does not depend on how fast the machine runs.
using PeriodWait = std::function<void(std::chrono::milliseconds period)>;
void sleep_for_period(std::chrono::milliseconds period);

// Starts the tick thread and returns at once; the first tick comes one period later. The thread
// ends when an emit fails. Fails with the system's text when the thread cannot be created.
[[nodiscard]] std::expected<void, std::string> start(shell::Shell& shell, std::chrono::milliseconds period = PERIOD,
                                                     PeriodWait wait = sleep_for_period);

}  // namespace native_schedule
