// The strict snapshot an execution trades on, read over the execution's own connection before
// planning and before every child: account values, positions, working orders, quotes and the
// routed contracts. It is complete or it fails; each stage gets three attempts over fresh
// same-client connections. The checks refuse to trade unless the session, the working orders,
// the quotes and the contracts all fit the request.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tws/session.hpp"
#include "planning/broker_records.hpp"
#include "planning/execution_request.hpp"
#include "planning/market_clock.hpp"

namespace ibkr {

inline constexpr std::string_view STAGE_ACCOUNT_VALUES = "account values";
inline constexpr std::string_view STAGE_POSITIONS = "positions";
inline constexpr std::string_view STAGE_OPEN_ORDERS = "open orders";
inline constexpr std::string_view STAGE_FINAL_POSITIONS = "final positions";

inline constexpr std::string_view UNFINISHED_ORDER_OVERLAPS = "An unfinished IBKR order overlaps this rebalance";
inline constexpr std::string_view SESSION_CLOSED = "The U.S. trading session is closed";
inline constexpr std::string_view BASE_CURRENCY_UNSHOWN =
    "IBKR account values do not show the account base currency; automatic execution sizes every amount in US "
    "dollars";

template <class T>
using StageReader = std::function<std::expected<T, std::string>(tws::Client&, const std::string& account)>;

namespace detail {

// Between two attempts of a stage: disconnect, pause, reconnect with the same client id (the
// new client replaces the old one). The error is the stage's final text.
[[nodiscard]] std::expected<void, std::string> reconnect_for_stage(std::string_view stage, tws::Client& client,
                                                                   const planning::IbkrExecutionRequest& request,
                                                                   const std::string& account,
                                                                   const std::string& read_errors);

std::string stage_exhausted(std::string_view stage, const std::string& read_errors);

}  // namespace detail

// Up to three attempts of the reader, with a same-client reconnect after each of the first two
// failures. A failed reconnect ends the stage at once.
template <class T>
[[nodiscard]] std::expected<T, std::string> read_execution_stage_with_reconnect(
    std::string_view stage, tws::Client& client, const planning::IbkrExecutionRequest& request,
    const std::string& account, const StageReader<T>& reader) {
  std::string records;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto value = reader(client, account);
    if (value) return value;
    if (!records.empty()) records += "; ";
    records += "attempt " + std::to_string(attempt) + ": " + value.error();
    if (attempt == 3) break;
    if (auto reconnected = detail::reconnect_for_stage(stage, client, request, account, records); !reconnected)
      return std::unexpected(reconnected.error());
  }
  return std::unexpected(detail::stage_exhausted(stage, records));
}

// Account values, positions and open orders (each a retried stage), the server time (the local
// clock when it cannot be read), then the quotes of `symbols` in `session`. A symbol whose quote
// cannot be read simply has none. An account whose base currency is readable and is not USD is
// refused: every money value is sized as US dollars.
[[nodiscard]] std::expected<planning::FreshExecutionSnapshot, std::string> fresh_execution_snapshot(
    tws::Client& client, const planning::IbkrExecutionRequest& request, const std::string& account,
    const std::vector<std::string>& symbols, planning::TradingSession session);

// The first check the snapshot fails, for the given targets (all derived targets, or the one of
// the next child).
[[nodiscard]] std::expected<void, std::string> validate_fresh_execution_snapshot(
    const planning::IbkrExecutionRequest& request, const std::vector<planning::ExecutionTargetRequest>& targets,
    const planning::FreshExecutionSnapshot& snapshot);

// The routed contract of the target's symbol.
[[nodiscard]] std::expected<planning::SessionContract, std::string> contract_for_target(
    const planning::ExecutionTargetRequest& target, const planning::FreshExecutionSnapshot& snapshot);

// "IBKR account base currency {code} is not USD; automatic execution sizes every amount in US dollars"
std::string base_currency_not_usd(std::string_view currency);

}  // namespace ibkr
