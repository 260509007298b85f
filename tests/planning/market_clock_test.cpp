/*
 * Pins the US market clock, its holiday and early-close rules, the New York date and the time
 * texts to fixed expected values. One table of instants feeds two tests: the first compares the
 * clock's fields, the second checks that a running session lies inside the span of the date it
 * trades for. The calendar tests go the other way, walking whole years through is_us_trading_day
 * and market_close_hour and comparing the dates they collect with written lists. Times enter as
 * text through instant() and leave through format_time. The last test needs a process that has not
 * loaded the zone, so it runs as a death test.
 */
#include "planning/market_clock.hpp"

#include <gtest/gtest.h>

#include "support/instants.hpp"
#include "support/record_text.hpp"

#include <cstdlib>
#include <map>
#include <set>

namespace planning {
namespace {

using namespace std::chrono_literals;
using std::chrono::year;
using std::chrono::day;
using std::chrono::weekday;
using std::chrono::sys_days;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::hours;
using std::chrono::days;
using std::chrono::years;
using std::chrono::January;
using std::chrono::March;
using std::chrono::July;
using std::chrono::November;
using std::chrono::December;
using std::chrono::Monday;
using std::chrono::Thursday;
using std::chrono::Friday;
using std::chrono::Saturday;
using std::chrono::Sunday;

using test_support::instant;

// Builds a date from plain numbers. The chrono constructors do not check ranges, so month 13 or
// February 30 would give a date that is not ok() instead of an error; callers must pass real
// dates.
Date calendar_date(int y, unsigned m, unsigned d) {
  return Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

// One instant and the clock it must give. The session bounds are both empty when the session is
// closed and both filled otherwise, while nextOpen and nextClose are filled in every row.
struct ClockCase {
  const char* what;
  const char* now;
  TradingSession session;
  // The date the session trades for, which runs ahead of the New York calendar from 20:00 when an
  // overnight session begins: 2025-03-11T00:00:00Z is still March 10 in New York but trades for
  // March 11. A closed instant keeps its New York calendar date.
  const char* tradingDate;
  const char* sessionOpen;
  const char* sessionClose;
  // The next regular open strictly after now: at 09:30 sharp on March 10 the table already expects
  // the open of March 11.
  const char* nextOpen;
  // The next regular close after now. During regular hours it comes before nextOpen, since today's
  // close is still ahead; at 16:00 sharp it moves on to the next trading day.
  const char* nextClose;
};

constexpr auto O = TradingSession::overnight;
constexpr auto P = TradingSession::pre_market;
constexpr auto R = TradingSession::regular;
constexpr auto A = TradingSession::after_hours;
// Covers the ten minutes from 03:50 to 04:00 of a trading day as well as weekends, holidays and
// the evenings before them.
constexpr auto C = TradingSession::closed;

// Instants in UTC; New York is UTC-4 in daylight time, UTC-5 otherwise.
const ClockCase CLOCK_CASES[] = {
    // An ordinary day, boundary by boundary (Monday 2025-03-10, daylight time).
    {"03:49:59 still overnight", "2025-03-10T07:49:59Z", O, "2025-03-10", "2025-03-10T00:00:00Z",
     "2025-03-10T07:50:00Z", "2025-03-10T13:30:00Z", "2025-03-10T20:00:00Z"},
    {"03:50 starts the gap", "2025-03-10T07:50:00Z", C, "2025-03-10", "", "",
     "2025-03-10T13:30:00Z", "2025-03-10T20:00:00Z"},
    {"03:55 in the gap", "2025-03-10T07:55:00Z", C, "2025-03-10", "", "", "2025-03-10T13:30:00Z",
     "2025-03-10T20:00:00Z"},
    {"04:00 pre-market", "2025-03-10T08:00:00Z", P, "2025-03-10", "2025-03-10T08:00:00Z",
     "2025-03-10T13:30:00Z", "2025-03-10T13:30:00Z", "2025-03-10T20:00:00Z"},
    {"09:30 regular", "2025-03-10T13:30:00Z", R, "2025-03-10", "2025-03-10T13:30:00Z",
     "2025-03-10T20:00:00Z", "2025-03-11T13:30:00Z", "2025-03-10T20:00:00Z"},
    {"15:59:59.999 regular", "2025-03-10T19:59:59.999Z", R, "2025-03-10", "2025-03-10T13:30:00Z",
     "2025-03-10T20:00:00Z", "2025-03-11T13:30:00Z", "2025-03-10T20:00:00Z"},
    {"16:00 after-hours", "2025-03-10T20:00:00Z", A, "2025-03-10", "2025-03-10T20:00:00Z",
     "2025-03-11T00:00:00Z", "2025-03-11T13:30:00Z", "2025-03-11T20:00:00Z"},
    {"20:00 overnight for tomorrow", "2025-03-11T00:00:00Z", O, "2025-03-11",
     "2025-03-11T00:00:00Z", "2025-03-11T07:50:00Z", "2025-03-11T13:30:00Z",
     "2025-03-11T20:00:00Z"},
    // Weekends.
    {"Friday 21:00 closed", "2025-03-15T01:00:00Z", C, "2025-03-14", "", "",
     "2025-03-17T13:30:00Z", "2025-03-17T20:00:00Z"},
    {"Saturday noon closed", "2025-03-15T16:00:00Z", C, "2025-03-15", "", "",
     "2025-03-17T13:30:00Z", "2025-03-17T20:00:00Z"},
    {"Sunday 19:59 closed", "2025-03-16T23:59:00Z", C, "2025-03-16", "", "",
     "2025-03-17T13:30:00Z", "2025-03-17T20:00:00Z"},
    {"Sunday 21:00 overnight for Monday", "2025-03-17T01:00:00Z", O, "2025-03-17",
     "2025-03-17T00:00:00Z", "2025-03-17T07:50:00Z", "2025-03-17T13:30:00Z",
     "2025-03-17T20:00:00Z"},
    {"Monday 02:00 overnight opened Sunday", "2025-03-17T06:00:00Z", O, "2025-03-17",
     "2025-03-17T00:00:00Z", "2025-03-17T07:50:00Z", "2025-03-17T13:30:00Z",
     "2025-03-17T20:00:00Z"},
    // Daylight time starts on the second Sunday of March (2025-03-09).
    {"Friday before the change, standard time", "2025-03-07T14:30:00Z", R, "2025-03-07",
     "2025-03-07T14:30:00Z", "2025-03-07T21:00:00Z", "2025-03-10T13:30:00Z",
     "2025-03-07T21:00:00Z"},
    {"Sunday of the change, 20:00 daylight time", "2025-03-10T00:00:00Z", O, "2025-03-10",
     "2025-03-10T00:00:00Z", "2025-03-10T07:50:00Z", "2025-03-10T13:30:00Z",
     "2025-03-10T20:00:00Z"},
    {"2026: second Sunday is March 8", "2026-03-09T13:30:00Z", R, "2026-03-09",
     "2026-03-09T13:30:00Z", "2026-03-09T20:00:00Z", "2026-03-10T13:30:00Z",
     "2026-03-09T20:00:00Z"},
    // Daylight time ends on the first Sunday of November (2025-11-02).
    {"Friday before the change, daylight time", "2025-10-31T13:30:00Z", R, "2025-10-31",
     "2025-10-31T13:30:00Z", "2025-10-31T20:00:00Z", "2025-11-03T14:30:00Z",
     "2025-10-31T20:00:00Z"},
    {"Sunday of the change, 20:00 standard time", "2025-11-03T01:00:00Z", O, "2025-11-03",
     "2025-11-03T01:00:00Z", "2025-11-03T08:50:00Z", "2025-11-03T14:30:00Z",
     "2025-11-03T21:00:00Z"},
    // Early closes at 13:00.
    {"day after Thanksgiving 12:59", "2025-11-28T17:59:00Z", R, "2025-11-28",
     "2025-11-28T14:30:00Z", "2025-11-28T18:00:00Z", "2025-12-01T14:30:00Z",
     "2025-11-28T18:00:00Z"},
    {"day after Thanksgiving 14:00 after-hours", "2025-11-28T19:00:00Z", A, "2025-11-28",
     "2025-11-28T18:00:00Z", "2025-11-29T01:00:00Z", "2025-12-01T14:30:00Z",
     "2025-12-01T21:00:00Z"},
    {"Christmas Eve 2025", "2025-12-24T17:00:00Z", R, "2025-12-24", "2025-12-24T14:30:00Z",
     "2025-12-24T18:00:00Z", "2025-12-26T14:30:00Z", "2025-12-24T18:00:00Z"},
    {"July 3, 2025 (Thursday)", "2025-07-03T16:00:00Z", R, "2025-07-03", "2025-07-03T13:30:00Z",
     "2025-07-03T17:00:00Z", "2025-07-07T13:30:00Z", "2025-07-03T17:00:00Z"},
    {"July 3, 2023 (Monday) closed early too", "2023-07-03T17:30:00Z", A, "2023-07-03",
     "2023-07-03T17:00:00Z", "2023-07-04T00:00:00Z", "2023-07-05T13:30:00Z",
     "2023-07-05T20:00:00Z"},
    // Holidays.
    {"Thursday before Good Friday 20:30", "2025-04-18T00:30:00Z", C, "2025-04-17", "", "",
     "2025-04-21T13:30:00Z", "2025-04-21T20:00:00Z"},
    {"Good Friday 2024", "2024-03-29T15:00:00Z", C, "2024-03-29", "", "", "2024-04-01T13:30:00Z",
     "2024-04-01T20:00:00Z"},
    {"Juneteenth observed on Monday 2022-06-20", "2022-06-20T15:00:00Z", C, "2022-06-20", "", "",
     "2022-06-21T13:30:00Z", "2022-06-21T20:00:00Z"},
    {"December 31, 2021 trades (New Year's Day on a Saturday)", "2021-12-31T15:00:00Z", R,
     "2021-12-31", "2021-12-31T14:30:00Z", "2021-12-31T21:00:00Z", "2022-01-03T14:30:00Z",
     "2021-12-31T21:00:00Z"},
    {"overnight into December 31, 2021", "2021-12-31T01:30:00Z", O, "2021-12-31",
     "2021-12-31T01:00:00Z", "2021-12-31T08:50:00Z", "2021-12-31T14:30:00Z",
     "2021-12-31T21:00:00Z"},
    {"no overnight into the holiday Friday 2026-07-03", "2026-07-03T01:00:00Z", C, "2026-07-02",
     "", "", "2026-07-06T13:30:00Z", "2026-07-06T20:00:00Z"},
    // Past 2037 the zone rules still apply.
    {"2040-03-09 standard time", "2040-03-09T14:30:00Z", R, "2040-03-09", "2040-03-09T14:30:00Z",
     "2040-03-09T21:00:00Z", "2040-03-12T13:30:00Z", "2040-03-09T21:00:00Z"},
    {"2040-03-12 daylight time", "2040-03-12T13:30:00Z", R, "2040-03-12", "2040-03-12T13:30:00Z",
     "2040-03-12T20:00:00Z", "2040-03-13T13:30:00Z", "2040-03-12T20:00:00Z"},
    {"2040-11-05 standard time again", "2040-11-05T14:29:59Z", P, "2040-11-05",
     "2040-11-05T09:00:00Z", "2040-11-05T14:30:00Z", "2040-11-05T14:30:00Z",
     "2040-11-05T21:00:00Z"},
};

// Compares all nine fields of the clock with the row. For example 2025-11-28T19:00:00Z is 14:00 in
// New York, an hour past the 13:00 close, so the session is after-hours from 18:00Z to 01:00Z and
// the next open skips the weekend to December 1.
TEST(MarketClock, SessionsBoundariesAndNextSessionFollowTheExchangeCalendar) {
  for (const auto& c : CLOCK_CASES) {
    // A failed EXPECT does not end the loop, so the trace is what tells which row went wrong.
    SCOPED_TRACE(c.what);
    const MarketClock clock = us_market_clock(instant(c.now));
    EXPECT_EQ(clock.market, "US");
    EXPECT_EQ(clock.session, c.session);
    // Only the regular session counts as open; pre-market, after-hours and overnight have session
    // bounds but still report false.
    EXPECT_EQ(clock.isOpen, c.session == TradingSession::regular);
    EXPECT_EQ(clock.tradingDate, c.tradingDate);
    // The standalone function must agree with the clock on the same instant, closed dates
    // included: Saturday 2025-03-15 is its own trading date.
    EXPECT_EQ(format_date(us_trading_date(instant(c.now))), c.tradingDate);
    EXPECT_EQ(clock.serverTime, format_time(instant(c.now)));
    // Sessions touch except at one place: pre-market ends at 13:30Z where regular begins, and
    // regular ends at 20:00Z where after-hours begins, but overnight ends at 07:50Z and pre-market
    // starts at 08:00Z.
    EXPECT_EQ(clock.sessionOpen, c.sessionOpen);
    EXPECT_EQ(clock.sessionClose, c.sessionClose);
    EXPECT_EQ(clock.nextOpen, c.nextOpen);
    EXPECT_EQ(clock.nextClose, c.nextClose);
  }
}

// Every instant of a session lies from the start of the date it trades for to the start of the
// next date: from that start on is where a run's orders are looked for.
TEST(MarketClock, EverySessionLiesFromTheStartOfItsTradingDate) {
  for (const auto& c : CLOCK_CASES) {
    // A closed instant may lie outside the span of its own date, so the rule does not hold for it:
    // Friday 21:00 keeps the date 2025-03-14, whose span ended at 20:00.
    if (c.session == TradingSession::closed) continue;
    SCOPED_TRACE(c.what);
    const Instant now = instant(c.now);
    const Date date = us_trading_date(now);
    // The start belongs to the span and the next start does not. The 20:00 row,
    // 2025-03-11T00:00:00Z, is equal to the start of March 11, so a strict comparison here would
    // fail.
    EXPECT_LE(us_trading_date_start(date), now);
    // The next calendar day is reached through sys_days, which carries over month and year ends;
    // the rows for 2021-12-31 need the start of 2022-01-01.
    EXPECT_LT(now, us_trading_date_start(Date{std::chrono::sys_days(date) + std::chrono::days(1)}));
  }
  // 20:00 New York time the day before, in either zone offset.
  EXPECT_EQ(format_time(us_trading_date_start(calendar_date(2026, 1, 5))), "2026-01-05T01:00:00Z");
  // At UTC-4, 20:00 on July 5 is midnight UTC, while at UTC-5 the same hour in January is 01:00Z,
  // so no fixed offset satisfies both lines.
  EXPECT_EQ(format_time(us_trading_date_start(calendar_date(2026, 7, 6))), "2026-07-06T00:00:00Z");
}

// Compares the whole text, so key names, key order, the spelling of the sessions and the empty
// strings of a closed market are pinned along with the values. A reordered field fails here even
// when its value is right.
TEST(MarketClock, JsonHasNineKeysInOrder) {
  struct Row {
    const char* now;
    const char* json;
  };
  const Row rows[] = {
      {"2025-03-10T13:30:00.5Z",
       R"({"market":"US","isOpen":true,"session":"regular","tradingDate":"2025-03-10","serverTime":"2025-03-10T13:30:00.5Z","sessionOpen":"2025-03-10T13:30:00Z","sessionClose":"2025-03-10T20:00:00Z","nextOpen":"2025-03-11T13:30:00Z","nextClose":"2025-03-10T20:00:00Z"})"},
      {"2025-03-15T01:00:00Z",
       R"({"market":"US","isOpen":false,"session":"closed","tradingDate":"2025-03-14","serverTime":"2025-03-15T01:00:00Z","sessionOpen":"","sessionClose":"","nextOpen":"2025-03-17T13:30:00Z","nextClose":"2025-03-17T20:00:00Z"})"},
      {"2025-03-17T01:00:00Z",
       R"({"market":"US","isOpen":false,"session":"overnight","tradingDate":"2025-03-17","serverTime":"2025-03-17T01:00:00Z","sessionOpen":"2025-03-17T00:00:00Z","sessionClose":"2025-03-17T07:50:00Z","nextOpen":"2025-03-17T13:30:00Z","nextClose":"2025-03-17T20:00:00Z"})"},
      {"2025-11-28T19:00:00Z",
       R"({"market":"US","isOpen":false,"session":"after_hours","tradingDate":"2025-11-28","serverTime":"2025-11-28T19:00:00Z","sessionOpen":"2025-11-28T18:00:00Z","sessionClose":"2025-11-29T01:00:00Z","nextOpen":"2025-12-01T14:30:00Z","nextClose":"2025-12-01T21:00:00Z"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.now);
    EXPECT_EQ(test_support::record_text(us_market_clock(instant(row.now))), row.json);
  }
}

// The exchange's published full-day closures, 2021 to 2027, as month and day. The one-off closure
// of January 9, 2025 is not a calendar rule and is not part of the list.
struct HolidayYear {
  int year;
  // The order counts because market_holidays is compared as a vector. Juneteenth stands last,
  // after Christmas, and the pairs are observed dates, so Independence Day 2021 is July 5.
  std::vector<std::pair<unsigned, unsigned>> holidays;  // in the calendar's rule order
};

// Built on the first call and kept for the whole run, so the returned reference stays valid. 2021
// and 2022 have nine entries and the later years ten: 2021 has no Juneteenth, and 2022 no New
// Year's Day because January 1 was a Saturday.
const std::vector<HolidayYear>& published_holidays() {
  static const std::vector<HolidayYear> years{
      {2021, {{1, 1}, {1, 18}, {2, 15}, {4, 2}, {5, 31}, {7, 5}, {9, 6}, {11, 25}, {12, 24}}},
      {2022, {{1, 17}, {2, 21}, {4, 15}, {5, 30}, {7, 4}, {9, 5}, {11, 24}, {12, 26}, {6, 20}}},
      {2023, {{1, 2}, {1, 16}, {2, 20}, {4, 7}, {5, 29}, {7, 4}, {9, 4}, {11, 23}, {12, 25}, {6, 19}}},
      {2024, {{1, 1}, {1, 15}, {2, 19}, {3, 29}, {5, 27}, {7, 4}, {9, 2}, {11, 28}, {12, 25}, {6, 19}}},
      {2025, {{1, 1}, {1, 20}, {2, 17}, {4, 18}, {5, 26}, {7, 4}, {9, 1}, {11, 27}, {12, 25}, {6, 19}}},
      {2026, {{1, 1}, {1, 19}, {2, 16}, {4, 3}, {5, 25}, {7, 3}, {9, 7}, {11, 26}, {12, 25}, {6, 19}}},
      {2027, {{1, 1}, {1, 18}, {2, 15}, {3, 26}, {5, 31}, {7, 5}, {9, 6}, {11, 25}, {12, 24}, {6, 18}}},
  };
  return years;
}

// Every date of the year, January 1 to December 31.
std::vector<Date> days_of(int year) {
  std::vector<Date> out;
  // Stepping through sys_days includes the leap day, so 2024 gives 366 dates. The loop ends when
  // the step lands on January 1 of the next year.
  for (Date d = calendar_date(year, 1, 1); d.year() == std::chrono::year(year); d = Date{sys_days(d) + days(1)})
    out.push_back(d);
  return out;
}

// Checks both directions: the rules give the listed dates in order, and no other weekday is
// closed. January 9, 2025 must therefore come out as a trading day.
TEST(MarketHolidays, MatchThePublishedCalendarAndAreTheOnlyWeekdayClosures) {
  for (const auto& [year, month_days] : published_holidays()) {
    SCOPED_TRACE(year);
    std::vector<Date> holidays;
    for (const auto& [month_number, day_number] : month_days) holidays.push_back(calendar_date(year, month_number, day_number));
    EXPECT_EQ(market_holidays(year), holidays);
    std::set<Date> closed_weekdays;
    for (const Date d : days_of(year)) {
      const weekday w{sys_days(d)};
      // Weekends are closed anyway and the lists hold weekdays only, so counting them would break
      // the comparison.
      if (w != Saturday && w != Sunday && !is_us_trading_day(d)) closed_weekdays.insert(d);
    }
    // Compared as sets, because the walk finds dates in calendar order while the list has
    // Juneteenth at its end.
    EXPECT_EQ(closed_weekdays, std::set<Date>(holidays.begin(), holidays.end()));
  }
}

TEST(MarketHolidays, ObservedDatesAndWeekdayRules) {
  EXPECT_EQ(observed_holiday(2026, 7, 4), calendar_date(2026, 7, 3));    // Saturday -> Friday
  EXPECT_EQ(observed_holiday(2021, 7, 4), calendar_date(2021, 7, 5));    // Sunday -> Monday
  EXPECT_EQ(observed_holiday(2025, 12, 25), calendar_date(2025, 12, 25));
  // November 1, 2025 is a Saturday, so the Thursdays fall on the 6th, 13th, 20th and 27th.
  EXPECT_EQ(nth_weekday(2025, 11, Thursday, 4), calendar_date(2025, 11, 27));
  // The first of the month is itself a Monday and must count as the first one; a search starting
  // the day after would give the 8th.
  EXPECT_EQ(nth_weekday(2025, 9, Monday, 1), calendar_date(2025, 9, 1));
  EXPECT_EQ(nth_weekday(2026, 3, Sunday, 2), calendar_date(2026, 3, 8));
  // New Year's Day 2022 and 2028 fall on a Saturday: no closure in the year before.
  EXPECT_TRUE(is_us_trading_day(calendar_date(2021, 12, 31)));
  EXPECT_TRUE(is_us_trading_day(calendar_date(2027, 12, 31)));
  // January 1, 2028 is dropped and not moved to the Friday before, so the list starts with the
  // third Monday of January.
  EXPECT_EQ(market_holidays(2028).front(), calendar_date(2028, 1, 17));
  // June 19, 2021 was a Saturday, so with the rule in force the closure would have been observed
  // on this Friday.
  EXPECT_TRUE(is_us_trading_day(calendar_date(2021, 6, 18)));  // before Juneteenth was a market holiday
  EXPECT_EQ(next_us_trading_day(calendar_date(2025, 4, 17)), calendar_date(2025, 4, 21));
  EXPECT_EQ(next_us_trading_day(calendar_date(2021, 12, 30)), calendar_date(2021, 12, 31));
  // Christmas 2022 fell on a Sunday and was observed on Monday the 26th, so from Friday the 23rd
  // the next trading day is Tuesday. Skipping the weekend alone would stop on the closed Monday.
  EXPECT_EQ(next_us_trading_day(calendar_date(2022, 12, 23)), calendar_date(2022, 12, 27));
}

// An early close counts only on a day that trades, which is why the years differ. December 24 was
// the observed holiday in 2021, a Saturday in 2022 and a Sunday in 2023; July 3 was a weekend day
// in 2021 and 2022 and is the observed holiday in 2026.
TEST(MarketCloseHour, EarlyClosesMatchThePublishedCalendar) {
  const std::map<int, std::set<Date>> published{
      {2021, {calendar_date(2021, 11, 26)}},
      {2022, {calendar_date(2022, 11, 25)}},
      {2023, {calendar_date(2023, 7, 3), calendar_date(2023, 11, 24)}},
      {2024, {calendar_date(2024, 7, 3), calendar_date(2024, 11, 29), calendar_date(2024, 12, 24)}},
      {2025, {calendar_date(2025, 7, 3), calendar_date(2025, 11, 28), calendar_date(2025, 12, 24)}},
      {2026, {calendar_date(2026, 11, 27), calendar_date(2026, 12, 24)}},
  };
  for (const auto& [year, early] : published) {
    SCOPED_TRACE(year);
    std::set<Date> found;
    for (const Date d : days_of(year))
      if (is_us_trading_day(d) && market_close_hour(d) == 13) found.insert(d);
    EXPECT_EQ(found, early);
  }
  EXPECT_EQ(market_close_hour(calendar_date(2028, 7, 3)), 13);  // the next Monday July 3
  EXPECT_EQ(market_close_hour(calendar_date(2025, 7, 2)), 16);
}

TEST(FormatTime, WritesUtcWithAFractionOnlyWhenPresent) {
  const Instant epoch{};
  EXPECT_EQ(format_time(epoch), "1970-01-01T00:00:00Z");
  // A single nanosecond needs all nine digits; the lines after it show trailing zeros dropped, so
  // 123456780 ns ends in .12345678.
  EXPECT_EQ(format_time(epoch + nanoseconds(1)), "1970-01-01T00:00:00.000000001Z");
  EXPECT_EQ(format_time(epoch + milliseconds(500)), "1970-01-01T00:00:00.5Z");
  EXPECT_EQ(format_time(epoch + nanoseconds(123456780)), "1970-01-01T00:00:00.12345678Z");
  // Before the epoch the seconds must round down and not toward zero: half a second before
  // midnight is second 59 of the previous day plus .5.
  EXPECT_EQ(format_time(epoch - milliseconds(500)), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(format_time(instant("2025-03-10T09:30:00.5-04:00")), "2025-03-10T13:30:00.5Z");
  EXPECT_EQ(format_time(instant("2099-12-31T23:59:59Z")), "2099-12-31T23:59:59Z");
}

TEST(ParseRfc3339, AcceptsFullDateTimesOnly) {
  struct Row {
    const char* text;
    const char* utc;  // nullptr: refused
  };
  // Accepted texts come first and are compared after being printed again in UTC. An offset is
  // subtracted, so 23:30 at +10:00 is 13:30Z; a tenth fraction digit is dropped; the leap second
  // 23:59:60 becomes the next midnight.
  const Row rows[] = {
      {"2025-03-10T13:30:00Z", "2025-03-10T13:30:00Z"},
      {"2025-03-10t13:30:00z", "2025-03-10T13:30:00Z"},
      {"2025-03-10T09:30:00-04:00", "2025-03-10T13:30:00Z"},
      {"2025-03-10T23:30:00+10:00", "2025-03-10T13:30:00Z"},
      {"2025-03-10T13:30:00.250+00:00", "2025-03-10T13:30:00.25Z"},
      {"2025-03-10T13:30:00.1234567891Z", "2025-03-10T13:30:00.123456789Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"", nullptr},
      {"2025-03-10", nullptr},
      {"2025-03-10 13:30:00Z", nullptr},
      {"2025-03-10T13:30Z", nullptr},
      {"2025-03-10T13:30:00", nullptr},
      {" 2025-03-10T13:30:00Z", nullptr},
      {"2025-03-10T13:30:00Z ", nullptr},
      {"2025-03-10T13:30:00.Z", nullptr},
      {"2025-03-10T13:30:00+0400", nullptr},
      {"2025-03-10T13:30:00+24:00", nullptr},
      {"2025-03-10T13:30:00+04:60", nullptr},
      {"2025-02-29T00:00:00Z", nullptr},
      {"2025-13-01T00:00:00Z", nullptr},
      {"2025-03-10T24:00:00Z", nullptr},
      {"2025-03-10T13:60:00Z", nullptr},
      {"2025-3-10T13:30:00Z", nullptr},
      {"+2025-03-10T13:30:00Z", nullptr},
      {"9999-12-31T23:59:59Z", nullptr},  // beyond what an instant holds
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto parsed = parse_rfc3339(row.text);
    if (row.utc == nullptr) {
      EXPECT_FALSE(parsed.has_value());
    } else {
      // An ASSERT, because the next line dereferences the result; it ends the whole test at the
      // first text that is wrongly refused.
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(format_time(*parsed), row.utc);
    }
  }
}

TEST(NewYorkDate, FollowsTheZoneNotUtc) {
  EXPECT_TRUE(check_new_york_zone().has_value());
  EXPECT_EQ(new_york_date(instant("2026-03-21T00:30:00Z")), calendar_date(2026, 3, 20));
  // 04:00Z is exactly midnight at UTC-4, so the date changes at this instant.
  EXPECT_EQ(new_york_date(instant("2026-03-21T04:00:00Z")), calendar_date(2026, 3, 21));
  // In January midnight in New York is 05:00Z, so one second before it is still the 20th; the
  // summer offset would already give the 21st.
  EXPECT_EQ(new_york_date(instant("2026-01-21T04:59:59Z")), calendar_date(2026, 1, 20));
  EXPECT_EQ(format_date(calendar_date(2026, 3, 20)), "2026-03-20");
}

TEST(NewYorkZoneDeathTest, MissingZoneDataStopsInsteadOfFallingBackToUtc) {
  // A fresh child process, so the zone has not been loaded before TZDIR points nowhere.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child process only, so the changed TZDIR does not reach the other
  // tests. The child must die and its error output must match the text.
  EXPECT_DEATH(
      {
        setenv("TZDIR", "/nonexistent-zoneinfo", 1);
        (void)us_market_clock(Instant{});
      },
      "America/New_York time zone is missing");
}

}  // namespace
}  // namespace planning
