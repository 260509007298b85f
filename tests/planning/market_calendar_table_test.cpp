// The market clock against the shared calendar table (tests/fixtures/market_calendar.json, made
// by make_market_calendar.py from the exchange rules written out a second time). The page's
// calendar is checked against the same table, so the two cannot drift apart.
#include "planning/market_clock.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/instants.hpp"
#include "support/json_value.hpp"

namespace planning {
namespace {

using namespace std::chrono_literals;
using std::chrono::year;
using std::chrono::month;
using std::chrono::day;
using std::chrono::minutes;

using test_support::instant;

test_support::JsonValue read_table() {
  std::ifstream file(VRL_MARKET_CALENDAR);
  std::stringstream text;
  text << file.rdbuf();
  return test_support::JsonValue::parse(text.str());
}

Date parse_date(const std::string& text) {
  return Date{year(std::stoi(text.substr(0, 4))), month(static_cast<unsigned>(std::stoi(text.substr(5, 2)))),
              day(static_cast<unsigned>(std::stoi(text.substr(8, 2))))};
}

TEST(MarketCalendarTable, EveryDateFrom2020To2045AgreesWithTheTable) {
  const auto rows = read_table().items("/rows");
  ASSERT_FALSE(rows.empty());
  ASSERT_EQ(rows.front().at("/0"), "2020-01-01");
  ASSERT_EQ(rows.back().at("/0"), "2045-12-31");
  int failures = 0;
  for (const auto& row : rows) {
    // A row of another shape throws here (bad_optional_access), which fails the test.
    const std::string text = row.string("/0").value();
    const bool trading = row.boolean("/1").value();
    const int close_hour = static_cast<int>(row.number("/2").value());
    const Date date = parse_date(text);
    SCOPED_TRACE(text);
    EXPECT_EQ(format_date(date), text);
    EXPECT_EQ(is_us_trading_day(date), trading);
    EXPECT_EQ(market_close_hour(date), close_hour);
    if (trading) {
      // A minute before the close is still the regular session of that date, and the close
      // instant is the table's (daylight time followed date by date).
      const std::string close_at = row.string("/3").value();
      const MarketClock before = us_market_clock(instant(close_at) - minutes(1));
      EXPECT_EQ(before.session, TradingSession::regular);
      EXPECT_EQ(before.tradingDate, text);
      EXPECT_EQ(before.sessionClose, close_at);
      const MarketClock after = us_market_clock(instant(close_at));
      EXPECT_EQ(after.session, TradingSession::after_hours);
      EXPECT_EQ(after.sessionOpen, close_at);
    } else {
      EXPECT_EQ(row.kind("/3"), "null");
      // Noon or 13:00 in New York: nothing trades on a closed date.
      const MarketClock noon = us_market_clock(instant(text + "T17:00:00Z"));
      EXPECT_EQ(noon.session, TradingSession::closed);
      EXPECT_EQ(noon.tradingDate, text);
    }
    if (::testing::Test::HasFailure() && ++failures > 20) FAIL() << "too many mismatches";
  }
}

}  // namespace
}  // namespace planning
