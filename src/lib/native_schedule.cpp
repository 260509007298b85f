/*
 * Runs a detached thread that waits one period, reads the clock, numbers the tick and emits it to
 * the page. The loop ends only when an emit fails; nothing here joins the thread.
 */
#include "lib/native_schedule.hpp"

#include <limits>
#include <pthread.h>
#include <system_error>
#include <thread>

#include "base/records.hpp"
#include "base/wall_clock.hpp"
#include "planning/market_clock.hpp"

namespace native_schedule {

NativeScheduleTick native_schedule_tick(std::uint64_t sequence, std::chrono::system_clock::time_point now) {
  return NativeScheduleTick{planning::format_time(now), sequence};
}

void sleep_for_period(std::chrono::milliseconds period) { std::this_thread::sleep_for(period); }

std::expected<void, std::string> start(shell::Shell& shell, std::chrono::milliseconds period, PeriodWait wait) {
  try {
    // The thread keeps a reference to the shell, so the shell must outlive it.
    std::thread([&shell, period, wait = std::move(wait)] {
      // Thread names are limited to 15 bytes here; the start of the name is enough to find it.
      pthread_setname_np(pthread_self(), "vrl-native-sche");
      std::uint64_t sequence = 0;
      while (true) {
        wait(period);
        const auto now = wall_clock::now();
        // The first tick carries 1; at the maximum the number stays put instead of wrapping to 0.
        if (sequence < std::numeric_limits<std::uint64_t>::max()) ++sequence;
        if (!shell.emit(TICK_EVENT, records::write(native_schedule_tick(sequence, now)))) return;
      }
    }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return {};
}

}  // namespace native_schedule
