// Stand-in RFC 3339 reader until the market clock's own reader is merged in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "planning/market_clock.hpp"

namespace planning::detail {

// Until the clock's reader is available here: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM).
inline std::optional<Instant> interim_parse_rfc3339(std::string_view t) {
  // Checks the bound before reading, so a short text fails instead of being read past its end. The
  // output is usable only after true, since a failure can leave it partly filled.
  const auto digits = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > t.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  // The length test comes before the fixed indexes, the highest of which is 18.
  if (!digits(0, 4, y) || t.size() < 19 || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' ||
      !digits(8, 2, d) || (t[10] != 'T' && t[10] != 't') || !digits(11, 2, h) || t[13] != ':' ||
      !digits(14, 2, mi) || t[16] != ':' || !digits(17, 2, s))
    return std::nullopt;
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (at < t.size() && t[at] == '.') {
    ++at;
    const std::size_t start = at;
    // The first digit counts 100 ms: ".25" gives 200,000,000 + 50,000,000 ns. After nine digits
    // the scale is 0, so further digits are accepted but add nothing.
    std::int64_t ns = 0, scale = 100'000'000;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      ns += (t[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
    fraction = std::chrono::nanoseconds(ns);
  }
  int offset_minutes = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    int oh, om;
    // The index still points at the sign here, because line order needs it for the sign test that
    // follows.
    if (!digits(at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' || !digits(at + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset_minutes = (t[at] == '-' ? -1 : 1) * (oh * 60 + om);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  // Refuses dates such as 30 February, and second 60.
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // Subtracting the offset gives UTC: 09:30-04:00 becomes 9 h + (30 + 240) min, which is 13:30.
  return std::chrono::sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(mi - offset_minutes) +
         std::chrono::seconds(s) + fraction;
}

}  // namespace planning::detail
