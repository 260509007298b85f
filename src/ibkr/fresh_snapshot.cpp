/*
 * Gathers what an execution decides on into one snapshot, then judges it against the request. The
 * account, position and order reads each run as a retried stage, and a reconnect inside one
 * replaces the shared client, so later reads go on over the new connection. A missing quote does
 * not fail the snapshot; that is left to the validation, so a caller has to run both steps before
 * it trades. The validation sends nothing and reports the first failed check.
 */
#include "ibkr/fresh_snapshot.hpp"

#include <chrono>
#include <thread>
#include <unordered_set>

#include "base/wall_clock.hpp"
#include "ibkr/connection.hpp"
#include "ibkr/quotes.hpp"
#include "ibkr/snapshot.hpp"
#include "ibkr/timing_profile.hpp"
#include "planning/sizing.hpp"
#include "base/text.hpp"

namespace ibkr {

namespace detail {

std::expected<void, std::string> reconnect_for_stage(std::string_view stage, tws::Client& client,
                                                     const planning::IbkrExecutionRequest& request,
                                                     const std::string& account, const std::string& read_errors) {
  // The gateway accepts one connection per client id, so the old one is closed and given time to
  // go before the same id is used again.
  client.disconnect();
  std::this_thread::sleep_for(timing().reconnect_pause);
  auto reconnected = reconnect_execution_client(request, account);
  if (!reconnected)
    return std::unexpected("IBKR execution snapshot " + std::string(stage) +
                           " failed and same-client reconnect failed: " + reconnected.error() +
                           "; read errors: " + read_errors);
  client = std::move(*reconnected);
  return {};
}

std::string stage_exhausted(std::string_view stage, const std::string& read_errors) {
  return "IBKR execution snapshot " + std::string(stage) + " failed after 3 attempts: " + read_errors;
}

}  // namespace detail

namespace {

// The account values an execution may size against: a net liquidation or cash that is not a
// finite number (or is the protocol's unset value) is missing, never a switched-off check.
std::expected<StoredAccountValues, std::string> read_execution_account_values(tws::Client& client,
                                                                              const std::string& account) {
  // This runs as the stage's reader, so an incomplete set of values is a failed attempt that can
  // be read again over a new connection, not an immediate refusal.
  auto values = read_account_summary(client, account);
  if (!values) return values;
  std::string missing;
  for (std::string_view key : {"NetLiquidation", "TotalCashValue"})
    if (!money_number(*values, key)) missing += (missing.empty() ? "" : ", ") + std::string(key);
  if (!missing.empty()) return std::unexpected("IBKR account values are incomplete; missing " + missing);
  return values;
}

}  // namespace

std::string base_currency_not_usd(std::string_view currency) {
  return "IBKR account base currency " + std::string(currency) +
         " is not USD; automatic execution sizes every amount in US dollars";
}

std::expected<planning::FreshExecutionSnapshot, std::string> fresh_execution_snapshot(
    tws::Client& client, const planning::IbkrExecutionRequest& request, const std::string& account,
    const std::vector<std::string>& symbols, planning::TradingSession session) {
  auto values = read_execution_stage_with_reconnect<StoredAccountValues>(STAGE_ACCOUNT_VALUES, client, request,
                                                                         account, read_execution_account_values);
  if (!values) return std::unexpected(values.error());
  // A BASE value in another currency would be taken for dollars in every target and cash check,
  // so nothing is traded unless the account shows that its base currency is the dollar.
  for (const auto& currency : values->base_currencies)
    if (currency != "USD") return std::unexpected(base_currency_not_usd(currency));
  // After the loop the set is either just USD or empty. Empty means the base currency was not
  // shown, which is refused as well.
  if (!values->base_currencies.contains("USD")) return std::unexpected(std::string(BASE_CURRENCY_UNSHOWN));
  auto positions = read_execution_stage_with_reconnect<std::vector<planning::BrokerPosition>>(
      STAGE_POSITIONS, client, request, account, read_positions);
  if (!positions) return std::unexpected(positions.error());
  auto orders = read_execution_stage_with_reconnect<std::vector<planning::BrokerOpenOrder>>(
      STAGE_OPEN_ORDERS, client, request, account, read_open_orders);
  if (!orders) return std::unexpected(orders.error());

  // The time is read once, ahead of the quotes, because the quote times, the session and the
  // snapshot's own time all come from it. The local clock stands in when the gateway gives none.
  planning::Instant server_time = wall_clock::now();
  if (auto seconds = client.server_time(tws::Clock::now() + timing().request_timeout))
    server_time = planning::Instant(std::chrono::seconds(*seconds));
  // No error comes back here: a symbol that could not be priced is absent from both the quotes and
  // the contracts, and validation then refuses a target that needs it.
  auto quotes = read_quotes(client, symbols, server_time, session);

  planning::FreshExecutionSnapshot snapshot;
  snapshot.positions = std::move(*positions);
  snapshot.openOrders = std::move(*orders);
  snapshot.quotes = std::move(quotes.quotes);
  snapshot.resolvedContracts = std::move(quotes.contracts);
  snapshot.marketClock = planning::us_market_clock(server_time);
  snapshot.serverTime = server_time;
  snapshot.netLiquidation = money_value(*values, "NetLiquidation");
  snapshot.totalCashValue = money_value(*values, "TotalCashValue");
  return snapshot;
}

std::expected<planning::SessionContract, std::string> contract_for_target(
    const planning::ExecutionTargetRequest& target, const planning::FreshExecutionSnapshot& snapshot) {
  auto it = snapshot.resolvedContracts.find(target.symbol);
  if (it == snapshot.resolvedContracts.end()) return std::unexpected(target.symbol + " has no resolved IBKR contract");
  return it->second;
}

std::expected<void, std::string> validate_fresh_execution_snapshot(
    const planning::IbkrExecutionRequest& request, const std::vector<planning::ExecutionTargetRequest>& targets,
    const planning::FreshExecutionSnapshot& snapshot) {
  using planning::TradingSession;
  // The session comes from the time of the snapshot, not from the request, so a run that crosses
  // from one session into the next stops here, even with no targets.
  const TradingSession session = snapshot.marketClock.session;
  if (session != request.executionSession)
    return std::unexpected("IBKR " + std::string(planning::display_name(session)) +
                           " session does not match the requested " +
                           std::string(planning::display_name(request.executionSession)) + " session");
  if (session == TradingSession::closed) return std::unexpected(std::string(SESSION_CLOSED));
  if (targets.empty()) return {};

  // One set and one index per snapshot: the checks stay linear in the symbols of a large plan.
  std::unordered_set<std::string> target_symbols;
  // Both sides are normalized, so a different spelling of a symbol does not hide an overlap. One
  // working order on a target is enough to refuse, whatever its side or size.
  target_symbols.reserve(targets.size());
  for (const auto& target : targets) target_symbols.insert(text::normalize_symbol(target.symbol));
  for (const auto& order : snapshot.openOrders)
    if (target_symbols.contains(text::normalize_symbol(order.symbol)))
      return std::unexpected(std::string(UNFINISHED_ORDER_OVERLAPS));

  const planning::SnapshotIndex index(snapshot);
  const std::string_view route = session_route(request.executionSession);
  for (const auto& target : targets) {
    // Only the error matters here; the delta itself is dropped.
    if (auto delta = index.target_delta(target); !delta) return std::unexpected(delta.error());
    const planning::Quote* quote = index.quote(target.symbol);
    if (!quote) return std::unexpected(planning::no_fresh_ibkr_quote(target.symbol));
    auto contract = contract_for_target(target, snapshot);
    if (!contract) return std::unexpected(contract.error());
    // The quote and the contract must agree on route, contract id and primary exchange, so that
    // the price used for sizing belongs to the very contract the order would name.
    if (quote->route != route || contract->exchange != route || quote->session != request.executionSession ||
        quote->contractId != contract->contractId || quote->primaryExchange != contract->primaryExchange)
      return std::unexpected(target.symbol + " quote route does not match the resolved order contract");

    const bool realtime = quote->marketDataType == planning::MARKET_DATA_REALTIME;
    const bool delayed = quote->marketDataType == planning::MARKET_DATA_DELAYED;
    if (request.executionSession == TradingSession::regular && (realtime || delayed)) {
      // A quote can carry a price taken from the close alone, because choose_price falls back to
      // it; such a price is not accepted for trading.
      if (!quote->bid && !quote->ask && !quote->last)
        return std::unexpected(target.symbol + " has only a previous close and no tradable bid, ask, or last");
    } else if (request.executionSession != TradingSession::regular && realtime) {
      // Bid and ask may be equal: 10.00 / 10.00 passes, while 10.02 / 10.00 is crossed and
      // refused.
      if (!quote->bid || !quote->ask || *quote->bid > *quote->ask)
        return std::unexpected(target.symbol + " does not have a valid two-sided extended-hours quote");
    } else {
      // Reached by delayed data outside regular hours, and in any open session by data that is
      // neither realtime nor delayed, such as frozen.
      return std::unexpected(target.symbol + " market data is " + quote->marketDataType +
                             "; extended-hours execution requires realtime session quotes");
    }
  }
  return {};
}

}  // namespace ibkr
