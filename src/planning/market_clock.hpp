// The US equity sessions and the market clock of one instant, in New York time.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fields.hpp"

namespace planning {

// Instants in the core are UTC system-clock time points (nanosecond resolution).
using Instant = std::chrono::system_clock::time_point;

enum class TradingSession { pre_market, regular, after_hours, overnight, closed };

// "PreMarket", "Regular", "AfterHours", "Overnight", "Closed": the name used in messages.
std::string_view display_name(TradingSession session);

struct MarketClock {
  std::string market;  // always "US"
  bool isOpen = false;
  TradingSession session = TradingSession::closed;
  std::string tradingDate;
  std::string serverTime;
  std::string sessionOpen;
  std::string sessionClose;
  std::string nextOpen;
  std::string nextClose;

  static constexpr std::string_view record_name = "MarketClock";
  static constexpr auto fields() {
    return std::tuple{records::field("market", &MarketClock::market),
                      records::field("isOpen", &MarketClock::isOpen),
                      records::field("session", &MarketClock::session),
                      records::field("tradingDate", &MarketClock::tradingDate),
                      records::field("serverTime", &MarketClock::serverTime),
                      records::field("sessionOpen", &MarketClock::sessionOpen),
                      records::field("sessionClose", &MarketClock::sessionClose),
                      records::field("nextOpen", &MarketClock::nextOpen),
                      records::field("nextClose", &MarketClock::nextClose)};
  }
};

// A New York calendar date.
using Date = std::chrono::year_month_day;

// The session, its bounds and the next regular session at instant `now`, from the exchange
// calendar alone. The New York zone comes from the system time-zone database; when it is missing
// the process stops at the first use (see check_new_york_zone) rather than guess in UTC.
MarketClock us_market_clock(Instant now);

// Monday to Friday and not an exchange holiday.
bool is_us_trading_day(Date date);
// The first trading day strictly after `date`.
Date next_us_trading_day(Date date);
// 13 on early-close days, 16 otherwise.
int market_close_hour(Date date);
// The exchange holidays observed in `year`, in calendar-rule order (Juneteenth last).
std::vector<Date> market_holidays(int year);
// The weekday a fixed-date holiday is observed on: Saturday moves to Friday, Sunday to Monday.
Date observed_holiday(int year, unsigned month, unsigned day);
// The n-th `weekday` of the month (n from 1).
Date nth_weekday(int year, unsigned month, std::chrono::weekday weekday, unsigned n);

// The New York calendar date of an instant.
Date new_york_date(Instant instant);
// The date an instant trades for: its New York date, or from 20:00 on the next date when that is
// a trading day (the overnight session).
Date us_trading_date(Instant instant);
// 20:00 New York time on the day before `date`: no session that trades for `date` begins earlier.
Instant us_trading_date_start(Date date);
// YYYY-MM-DD.
std::string format_date(Date date);

// Loads the America/New_York zone once; an error names the missing zone. Start-up can call it to
// fail early instead of at the first clock reading.
[[nodiscard]] std::expected<void, std::string> check_new_york_zone();

// RFC 3339 in UTC: YYYY-MM-DDTHH:MM:SS[.fraction]Z, the fraction only when non-zero and without
// trailing zeros.
std::string format_time(Instant instant);

// Reads an RFC 3339 date-time: full date, "T", time with seconds, optional fraction (digits past
// nanoseconds are dropped), and "Z" or a numeric offset. Nothing else is accepted: no blanks, no
// missing seconds, no out-of-range field.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace planning

// Written as its JSON text; read from the text or from an object with that text as its only key
// and null as its value.
template <>
struct records::Codec<planning::TradingSession> {
  static std::expected<planning::TradingSession, std::string> read(const nlohmann::json& v);
  static nlohmann::ordered_json write(planning::TradingSession session);
};
