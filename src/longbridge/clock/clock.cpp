#include "longbridge/clock/clock.hpp"

#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>

#include "base/wall_clock.hpp"

namespace longbridge {

std::optional<std::int64_t> whole_seconds(std::string_view text) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
  if (i == text.size()) return std::nullopt;
  // Gathered as a negative number so that the most negative value fits too.
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

// The wall clock of the whole core, which a test build can move with the page's.
planning::Instant system_now() { return wall_clock::now(); }

// The nanosecond instants of the clock cover only the years 1678 to 2262; whole seconds are
// formatted by their civil date so that every year the broker may send is written.
std::optional<std::string> unix_seconds_rfc3339(std::int64_t seconds) {
  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: what RFC 3339 can write.
  constexpr std::int64_t FIRST_SECOND = -62'167'219'200;
  constexpr std::int64_t LAST_SECOND = 253'402'300'799;
  if (seconds < FIRST_SECOND || seconds > LAST_SECOND) return std::nullopt;
  using namespace std::chrono;
  const sys_seconds instant{std::chrono::seconds(seconds)};
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss time{instant - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return std::string(text);
}

std::string epoch_to_rfc3339(std::string_view text, const Clock& clock) {
  if (const auto seconds = whole_seconds(text))
    if (auto written = unix_seconds_rfc3339(*seconds)) return std::move(*written);
  auto now = now_rfc3339(clock);
  return now ? *now : std::string();
}

std::expected<std::string, std::string> now_rfc3339(const Clock& clock) {
  std::string text = planning::format_time(clock());
  if (text.empty()) return std::unexpected(std::string(SNAPSHOT_TIME_UNFORMATTABLE));
  return text;
}

std::int64_t now_epoch_seconds(const Clock& clock) {
  using namespace std::chrono;
  return floor<std::chrono::seconds>(clock().time_since_epoch()).count();
}

}  // namespace longbridge
