/*
 * Gathers balances, positions, today's orders and quotes with one session, has
 * build_read_only_snapshot join them, and narrows the result to what planning needs. The reads go
 * one after another and the first failure ends the reading, so a caller gets a full snapshot or an
 * error.
 */
#include "longbridge/fresh_snapshot.hpp"

#include "base/records.hpp"
#include "longbridge/rest/rest.hpp"

namespace longbridge {

std::expected<planning::ExternalExecutionSnapshot, std::string> read_execution_snapshot(
    std::string_view local_account_id, const std::vector<std::string>& symbols, const OAuthSettings& settings,
    const StoredOAuthSession& session, const quotes::Reader& read_quotes, const Clock& clock) {
  auto balances = api_get(session.access_token, settings.api_base_url, ACCOUNT_PATH);
  if (!balances) return std::unexpected(balances.error());
  auto positions = api_get(session.access_token, settings.api_base_url, POSITIONS_PATH);
  if (!positions) return std::unexpected(positions.error());
  auto orders = read_today_orders(settings, session.access_token);
  if (!orders) return std::unexpected(orders.error());

  SnapshotParts parts;
  parts.today_orders = std::move(*orders);
  // Stamped after the account reads and before the quotes, so a quote may be newer than the
  // snapshot's own time.
  auto fetched_at = now_rfc3339(clock);
  if (!fetched_at) return std::unexpected(fetched_at.error());
  parts.fetched_at = std::move(*fetched_at);
  // Must be set before the quotes are read, since its session is passed to the reader.
  parts.market_clock = planning::us_market_clock(clock());

  QuoteRead read = read_quotes(settings, session, symbols, parts.market_clock.session);
  // One issue fails the whole reading, but all are reported together: two of them give "A: no
  // price; B: no price".
  if (!read.issues.empty()) {
    std::string error;
    for (const auto& issue : read.issues) {
      if (!error.empty()) error += "; ";
      error += issue.symbol + ": " + issue.message;
    }
    return std::unexpected(error);
  }
  parts.quotes = std::move(read.quotes);

  auto snapshot = build_read_only_snapshot(*balances, *positions, local_account_id, std::move(parts));
  if (!snapshot) return std::unexpected(snapshot.error());
  return external_execution_snapshot(*snapshot);
}

std::expected<planning::ExternalExecutionSnapshot, std::string> external_execution_snapshot(
    const LongbridgeSnapshot& snapshot) {
  // Turns the text time back into an instant, the form that planning takes.
  const auto fetched_at = planning::parse_rfc3339(snapshot.fetchedAt);
  if (!fetched_at) return std::unexpected(std::string(SNAPSHOT_TIME_INVALID));
  planning::ExternalExecutionSnapshot out;
  out.localAccountHash = snapshot.localAccountHash;
  out.netLiquidation = snapshot.netLiquidation;
  out.availableCash = snapshot.availableCash;
  for (const auto& p : snapshot.positions) out.positions.push_back({p.symbol, p.quantity, p.availableQuantity});
  // One entry per open order, so a symbol with two open orders appears twice.
  for (const auto& o : snapshot.openOrders) out.unfinishedOrderSymbols.push_back(o.symbol);
  for (const auto& q : snapshot.quotes) out.quotes.push_back({q.symbol, q.asOf, q.price});
  out.marketClock = snapshot.marketClock;
  out.fetchedAt = *fetched_at;
  return out;
}

}  // namespace longbridge
