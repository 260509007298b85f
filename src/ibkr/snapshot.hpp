// The read-only account snapshot: account values, positions with their portfolio valuations,
// working orders, quotes and the market clock of one Interactive Brokers account. The readers of
// account values, positions and open orders serve the execution's own snapshot too.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tws/session.hpp"
#include "base/record_fields.hpp"
#include "planning/broker_records.hpp"
#include "planning/market_clock.hpp"

namespace ibkr {

// Values from the gateway's account stream, under their canonical keys, as the text it sent.
struct StoredAccountValues {
  std::map<std::string, std::string> values;
  std::set<std::string> from_base;  // canonical keys filled from a "BASE" value
  // The currencies account-level values (NetLiquidation, TotalCashValue) arrived in: the
  // account's base currency, when the gateway sent them.
  std::set<std::string> base_currencies;
};

struct PortfolioValuation {
  std::string symbol;  // trimmed, ASCII upper-cased
  double market_price = 0;
  double market_value = 0;
  std::string as_of;
};

struct IbkrSnapshot : planning::AccountSnapshotCore<planning::BrokerPosition, planning::BrokerOpenOrder,
                                                    planning::Quote, planning::QuoteIssue> {
  IbkrSnapshot() { brokerType = "ibkr"; }

  static constexpr std::string_view record_name = "IbkrSnapshot";
};

// Account values of the account in BASE or USD: NetLiquidation, TotalCashValue, AccruedCash and
// GrossPositionValue, a BASE value winning over a USD one. NetLiquidation and TotalCashValue
// are required.
[[nodiscard]] std::expected<StoredAccountValues, std::string> read_account_summary(tws::Client& client,
                                                                                   const std::string& account);

// Non-zero positions of the account, sorted by symbol.
[[nodiscard]] std::expected<std::vector<planning::BrokerPosition>, std::string> read_positions(
    tws::Client& client, const std::string& account);

// Working orders of the account (or without an account), sorted by order id. Only the list's end
// marker completes it: a connection that drops part-way is a failure, never a shorter list.
[[nodiscard]] std::expected<std::vector<planning::BrokerOpenOrder>, std::string> read_open_orders(
    tws::Client& client, const std::string& account);

// Stock valuations of the account's portfolio, sorted by symbol, the first one of a symbol kept.
[[nodiscard]] std::expected<std::vector<PortfolioValuation>, std::string> read_portfolio_valuations(
    tws::Client& client, const std::string& account, const std::string& as_of);

void merge_position_valuations(std::vector<planning::BrokerPosition>& positions,
                               const std::vector<PortfolioValuation>& valuations);

// The stored text of the key as a number; 0 when absent or not a plain decimal number.
[[nodiscard]] double money_value(const StoredAccountValues& values, std::string_view key);
// The stored value as a number only when it is one: finite and not the protocol's unset marker.
[[nodiscard]] std::optional<double> money_number(const StoredAccountValues& values, std::string_view key);

// Trimmed, non-empty, ASCII upper-cased, sorted, without repeats.
[[nodiscard]] std::vector<std::string> normalize_quote_symbols(const std::vector<std::string>& symbols);

// One attempt over its own connection.
[[nodiscard]] std::expected<IbkrSnapshot, std::string> read_snapshot_once(
    const std::string& host, std::uint16_t port, std::int32_t client_id, const std::optional<std::string>& account,
    const std::vector<std::string>& quote_symbols);

// The managed-gateway check, the gateway operation lock, and up to two attempts.
[[nodiscard]] std::expected<IbkrSnapshot, std::string> read_snapshot(
    const std::string& host, std::uint16_t port, std::int32_t client_id, const std::optional<std::string>& account,
    const std::vector<std::string>& quote_symbols);

}  // namespace ibkr
