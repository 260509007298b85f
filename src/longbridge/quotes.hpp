// Longbridge quotes for a list of symbols, priced by the U.S. session of the moment.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/records.hpp"
#include "longbridge/oauth_settings.hpp"
#include "longbridge/session.hpp"
#include "planning/market_clock.hpp"

namespace longbridge {

struct LongbridgeQuote {
  std::string symbol;
  double price = 0;
  double last = 0;
  std::string marketDataType;  // always "realtime"
  std::string asOf;            // RFC 3339 UTC, whole seconds
  static constexpr auto fields() {
    return std::tuple{records::field("symbol", &LongbridgeQuote::symbol),
                      records::field("price", &LongbridgeQuote::price),
                      records::field("last", &LongbridgeQuote::last),
                      records::field("marketDataType", &LongbridgeQuote::marketDataType),
                      records::field("asOf", &LongbridgeQuote::asOf)};
  }
};

struct LongbridgeQuoteIssue {
  std::string symbol;  // the caller's symbol, unchanged
  std::string message;
  static constexpr auto fields() {
    return std::tuple{records::field("symbol", &LongbridgeQuoteIssue::symbol),
                      records::field("message", &LongbridgeQuoteIssue::message)};
  }
};

// Quotes sorted by symbol; one issue per caller symbol left without a price, in the caller's order.
struct QuoteRead {
  std::vector<LongbridgeQuote> quotes;
  std::vector<LongbridgeQuoteIssue> issues;
};

namespace quotes {

// The shape every quote read has, so snapshots can be given another reader in tests.
using Reader = std::function<QuoteRead(const OAuthSettings& settings, const StoredOAuthSession& session,
                                       const std::vector<std::string>& symbols, planning::TradingSession trading)>;

// Blocks the calling thread; never fails: a symbol without a price gets an issue.
[[nodiscard]] QuoteRead read_quotes_with_session(const OAuthSettings& settings, const StoredOAuthSession& session,
                                                 const std::vector<std::string>& symbols,
                                                 planning::TradingSession trading);

}  // namespace quotes
}  // namespace longbridge
