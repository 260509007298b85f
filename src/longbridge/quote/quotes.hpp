// Longbridge quotes for a list of symbols, priced by the U.S. session of the moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record_fields.hpp"
#include "longbridge/oauth/oauth_settings.hpp"
#include "longbridge/oauth/session.hpp"
#include "longbridge/quote/messages.hpp"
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

inline constexpr std::string_view OAUTH_FAILED = "Unable to initialize Longbridge in-memory OAuth: ";
inline constexpr std::string_view TIMED_OUT = "Longbridge real-time quote reconnect timed out after 10 seconds";
inline constexpr std::string_view REQUEST_FAILED = "Longbridge real-time quote request failed: ";
inline constexpr std::string_view NO_USABLE_QUOTE = "Longbridge returned no usable U.S. quote";
inline constexpr std::string_view UNKNOWN_ERROR = "unknown SDK error";
inline constexpr std::size_t MAX_ERROR_CHARACTERS = 240;

// The bounds of one read. Tests shorten them; the rules stay the same.
struct Limits {
  std::chrono::milliseconds deadline{10'000};  // the request, the pause and the retry together
  std::chrono::milliseconds pause{2'500};      // before the one retry
  std::chrono::milliseconds keep_alive{6'000};  // the connection's ping rhythm
};

struct QuoteSample {
  double price = 0;
  std::int64_t time = 0;  // Unix seconds
};

// A sample from a decimal price text and its time; none unless the price reads as a finite
// number above 0.
[[nodiscard]] std::optional<QuoteSample> quote_sample(std::string_view last_done, std::int64_t timestamp);

// The quote of one reply record, priced by the session: no fall-back from an extended-hours
// sample to the regular one.
[[nodiscard]] std::optional<LongbridgeQuote> map_security_quote(const quote::SecurityQuote& record,
                                                              planning::TradingSession trading);

// The issue text of a failed request: the access token replaced, white space collapsed, cut.
[[nodiscard]] std::string quote_failure_message(std::string_view error, std::string_view access_token);

// read_quotes_with_session within other bounds.
[[nodiscard]] QuoteRead read_quotes_with_limits(const OAuthSettings& settings, const StoredOAuthSession& session,
                                                const std::vector<std::string>& symbols,
                                                planning::TradingSession trading, const Limits& limits);

// The shape every quote read has, so snapshots can be given another reader in tests.
using Reader = std::function<QuoteRead(const OAuthSettings& settings, const StoredOAuthSession& session,
                                       const std::vector<std::string>& symbols, planning::TradingSession trading)>;

// Blocks the calling thread; never fails: a symbol without a price gets an issue.
[[nodiscard]] QuoteRead read_quotes_with_session(const OAuthSettings& settings, const StoredOAuthSession& session,
                                                 const std::vector<std::string>& symbols,
                                                 planning::TradingSession trading);

}  // namespace quotes
}  // namespace longbridge
