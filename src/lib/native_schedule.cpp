#include "lib/native_schedule.hpp"

#include <cstdio>
#include <limits>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace native_schedule {
namespace {

// RFC 3339 in UTC with "Z", the fraction only as far as it is not zero; whole seconds since the
// epoch for years that the form cannot carry.
std::string emitted_at(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(now.time_since_epoch());
  const auto seconds = floor<std::chrono::seconds>(since_epoch);
  const auto nanos = (since_epoch - seconds).count();
  const auto day = floor<days>(seconds);
  const year_month_day date{sys_days{day}};
  const hh_mm_ss clock{seconds - day};
  const int y = static_cast<int>(date.year());
  if (y < 0 || y > 9999) return std::to_string(seconds.count());
  char text[64];
  int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld", y,
                             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                             static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                             static_cast<long>(clock.seconds().count()));
  std::string out(text, static_cast<std::size_t>(length));
  if (nanos != 0) {
    std::snprintf(text, sizeof text, ".%09ld", static_cast<long>(nanos));
    std::string fraction(text);
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  return out + "Z";
}

}  // namespace

NativeScheduleTick native_schedule_tick(std::uint64_t sequence, std::chrono::system_clock::time_point now) {
  return NativeScheduleTick{emitted_at(now), sequence};
}

std::expected<void, std::string> start(shell::Shell& shell, std::chrono::milliseconds period) {
  try {
    std::thread([&shell, period] {
      // Thread names are limited to 15 bytes here; the start of the name is enough to find it.
      pthread_setname_np(pthread_self(), "vrl-native-sche");
      std::uint64_t sequence = 0;
      while (true) {
        std::this_thread::sleep_for(period);
        const auto now = std::chrono::system_clock::now();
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
