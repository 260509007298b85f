/*
 * Turns a list of bare tickers into session-priced quotes with one blocking call. The tickers get
 * the broker suffix, a private io_context runs the request with its one retry until a shared
 * deadline, and the reply records are then mapped, sorted and matched against the caller's list. A
 * failure of the whole read becomes the same issue for every symbol, while a record that can't be
 * priced costs only its own symbol.
 */
#include "longbridge/quote/quotes.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cmath>
#include <exception>
#include <memory>

#include "base/text.hpp"
#include "longbridge/clock/clock.hpp"
#include "longbridge/quote/client.hpp"

namespace longbridge::quotes {
namespace {

namespace asio = boost::asio;

constexpr std::string_view BROKER_SUFFIX = ".US";

// An absent sample and one whose price text is unusable both come out as none, so the caller has a
// single case to handle.
std::optional<QuoteSample> extended_sample(const std::optional<quote::PrePostQuote>& q) {
  if (!q) return std::nullopt;
  return quote_sample(q->last_done, q->timestamp);
}

// For failures that hit the whole read: no quotes, and one issue per entry in the caller's order,
// repeated entries included.
QuoteRead every_symbol(const std::vector<std::string>& symbols, const std::string& message) {
  QuoteRead read;
  read.issues.reserve(symbols.size());
  for (const auto& symbol : symbols) read.issues.push_back({symbol, message});
  return read;
}

asio::awaitable<quote::Reply> quote_request(quote::QuoteContext& context, const std::vector<std::string>& symbols) {
  return context.quotes(symbols);
}

}  // namespace

// The whole text must be a number: "500.25" passes, "500.25x" stops before the end and is refused,
// and so is a leading space. from_chars also accepts "inf" and "nan", hence the isfinite test.
std::optional<QuoteSample> quote_sample(std::string_view last_done, std::int64_t timestamp) {
  double price = 0;
  const char* end = last_done.data() + last_done.size();
  const auto [stop, ec] = std::from_chars(last_done.data(), end, price);
  if (ec != std::errc() || stop != end || !std::isfinite(price) || price <= 0) return std::nullopt;
  return QuoteSample{price, timestamp};
}

std::optional<LongbridgeQuote> map_security_quote(const quote::SecurityQuote& record,
                                                  planning::TradingSession trading) {
  // "SPY.US" becomes "SPY" and "BRK.B.US" becomes "BRK.B"; a record from another market is
  // dropped.
  const std::string_view symbol = record.symbol;
  if (symbol.size() < BROKER_SUFFIX.size() || !symbol.ends_with(BROKER_SUFFIX)) return std::nullopt;
  // Required in every session: a record with a good pre-market sample but no usable regular price
  // is still dropped.
  const auto regular = quote_sample(record.last_done, record.timestamp);
  if (!regular) return std::nullopt;
  std::optional<QuoteSample> chosen;
  switch (trading) {
    case planning::TradingSession::pre_market: chosen = extended_sample(record.pre_market); break;
    case planning::TradingSession::regular: chosen = regular; break;
    case planning::TradingSession::after_hours: chosen = extended_sample(record.post_market); break;
    case planning::TradingSession::overnight: chosen = extended_sample(record.overnight); break;
    case planning::TradingSession::closed: chosen = regular; break;
  }
  if (!chosen) return std::nullopt;
  // The time comes from the chosen sample, so price and asOf belong together. A time that can't be
  // written drops the record.
  auto as_of = unix_seconds_rfc3339(chosen->time);
  if (!as_of) return std::nullopt;
  return LongbridgeQuote{std::string(symbol.substr(0, symbol.size() - BROKER_SUFFIX.size())), chosen->price,
                         chosen->price, "realtime", std::move(*as_of)};
}

std::string quote_failure_message(std::string_view error, std::string_view access_token) {
  // The token goes before the cut, so no part of it can survive at the end.
  const std::string collapsed = text::collapse_white_space(quote::redacted(std::string(error), access_token));
  // The limit covers the error text alone; the REQUEST_FAILED prefix is added after the cut.
  std::string text(text::first_code_points(collapsed, MAX_ERROR_CHARACTERS));
  if (text.empty()) text = UNKNOWN_ERROR;
  return std::string(REQUEST_FAILED) + text;
}

QuoteRead read_quotes_with_limits(const OAuthSettings& settings, const StoredOAuthSession& session,
                                  const std::vector<std::string>& symbols, planning::TradingSession trading,
                                  const Limits& limits) {
  // Nothing asked for means no OAuth set-up and no connection.
  if (symbols.empty()) return {};
  auto broker_symbols = std::make_shared<std::vector<std::string>>();
  broker_symbols->reserve(symbols.size());
  for (const auto& symbol : symbols) broker_symbols->push_back(symbol + std::string(BROKER_SUFFIX));

  const auto storage = SessionOAuthStorage::of(settings, session);
  auto oauth = quote::build_oauth_context(settings.client_id, storage, now_epoch_seconds());
  // Passed on as the client words it, except that no token may show in it.
  if (!oauth)
    return every_symbol(symbols, std::string(OAUTH_FAILED) + quote::redacted(oauth.error(), session.access_token));

  quote::ClientConfig config{std::move(*oauth), settings.api_base_url, settings.quote_url, true, {}, limits.keep_alive};
  // An absolute time, taken after the OAuth context is built, so a retry gets what is left of it
  // rather than a new allowance.
  config.deadline = std::chrono::steady_clock::now() + limits.deadline;

  // Stays empty if the request hasn't finished when the loop stops. These two and config are
  // declared outside the scope because the completion handler refers to them, so they must outlive
  // io.
  std::optional<quote::Reply> outcome;
  bool late = false;
  {
    asio::io_context io;
    asio::co_spawn(io,
                   quote::request_with_one_fresh_context_retry(io, config, broker_symbols, limits.pause, &quote_request),
                   [&](std::exception_ptr failure, quote::Reply reply) {
                     // run_until looks at the clock between handlers, so a handler begun in time
                     // may finish after the deadline. Its result is then reported as a time-out,
                     // even if it holds quotes.
                     late = std::chrono::steady_clock::now() > config.deadline;
                     if (failure)
                       outcome = std::unexpected(
                           quote::Error{quote::ErrorKind::failed, "the quote client failed unexpectedly"});
                     else outcome = std::move(reply);
                   });
    // Returns as soon as the request completes and no work is left, otherwise at the deadline.
    io.run_until(config.deadline);
    // Leaving the scope drops whatever is still in flight, its connection with it.
  }
  // A service that went silent is a time-out like one that never answered within the deadline.
  if (!outcome || late || (!*outcome && outcome->error().kind == quote::ErrorKind::silent))
    return every_symbol(symbols, std::string(TIMED_OUT));
  if (!*outcome) return every_symbol(symbols, quote_failure_message(outcome->error().text, session.access_token));

  QuoteRead read;
  // The outer `*` opens the optional, the inner one the expected; both were checked above.
  for (const auto& record : **outcome)
    if (auto mapped = map_security_quote(record, trading)) read.quotes.push_back(std::move(*mapped));
  // The binary search below needs this order, and it must compare strings the same way. Records
  // that share a symbol keep their reply order.
  std::stable_sort(read.quotes.begin(), read.quotes.end(),
                   [](const LongbridgeQuote& a, const LongbridgeQuote& b) { return a.symbol < b.symbol; });
  for (const auto& symbol : symbols) {
    // The search is by the caller's exact spelling: "spy" doesn't match a quote for "SPY" and gets
    // an issue.
    const auto found = std::lower_bound(read.quotes.begin(), read.quotes.end(), symbol,
                                        [](const LongbridgeQuote& q, const std::string& s) { return q.symbol < s; });
    if (found == read.quotes.end() || found->symbol != symbol) read.issues.push_back({symbol, std::string(NO_USABLE_QUOTE)});
  }
  return read;
}

QuoteRead read_quotes_with_session(const OAuthSettings& settings, const StoredOAuthSession& session,
                                   const std::vector<std::string>& symbols, planning::TradingSession trading) {
  return read_quotes_with_limits(settings, session, symbols, trading, Limits{});
}

}  // namespace longbridge::quotes
