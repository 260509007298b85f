/*
 * Turns symbols into priced quotes in two steps: a symbol is first resolved to a single USD stock
 * contract, then priced from a one-time market data request on the session's route. Incoming ticks
 * are sorted into bid, ask, last and close, and one price is chosen once collection has stopped.
 * Realtime data is tried first and delayed data second, and the data type seen during collection
 * decides the quote's label and its time. A symbol that fails becomes an issue and the others go
 * on.
 */
#include "ibkr/quotes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "ibkr/list_reading.hpp"
#include "ibkr/timing_profile.hpp"
#include "base/text.hpp"

namespace ibkr {

namespace {

using planning::Instant;
using planning::TradingSession;

constexpr std::string_view USD = "USD";
constexpr std::string_view STOCK = "STK";

// Drops NaN, infinities, zero and negatives, including the -1 that TWS sends when it has no price.
bool usable_price(double price) { return std::isfinite(price) && price > 0; }

// Which collected value a tick type sets, and whether it marks the data as delayed.
enum class Slot { bid, ask, last, close };
struct TickRule {
  std::string_view name;
  Slot slot;
  bool delayed;
};
// The names must equal the text from tws::tick_type_name; a tick not listed here is ignored. Some
// rules share a slot, such as "Last" and "Last RTH Trade", and the tick that arrives later wins.
constexpr std::array<TickRule, 9> TICK_RULES = {{
    {"Bid", Slot::bid, false},
    {"Ask", Slot::ask, false},
    {"Last", Slot::last, false},
    {"Close", Slot::close, false},
    {"Last RTH Trade", Slot::last, false},
    {"Delayed Bid", Slot::bid, true},
    {"Delayed Ask", Slot::ask, true},
    {"Delayed Last", Slot::last, true},
    {"Delayed Close", Slot::close, true},
}};

bool same_symbol(std::string_view a, std::string_view b) {
  return text::ascii_upper(a) == text::ascii_upper(b);
}

}  // namespace

std::string_view market_data_type_name(int market_data_type) {
  switch (market_data_type) {
    case 1: return "realtime";
    case 2: return "frozen";
    case 3: return "delayed";
    case 4: return "delayed_frozen";
    default: return "unknown";
  }
}

// Delayed data is dated 20 minutes back, so a snapshot at 15:00 gives 14:40; the other types keep
// the snapshot time.
Instant quote_time(Instant snapshot_time, int market_data_type) {
  if (market_data_type == 3 || market_data_type == 4) return snapshot_time - std::chrono::minutes(20);
  return snapshot_time;
}

void record_price(std::string_view tick_type_name, double price, CollectedPrices& prices) {
  if (!usable_price(price)) return;
  const auto rule = std::find_if(TICK_RULES.begin(), TICK_RULES.end(),
                                 [&](const TickRule& r) { return r.name == tick_type_name; });
  if (rule == TICK_RULES.end()) return;
  switch (rule->slot) {
    case Slot::bid: prices.bid = price; break;
    case Slot::ask: prices.ask = price; break;
    case Slot::last: prices.last = price; break;
    case Slot::close: prices.close = price; break;
  }
  // One usable delayed tick labels the whole quote delayed, even if realtime was requested. A type
  // message that arrives later still replaces the label.
  if (rule->delayed) prices.market_data_type = MARKET_DATA_TYPE_DELAYED;
}

// The midpoint needs a bid and an ask that do not cross: 10.00 / 10.10 gives 10.05. With 10.10 /
// 10.00 the last trade is used, or the bid if there is none. The close counts only when nothing
// else arrived.
std::optional<double> choose_price(const CollectedPrices& p) {
  if (p.bid && p.ask && *p.ask >= *p.bid) return (*p.bid + *p.ask) * 0.5;
  if (p.bid) return p.last ? *p.last : *p.bid;
  if (p.last) return p.last;
  if (p.ask) return p.ask;
  return p.close;
}

std::expected<planning::SessionContract, std::string> resolve_session_stock_contract(tws::Client& client,
                                                                                     const std::string& symbol,
                                                                                     std::string_view route) {
  const auto unresolved = [&](const std::string& why) {
    return std::unexpected("Unable to resolve " + symbol + " IBKR contract: " + why);
  };
  // Resolution goes through SMART whatever the session's route is; the route is put into the
  // returned contract at the end.
  auto stream = client.request_contract_details(tws::stock_contract(symbol, std::string(ROUTE_SMART), std::string(USD)));
  if (!stream) return unresolved(stream.error().text);

  std::vector<tws::Contract> matches;
  const auto read = detail::read_to_end(client, *stream, tws::Clock::now() + timing().request_timeout,
                                        [&](const tws::Message& message) {
    const auto* details = std::get_if<tws::ContractDetails>(&message);
    if (details == nullptr) return;
    const tws::Contract& c = details->contract;
    // A contract id beyond the 32-bit range cannot be carried into a quote or an order.
    if (same_symbol(c.symbol, symbol) && c.sec_type == STOCK && c.currency == USD && c.con_id > 0 &&
        c.con_id <= std::numeric_limits<std::int32_t>::max() && !c.primary_exchange.empty())
      matches.push_back(c);
  });
  if (!read) return unresolved(read.error());
  // A list cut off by the deadline could still lack a second match, so it cannot prove the symbol
  // unambiguous and counts as a failure.
  if (*read == detail::ListEnd::deadline) {
    client.release(*stream);
    return unresolved(std::string(tws::TIMEOUT_TEXT));
  }
  // std::unique removes only neighbours, so equal ids are first sorted together. A contract listed
  // twice then counts once, while two different ids still make the symbol ambiguous.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const tws::Contract& a, const tws::Contract& b) { return a.con_id < b.con_id; });
  matches.erase(std::unique(matches.begin(), matches.end(),
                            [](const tws::Contract& a, const tws::Contract& b) { return a.con_id == b.con_id; }),
                matches.end());
  if (matches.size() != 1) return std::unexpected(symbol + " does not have one unambiguous USD stock contract");
  // The id was limited to the 32-bit range when it was collected, so the cast keeps its value.
  return planning::SessionContract{symbol, std::string(route), matches.front().primary_exchange,
                                   static_cast<std::int32_t>(matches.front().con_id), std::string(USD)};
}

std::expected<planning::Quote, std::string> read_quote(tws::Client& client, const planning::SessionContract& contract,
                                                       Instant snapshot_time, TradingSession session,
                                                       int requested_type) {
  auto stream = client.request_market_data_snapshot(tws::stock_contract(
      contract.symbol, contract.exchange, contract.currency, contract.contractId, contract.primaryExchange));
  if (!stream) return std::unexpected("Unable to subscribe to market data: " + stream.error().text);

  CollectedPrices prices;
  // The requested type holds until the gateway names another or a delayed tick arrives.
  prices.market_data_type = requested_type;
  // One deadline covers the whole collection; a steady flow of ticks does not extend it.
  const auto deadline = tws::Clock::now() + timing().market_data_window;
  // Collection ends at the snapshot end, the stream's end or failure, or the window's end;
  // whatever arrived before counts.
  for (bool done = false; !done;) {
    tws::Event event = client.next(*stream, deadline);
    switch (event.kind) {
      case tws::Event::Kind::message:
        if (const auto* tick = std::get_if<tws::TickPrice>(&event.message)) {
          if (tick->price) record_price(tws::tick_type_name(tick->tick_type), *tick->price, prices);
        } else if (const auto* type = std::get_if<tws::MarketDataType>(&event.message)) {
          // A type outside 0 to 4 is stored as 0, which is later named "unknown".
          prices.market_data_type =
              type->market_data_type >= 0 && type->market_data_type <= 4 ? type->market_data_type : 0;
        }
        break;
      case tws::Event::Kind::timeout:
        // The subscription is still open at the gateway: end it.
        (void)client.cancel_market_data(*stream);
        done = true;
        break;
      case tws::Event::Kind::end:
      case tws::Event::Kind::failed:
        done = true;
        break;
    }
  }
  client.release(*stream);

  const auto price = choose_price(prices);
  if (!price) return std::unexpected(std::string(NO_USABLE_MARKET_DATA));
  planning::Quote quote;
  quote.symbol = contract.symbol;
  quote.price = *price;
  quote.bid = prices.bid;
  quote.ask = prices.ask;
  quote.last = prices.last;
  quote.marketDataType = std::string(market_data_type_name(prices.market_data_type));
  quote.route = contract.exchange;
  quote.primaryExchange = contract.primaryExchange;
  quote.contractId = contract.contractId;
  quote.session = session;
  quote.asOf = planning::format_time(quote_time(snapshot_time, prices.market_data_type));
  return quote;
}

QuoteReading read_quotes(tws::Client& client, const std::vector<std::string>& symbols, Instant snapshot_time,
                         TradingSession session) {
  QuoteReading reading;
  if (session == TradingSession::closed) return reading;
  const std::string_view route = session_route(session);

  // Each symbol starts again from realtime, whatever type the previous one ended with.
  const auto attempt = [&](const planning::SessionContract& contract, int type,
                           std::string_view switch_failure) -> std::expected<planning::Quote, std::string> {
    // The type applies to market data requests made after it, so it is set before each read; after
    // a delayed attempt the connection would otherwise stay on delayed for the next symbol.
    if (auto switched = client.set_market_data_type(type); !switched)
      return std::unexpected(std::string(switch_failure) + switched.error().text);
    return read_quote(client, contract, snapshot_time, session, type);
  };

  for (const auto& symbol : symbols) {
    auto contract = resolve_session_stock_contract(client, symbol, route);
    if (!contract) {
      reading.issues.push_back({symbol, contract.error()});
      continue;
    }
    auto quote = attempt(*contract, MARKET_DATA_TYPE_REALTIME, "Unable to request realtime market data: ");
    if (!quote) {
      const std::string realtime_error = quote.error();
      // Any realtime failure leads here, be it the type switch, the subscription or a lack of
      // usable prices.
      quote = attempt(*contract, MARKET_DATA_TYPE_DELAYED, "Unable to request delayed market data: ");
      if (!quote) {
        reading.issues.push_back(
            {symbol, "Realtime quote failed: " + realtime_error + "; delayed quote failed: " + quote.error()});
        continue;
      }
    }
    reading.quotes.push_back(std::move(*quote));
    // Stored only beside its quote, so a symbol has both or neither.
    reading.contracts.emplace(symbol, std::move(*contract));
  }
  return reading;
}

}  // namespace ibkr
