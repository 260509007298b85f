// Quotes of US stocks over an open TWS API connection: one unambiguous USD stock contract per
// symbol, then one market data snapshot, realtime first and delayed second. A symbol that cannot
// be priced becomes a quote issue; reading quotes never fails as a whole.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tws/session.hpp"
#include "planning/broker_records.hpp"
#include "planning/child_outcome.hpp"
#include "planning/market_clock.hpp"

namespace ibkr {

using planning::ROUTE_OVERNIGHT;
using planning::ROUTE_SMART;
using planning::session_route;

// TWS API market data types.
inline constexpr int MARKET_DATA_TYPE_REALTIME = 1;
inline constexpr int MARKET_DATA_TYPE_DELAYED = 3;

// The page and the execution read this text; it names the production window whatever a test
// profile shrinks the wait to.
inline constexpr std::string_view NO_USABLE_MARKET_DATA = "No usable market data was received within 8 seconds";

struct QuoteReading {
  std::vector<planning::Quote> quotes;                           // priced symbols, in input order
  std::map<std::string, planning::SessionContract> contracts;    // by priced symbol
  std::vector<planning::QuoteIssue> issues;                      // in input order
};

// Prices the symbols (already normalised by the caller) one after another. In the closed session
// nothing is requested and everything is empty. The connection is left in the market data type
// switched last.
[[nodiscard]] QuoteReading read_quotes(tws::Client& client, const std::vector<std::string>& symbols,
                                       planning::Instant snapshot_time, planning::TradingSession session);

// The one USD stock contract the symbol resolves to, pinned to the route; the error is the
// symbol's quote issue text.
[[nodiscard]] std::expected<planning::SessionContract, std::string> resolve_session_stock_contract(
    tws::Client& client, const std::string& symbol, std::string_view route);

// One market data snapshot of the contract at the requested type (1 or 3).
[[nodiscard]] std::expected<planning::Quote, std::string> read_quote(tws::Client& client,
                                                                     const planning::SessionContract& contract,
                                                                     planning::Instant snapshot_time,
                                                                     planning::TradingSession session,
                                                                     int requested_type);

// What one market data snapshot delivered.
struct CollectedPrices {
  std::optional<double> bid, ask, last, close;
  int market_data_type = 0;
};

// Files one price tick by its TWS API tick type name; a price not above 0 or not finite, or an
// unknown tick type, changes nothing.
void record_price(std::string_view tick_type_name, double price, CollectedPrices& prices);

// The quote's price: the mid of an uncrossed bid and ask, else last, bid, ask or close in the
// order the rule gives; none when nothing usable arrived.
[[nodiscard]] std::optional<double> choose_price(const CollectedPrices& prices);

// "unknown", "realtime", "frozen", "delayed", "delayed_frozen" for types 0 to 4.
[[nodiscard]] std::string_view market_data_type_name(int market_data_type);

// The quote's time: delayed data is dated 20 minutes before the snapshot time.
[[nodiscard]] planning::Instant quote_time(planning::Instant snapshot_time, int market_data_type);

}  // namespace ibkr
