// The broker-neutral execution plan: the Longbridge path hands its request and account snapshots
// here, and gets back a checked plan and, before every child order, the next child to place.
// The snapshot is converted into a FreshExecutionSnapshot so that one sizing serves both brokers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_fields.hpp"
#include "planning/broker_records.hpp"
#include "planning/execution_request.hpp"
#include "planning/market_clock.hpp"

namespace planning {

struct ExternalExecutionPosition {
  std::string symbol;
  double quantity = 0;
  std::optional<double> availableQuantity;
};

struct ExternalExecutionQuote {
  std::string symbol;
  std::string asOf;  // RFC 3339
  double price = 0;
};

// The broker's account as read for one decision; never serialized.
struct ExternalExecutionSnapshot {
  std::string localAccountHash;
  std::vector<ExternalExecutionPosition> positions;
  std::vector<std::string> unfinishedOrderSymbols;
  std::vector<ExternalExecutionQuote> quotes;
  MarketClock marketClock;
  Instant fetchedAt{};  // the planning's notion of now
  double netLiquidation = 0;
  double availableCash = 0;
};

struct ExternalExecutionTarget {
  std::string symbol;
  double targetQuantity = 0;  // whole shares

  static constexpr std::string_view record_name = "ExternalExecutionTarget";
  static constexpr auto fields() {
    using S = ExternalExecutionTarget;
    return std::tuple{records::field("symbol", &S::symbol), records::field("targetQuantity", &S::targetQuantity)};
  }
};

struct PreparedExternalExecution {
  std::string intentId;
  std::string localAccountHash;
  std::vector<ExternalExecutionTarget> targets;
  std::uint64_t childOrderIntervalSeconds = 0;
  std::uint64_t fillTimeoutSeconds = 0;  // the effective fill timeout
  TradingSession executionSession = TradingSession::closed;

  static constexpr std::string_view record_name = "PreparedExternalExecution";
  static constexpr auto fields() {
    using S = PreparedExternalExecution;
    return std::tuple{records::field("intentId", &S::intentId),
                      records::field("localAccountHash", &S::localAccountHash),
                      records::field("targets", &S::targets),
                      records::field("childOrderIntervalSeconds", &S::childOrderIntervalSeconds),
                      records::field("fillTimeoutSeconds", &S::fillTimeoutSeconds),
                      records::field("executionSession", &S::executionSession)};
  }
};

// The next order to place: always a limit order at `price`.
struct ExternalExecutionChild {
  std::string childId;  // "{intentId}:{side}:{symbol}:{childIndex}"
  std::string symbol;
  std::string side;  // "buy" or "sell"
  std::uint64_t quantity = 0;
  double price = 0;
  TradingSession session = TradingSession::closed;

  static constexpr std::string_view record_name = "ExternalExecutionChild";
  static constexpr auto fields() {
    using S = ExternalExecutionChild;
    return std::tuple{records::field("childId", &S::childId),   records::field("symbol", &S::symbol),
                      records::field("side", &S::side),         records::field("quantity", &S::quantity),
                      records::field("price", &S::price),       records::field("session", &S::session)};
  }
};

inline constexpr std::string_view LONGBRIDGE_ACCOUNT_CHANGED = "Longbridge account changed after the execution plan was created";
inline constexpr std::string_view US_SESSION_CLOSED = "The U.S. trading session is closed";
inline constexpr std::string_view LONGBRIDGE_ORDER_OVERLAPS = "An unfinished Longbridge order overlaps this rebalance";
inline constexpr std::string_view LONGBRIDGE_NET_LIQUIDATION_UNAVAILABLE = "Longbridge net liquidation is unavailable";

// Quotes older than 30 s or more than 5 s ahead of the snapshot time are stale.
inline constexpr std::int64_t EXTERNAL_QUOTE_MAX_AGE_SECONDS = 30;
inline constexpr std::int64_t EXTERNAL_QUOTE_MAX_LEAD_SECONDS = 5;

// The signed strategies and authorizations verified at `now`, then the execution symbols
// normalised against their allowlist: the symbols the caller must quote.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> verified_external_execution_symbols(
    const IbkrExecutionRequest& request, Instant now);

// Verifies again at the snapshot time, derives the targets and checks the whole plan.
[[nodiscard]] std::expected<PreparedExternalExecution, std::string> prepare_external_execution(
    const IbkrExecutionRequest& request, const ExternalExecutionSnapshot& snapshot);

// The account, the session, working orders on the targets and the targets' quotes.
[[nodiscard]] std::expected<void, std::string> validate_external_execution_snapshot(
    const IbkrExecutionRequest& request, const std::vector<ExecutionTargetRequest>& targets,
    const ExternalExecutionSnapshot& snapshot);

// Quotes become realtime quotes of the clock's session, so children are always limit orders.
FreshExecutionSnapshot external_as_fresh_snapshot(const ExternalExecutionSnapshot& snapshot);

[[nodiscard]] std::expected<std::int64_t, std::string> external_target_delta(const ExternalExecutionTarget& target,
                                                                             const ExternalExecutionSnapshot& snapshot);

// The next child of `target` on a freshly read snapshot; none once the target is reached.
[[nodiscard]] std::expected<std::optional<ExternalExecutionChild>, std::string> prepare_external_child(
    const IbkrExecutionRequest& request, const PreparedExternalExecution& plan, const ExternalExecutionTarget& target,
    const ExternalExecutionSnapshot& snapshot, std::uint64_t child_index);

}  // namespace planning
