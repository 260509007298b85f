/*
 * Computes the U.S. trading calendar from rules and reads the session of an instant off it.
 * us_market_clock takes the New York date of the instant, tests whether that day trades, then
 * compares the instant with wall-clock boundaries that at() has turned back into instants. The
 * holiday rules feed the trading-day test, which in turn decides early closes and the next
 * opening. The one shared state is the zone that new_york() loads on first use. Formatting and
 * parsing of timestamps work in UTC and need no zone.
 */
#include "planning/market_clock.hpp"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/wall_clock.hpp"

namespace planning {

namespace {

using namespace std::chrono;

constexpr const char* NEW_YORK = "America/New_York";

std::expected<cctz::time_zone, std::string> load_new_york() {
  cctz::time_zone zone;
  // cctz falls back to UTC when the zone file is missing; that fallback would put every session
  // boundary four or five hours off, so it is treated as a failure.
  if (!cctz::load_time_zone(NEW_YORK, &zone))
    return std::unexpected(std::string("The America/New_York time zone is missing from the system "
                                       "time-zone database"));
  return zone;
}

// The static is initialised once, even with several threads, and later calls return the same zone.
// A failed load aborts because callers get a plain reference and have no way to receive an error;
// check_new_york_zone reports the same failure as a value.
const cctz::time_zone& new_york() {
  static const cctz::time_zone zone = [] {
    auto loaded = load_new_york();
    if (!loaded) {
      std::fprintf(stderr, "fatal: %s\n", loaded.error().c_str());
      std::abort();
    }
    return *loaded;
  }();
  return zone;
}

// Going through sys_days makes the step a true day count, so it crosses month ends, year ends and
// February 29 correctly, and n may be negative.
Date add_days(Date date, int n) { return Date{sys_days(date) + days(n)}; }

// The instant of a New York wall-clock time on `date`. Every boundary lies outside the 02:00
// daylight-saving change, so the mapping is one to one.
Instant at(Date date, int hour, int minute) {
  const cctz::civil_second local(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                 static_cast<unsigned>(date.day()), hour, minute, 0);
  return time_point_cast<Instant::duration>(cctz::convert(local, new_york()));
}

Instant close_of(Date date) { return at(date, market_close_hour(date), 0); }

// Anonymous Gregorian algorithm (Meeus/Jones/Butcher).
Date easter_sunday(int year) {
  // For 2024: a = 10, h = 4, l = 5 and m = 0, so the sum is 4 + 5 + 114 = 123. 123 / 31 gives
  // month 3 and 123 % 31 + 1 gives day 31: March 31.
  const int a = year % 19;
  const int b = year / 100;
  const int c = year % 100;
  const int d = b / 4;
  const int e = b % 4;
  const int f = (b + 8) / 25;
  const int g = (b - f + 1) / 3;
  const int h = (19 * a + b - d - g + 15) % 30;
  const int i = c / 4;
  const int k = c % 4;
  const int l = (32 + 2 * e + 2 * i - h - k) % 7;
  const int m = (a + 11 * h + 22 * l) / 451;
  const int month = (h + l - 7 * m + 114) / 31;
  const int day = (h + l - 7 * m + 114) % 31 + 1;
  return Date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
}

bool is_weekend(Date date) {
  const weekday w{sys_days(date)};
  return w == Saturday || w == Sunday;
}

void append_digits(std::string& out, long long value, int width) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%0*lld", width, value);
  out += buffer;
}

std::optional<std::string> try_format(Instant instant) {
  // Floor rather than truncation keeps the fraction non-negative for instants before 1970, so the
  // digits below never carry a minus sign.
  const auto secs = floor<seconds>(instant);
  const auto fraction = duration_cast<nanoseconds>(instant - secs).count();
  const auto day_point = floor<days>(secs);
  const Date date{day_point};
  const hh_mm_ss<seconds> time{secs - day_point};
  const int y = static_cast<int>(date.year());
  if (y < 0 || y > 9999) return std::nullopt;
  std::string out = format_date(date);
  out += 'T';
  append_digits(out, time.hours().count(), 2);
  out += ':';
  append_digits(out, time.minutes().count(), 2);
  out += ':';
  append_digits(out, time.seconds().count(), 2);
  if (fraction != 0) {
    std::string digits;
    // Padding to nine digits keeps leading zeros: 50,000,000 ns becomes "050000000" and then "05".
    // The trimming loop must end because the fraction is not zero here.
    append_digits(digits, fraction, 9);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

// A cursor over RFC 3339 text that reads fixed-width digit fields.
struct Reader {
  std::string_view text;
  std::size_t pos = 0;

  // On failure the position stays where it was, but value may already hold part of the number, so
  // it is usable only after a true result.
  bool digits(int width, int& value) {
    if (pos + width > text.size()) return false;
    value = 0;
    for (int i = 0; i < width; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos += width;
    return true;
  }
  // Moves on only when the character matches, so a caller can try one alternative after another at
  // the same position. The default b means there is no second choice.
  bool literal(char a, char b = '\0') {
    if (pos >= text.size()) return false;
    const char c = text[pos];
    if (c != a && (b == '\0' || c != b)) return false;
    ++pos;
    return true;
  }
  bool at_digit() const { return pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; }
  bool done() const { return pos == text.size(); }
};

}  // namespace

std::expected<void, std::string> check_new_york_zone() {
  auto loaded = load_new_york();
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}

Date nth_weekday(int year, unsigned month, weekday wd, unsigned n) {
  const Date first{std::chrono::year(year), std::chrono::month(month), day(1)};
  const weekday first_wd{sys_days(first)};
  // Weekday subtraction wraps to 0 through 6, so the offset is never negative. For the fourth
  // Thursday of November 2024, the 1st is a Friday: offset 6 plus 21 days gives the 28th.
  const int offset = static_cast<int>((wd - first_wd).count());
  return add_days(first, offset + 7 * (static_cast<int>(n) - 1));
}

Date observed_holiday(int year, unsigned month, unsigned d) {
  const Date date{std::chrono::year(year), std::chrono::month(month), day(d)};
  const weekday w{sys_days(date)};
  if (w == Saturday) return add_days(date, -1);
  if (w == Sunday) return add_days(date, 1);
  return date;
}

std::vector<Date> market_holidays(int year) {
  std::vector<Date> out;
  // The exchange does not close the Friday before a New Year's Day that falls on a Saturday: that
  // Friday ends a year and stays a full trading day (December 31, 2021, for one).
  const Date new_year{std::chrono::year(year), January, day(1)};
  if (weekday{sys_days(new_year)} != Saturday) out.push_back(observed_holiday(year, 1, 1));
  out.push_back(nth_weekday(year, 1, Monday, 3));
  out.push_back(nth_weekday(year, 2, Monday, 3));
  // Good Friday, two days before Easter Sunday: March 29 in 2024.
  out.push_back(add_days(easter_sunday(year), -2));
  // The last Monday of May can be the fourth or the fifth, so it is searched backwards from the
  // 31st, at most six steps.
  Date memorial{std::chrono::year(year), May, day(31)};
  while (weekday{sys_days(memorial)} != Monday) memorial = add_days(memorial, -1);
  out.push_back(memorial);
  out.push_back(observed_holiday(year, 7, 4));
  out.push_back(nth_weekday(year, 9, Monday, 1));
  out.push_back(nth_weekday(year, 11, Thursday, 4));
  out.push_back(observed_holiday(year, 12, 25));
  // The exchange first closed for Juneteenth in 2022. Appending it here leaves the list out of
  // date order, so a reader must scan it whole.
  if (year >= 2022) out.push_back(observed_holiday(year, 6, 19));
  return out;
}

bool is_us_trading_day(Date date) {
  if (is_weekend(date)) return false;
  // Every observed date now falls inside its own year, so the year's own list is enough.
  for (const Date& holiday : market_holidays(static_cast<int>(date.year())))
    if (holiday == date) return false;
  return true;
}

Date next_us_trading_day(Date date) {
  // Weekends and holidays can adjoin: from Thursday, July 2, 2026, the loop passes the observed
  // holiday on Friday and the weekend, and stops at Monday, July 6.
  Date next = add_days(date, 1);
  while (!is_us_trading_day(next)) next = add_days(next, 1);
  return next;
}

int market_close_hour(Date date) {
  const int year = static_cast<int>(date.year());
  // The day after Thanksgiving needs no trading test, since it is a Friday that no holiday rule
  // reaches. The other two dates can themselves be observed holidays. A day without trading still
  // yields 16, so callers check for trading separately.
  if (date == add_days(nth_weekday(year, 11, Thursday, 4), 1)) return 13;
  const bool trading = is_us_trading_day(date);
  if (date.month() == December && date.day() == day(24) && trading) return 13;
  // July 3 closes early whenever the exchange is open that day, a Monday included (as on
  // July 3, 2023).
  if (date.month() == July && date.day() == day(3) && trading) return 13;
  return 16;
}

Date new_york_date(Instant instant) {
  const cctz::civil_second local = cctz::convert(floor<seconds>(instant), new_york());
  return Date{std::chrono::year(static_cast<int>(local.year())),
              std::chrono::month(static_cast<unsigned>(local.month())),
              day(static_cast<unsigned>(local.day()))};
}

Date us_trading_date(Instant instant) {
  const Date d = new_york_date(instant);
  const Date tomorrow = add_days(d, 1);
  // Friday at 21:00 stays Friday because Saturday does not trade, while Sunday at 21:00 already
  // counts as Monday.
  return instant >= at(d, 20, 0) && is_us_trading_day(tomorrow) ? tomorrow : d;
}

Instant us_trading_date_start(Date date) { return at(add_days(date, -1), 20, 0); }

std::string format_date(Date date) {
  std::string out;
  append_digits(out, static_cast<int>(date.year()), 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  return out;
}

std::string format_time(Instant instant) {
  if (auto text = try_format(instant)) return *text;
  if (auto text = try_format(wall_clock::now())) return *text;
  return "";
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
  Reader r{text};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!r.digits(4, y) || !r.literal('-') || !r.digits(2, mo) || !r.literal('-') ||
      !r.digits(2, d) || !r.literal('T', 't') || !r.digits(2, h) || !r.literal(':') ||
      !r.digits(2, mi) || !r.literal(':') || !r.digits(2, s))
    return std::nullopt;
  long long nanos = 0;
  if (r.literal('.')) {
    if (!r.at_digit()) return std::nullopt;
    // The first digit is worth 100,000,000 ns, so ".5" adds 500,000,000. After nine digits the
    // scale reaches 0 and further digits add nothing.
    int scale = 100'000'000;
    while (r.at_digit()) {
      nanos += (text[r.pos] - '0') * static_cast<long long>(scale);
      scale /= 10;
      ++r.pos;
    }
  }
  int offset_minutes = 0;
  if (!r.literal('Z', 'z')) {
    int sign = 0;
    if (r.literal('+')) sign = 1;
    else if (r.literal('-')) sign = -1;
    else return std::nullopt;
    int oh = 0, om = 0;
    if (!r.digits(2, oh) || !r.literal(':') || !r.digits(2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The offset is subtracted below to reach UTC: 09:30:00-04:00 gives -240 minutes, hence
    // 13:30:00Z.
    offset_minutes = sign * (oh * 60 + om);
  }
  if (!r.done()) return std::nullopt;
  const Date date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                  day(static_cast<unsigned>(d))};
  // A leap second (:60) is read as the start of the next second.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  const auto local_seconds = sys_days(date).time_since_epoch() + hours(h) + minutes(mi) +
                             seconds(s) - minutes(offset_minutes);
  // Nanosecond instants span the years 1677 to 2262; anything outside cannot be held.
  constexpr auto limit = duration_cast<seconds>(Instant::duration::max()) - seconds(1);
  // The range is tested in whole seconds, before the conversion to nanoseconds could overflow. The
  // second held back from the limit leaves room for the fraction.
  if (local_seconds > limit || local_seconds < -limit) return std::nullopt;
  return Instant(duration_cast<Instant::duration>(local_seconds) + nanoseconds(nanos));
}

MarketClock us_market_clock(Instant now) {
  const Date d = new_york_date(now);
  const bool trading = is_us_trading_day(d);

  TradingSession session = TradingSession::closed;
  std::optional<Instant> open;
  std::optional<Instant> close;
  bool placed = false;
  if (trading) {
    const Instant day_close = close_of(d);
    // Boundaries belong to the session they start, so the order of these tests matters. This first
    // one is the tail of the night that began at 20:00 the day before: Monday at 01:00 has its
    // open on Sunday.
    if (now < at(d, 3, 50)) {
      session = TradingSession::overnight;
      open = at(add_days(d, -1), 20, 0);
      close = at(d, 3, 50);
      placed = true;
    } else if (now < at(d, 4, 0)) {
      // 03:50 to 04:00 belongs to no session.
    } else if (now < at(d, 9, 30)) {
      session = TradingSession::pre_market;
      open = at(d, 4, 0);
      close = at(d, 9, 30);
      placed = true;
    } else if (now < day_close) {
      session = TradingSession::regular;
      open = at(d, 9, 30);
      close = day_close;
      placed = true;
    } else if (now < at(d, 20, 0)) {
      session = TradingSession::after_hours;
      open = day_close;
      close = at(d, 20, 0);
      placed = true;
    }
  }
  // Reached on a day without trading, in the gap before 04:00, or from 20:00 on. Only the evening
  // before a trading day becomes overnight, which is how Sunday evening opens the week.
  if (!placed) {
    const Date tomorrow = add_days(d, 1);
    if (now >= at(d, 20, 0) && is_us_trading_day(tomorrow)) {
      session = TradingSession::overnight;
      open = at(d, 20, 0);
      close = at(tomorrow, 3, 50);
    } else {
      session = TradingSession::closed;
    }
  }

  Instant next_open;
  Instant next_close;
  // During regular hours the next close comes before the next open: today's close, but the
  // following trading day's open.
  if (session == TradingSession::regular) {
    next_open = at(next_us_trading_day(d), 9, 30);
    next_close = close_of(d);
  } else {
    // Before today's close, both times belong to today; afterwards, or on a day without trading,
    // both move to the next trading day.
    const Date b = trading && now < close_of(d) ? d : next_us_trading_day(d);
    next_open = at(b, 9, 30);
    next_close = close_of(b);
  }

  MarketClock clock;
  clock.market = "US";
  clock.isOpen = session == TradingSession::regular;
  clock.session = session;
  clock.tradingDate = format_date(us_trading_date(now));
  clock.serverTime = format_time(now);
  // Both bounds stay empty strings when the session is closed.
  clock.sessionOpen = open ? format_time(*open) : "";
  clock.sessionClose = close ? format_time(*close) : "";
  clock.nextOpen = format_time(next_open);
  clock.nextClose = format_time(next_close);
  return clock;
}

}  // namespace planning
