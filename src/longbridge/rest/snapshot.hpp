// The read-only Longbridge account snapshot: US-dollar values, US stock positions, today's
// unfinished orders, quotes for the asked and the held symbols, and the US market clock. Its
// builder also serves the strict execution snapshot.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fields.hpp"
#include "longbridge/oauth/oauth_settings.hpp"
#include "longbridge/oauth/session.hpp"
#include "longbridge/clock/clock.hpp"
#include "longbridge/quote/quotes.hpp"
#include "longbridge/rest/orders.hpp"
#include "planning/broker_records.hpp"
#include "planning/market_clock.hpp"

namespace longbridge {

inline constexpr std::string_view BALANCES_MISSING = "Longbridge response is missing account balances";
inline constexpr std::string_view USD_BALANCE_UNAVAILABLE = "Longbridge USD account balance is unavailable";
inline constexpr std::string_view USD_CASH_UNAVAILABLE = "Longbridge USD cash balance is unavailable";
inline constexpr std::string_view POSITION_MISSING_SYMBOL = "Longbridge position is missing symbol";
inline constexpr std::string_view POSITION_OUTSIDE_US = "Longbridge position is outside the supported U.S. market";
inline constexpr std::string_view POSITION_INVALID_AVAILABLE = "Longbridge position has invalid available_quantity";
// "Longbridge ·••" and the last four characters of the local account id.
inline constexpr std::string_view ACCOUNT_ALIAS_PREFIX = "Longbridge \u00b7\u2022\u2022";

struct LongbridgePosition {
  std::string symbol;
  double quantity = 0;
  double availableQuantity = 0;
  double averageCost = 0;
  static constexpr auto fields() {
    using S = LongbridgePosition;
    return std::tuple{records::field("symbol", &S::symbol), records::field("quantity", &S::quantity),
                      records::field("availableQuantity", &S::availableQuantity),
                      records::field("averageCost", &S::averageCost)};
  }
};

struct LongbridgeOpenOrder {
  std::string orderId;
  std::string symbol;
  std::string side;
  double quantity = 0;
  double limitPrice = 0;
  std::string status;  // the program's status word
  static constexpr auto fields() {
    using S = LongbridgeOpenOrder;
    return std::tuple{records::field("orderId", &S::orderId),   records::field("symbol", &S::symbol),
                      records::field("side", &S::side),         records::field("quantity", &S::quantity),
                      records::field("limitPrice", &S::limitPrice), records::field("status", &S::status)};
  }
};

struct LongbridgeSnapshot : planning::AccountSnapshotCore<LongbridgePosition, LongbridgeOpenOrder, LongbridgeQuote,
                                                          LongbridgeQuoteIssue, std::optional<std::string>> {
  LongbridgeSnapshot() {
    brokerType = "longbridge";
    accountEnvironment = "live";  // always; the key is left out only when it is absent
    accountType = "Longbridge OAuth";
    dayTradesRemaining = "Unknown";
  }

  static constexpr std::string_view record_name = "LongbridgeSnapshot";
};

// What the reads gather besides the two account replies.
struct SnapshotParts {
  std::vector<LongbridgeQuote> quotes;
  std::vector<LongbridgeQuoteIssue> quote_issues;
  std::vector<LongbridgeOrderState> today_orders;
  planning::MarketClock market_clock;
  std::string fetched_at;
  bool open_orders_unknown = false;
};

// "longbridge_" and the SHA-256 hex of the fixed prefix and the local account id.
[[nodiscard]] std::string longbridge_account_hash(std::string_view local_account_id);

// The held USD ".US" tickers of a positions reply, in reply order; nothing else, no error.
[[nodiscard]] std::vector<std::string> longbridge_position_symbols(const nlohmann::json& positions_reply);

// Pure: the replies are judged here and only here.
[[nodiscard]] std::expected<LongbridgeSnapshot, std::string> build_read_only_snapshot(
    const nlohmann::json& balances_reply, const nlohmann::json& positions_reply, std::string_view local_account_id,
    SnapshotParts parts);

// The two account reads, today's orders (unreadable: openOrdersUnknown), the clock and the quotes
// of the sorted union of `quote_symbols` (already normalized) and the held symbols.
[[nodiscard]] std::expected<LongbridgeSnapshot, std::string> read_with_session(
    const OAuthSettings& settings, const StoredOAuthSession& session, const std::vector<std::string>& quote_symbols,
    const quotes::Reader& read_quotes = quotes::read_quotes_with_session, const Clock& clock = system_now);

}  // namespace longbridge
