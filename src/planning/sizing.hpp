// Whole-share targets from signed weights, and the sizing and pacing of the child orders that
// reach them. Pure arithmetic over one account snapshot: no broker, no clock, no state.
//
// Money is rounded to whole cents only where a price is sized; money comparisons allow 0.01 of
// slack and share comparisons 0.000001. Messages name the broker as IBKR on both broker paths.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "planning/broker_records.hpp"
#include "planning/execution_request.hpp"
#include "planning/market_clock.hpp"
#include "planning/signal_verification.hpp"

namespace planning {

inline constexpr double SHARE_TOLERANCE = 0.000001;
inline constexpr double MONEY_TOLERANCE = 0.01;

inline constexpr std::string_view ORDER_TYPE_MARKET = "MKT";
inline constexpr std::string_view ORDER_TYPE_LIMIT = "LMT";
inline constexpr std::string_view SIDE_BUY = "buy";
inline constexpr std::string_view SIDE_SELL = "sell";

inline constexpr std::string_view IBKR_NET_LIQUIDATION_UNAVAILABLE = "IBKR net liquidation is unavailable";
inline constexpr std::string_view INACTIVE_SIGNED_TARGET = "Renderer execution plan contains an inactive signed target";
inline constexpr std::string_view PROTECTED_SHARE_EXCEEDS_LIMIT = "One protected share exceeds the single-order limit";
inline constexpr std::string_view CHILD_EXCEEDS_LIMIT = "Child order exceeds the single-order limit";
inline constexpr std::string_view BUY_PHASE_EXCEEDS_CASH = "Buy phase exceeds cash plus bounded sell proceeds";
inline constexpr std::string_view SESSION_CLOSE_UNAVAILABLE = "IBKR session close is unavailable";
inline constexpr std::string_view SERVER_TIME_UNAVAILABLE = "IBKR server time is unavailable";

// "{symbol} has no fresh IBKR quote"
std::string no_fresh_ibkr_quote(std::string_view symbol);
// "The execution batch cannot finish before the {session} session safety buffer", the session by
// its display name.
std::string batch_does_not_fit(std::string_view session_name);
// "{symbol} has a managed short position that requires manual reconciliation"
std::string managed_short_position(std::string_view symbol);

// x to the nearest whole number, halves away from zero.
double rounded(double x);
// rounded(d) when d is within 0.000001 of it, otherwise d cut toward zero.
double snapped_delta(double d);
// Converts like a saturating cast: NaN gives 0, values beyond the range give its ends.
std::int64_t saturating_i64(double x);
std::uint64_t saturating_u64(double x);
// The shortest decimal text that reads back as `x`, never in exponent form (10, 2.5).
std::string shortest_decimal(double x);

// A whole-share target per execution symbol that is held or wanted, in symbol order, from the
// signed weights, the allocation percents and the account's net liquidation. The request's own
// targets only cross-check the symbols.
[[nodiscard]] std::expected<std::vector<ExecutionTargetRequest>, std::string> derive_signed_execution_targets(
    const IbkrExecutionRequest& request, std::span<const VerifiedStrategyExecutionInput> verified,
    const std::vector<ExecutionTargetRequest>& request_targets, const std::vector<std::string>& execution_symbols,
    const FreshExecutionSnapshot& snapshot);

namespace detail {

// The derivation after the desired values (symbol to money value) are summed from the signed
// weights: a target per execution symbol that is held or wanted, in symbol order.
[[nodiscard]] std::expected<std::vector<ExecutionTargetRequest>, std::string> targets_from_desired_values(
    const IbkrExecutionRequest& request, const std::unordered_map<std::string, double>& desired_values,
    const std::vector<ExecutionTargetRequest>& request_targets, const std::vector<std::string>& execution_symbols,
    const FreshExecutionSnapshot& snapshot);

}  // namespace detail

// The signed whole-share trade still needed: positive to buy, negative to sell.
[[nodiscard]] std::expected<std::int64_t, std::string> target_delta(
    const ExecutionTargetRequest& target, const std::vector<BrokerPosition>& positions);

// A symbol outside the signed allowlist (of the due strategies) may be traded only as an exit: a
// strategy that dropped it still sells what it holds, once an earlier signal of it proves it
// targeted the symbol (normalize_execution_symbols). Its part is sold and nothing is bought: the
// page may propose no more shares than the account holds (checked against the fresh snapshot,
// before the derivation), and the derived target, which keeps only the part that held
// strategies' signals give it (none: down to zero), must be reached by selling or by nothing;
// anything else, a buy above all, is "{symbol} is outside the signed ETF allowlist". The
// proposals are read in normal form.
[[nodiscard]] std::expected<void, std::string> validate_exit_proposals(
    const std::vector<ExecutionTargetRequest>& request_targets, const std::vector<BrokerPosition>& positions,
    const std::set<std::string>& signed_allowlist);
[[nodiscard]] std::expected<void, std::string> validate_allowlist_exits(
    const std::vector<ExecutionTargetRequest>& derived, const std::vector<BrokerPosition>& positions,
    const std::set<std::string>& signed_allowlist);

// The first quote of the target's symbol.
[[nodiscard]] std::expected<Quote, std::string> quote_for_target(const ExecutionTargetRequest& target,
                                                                 const std::vector<Quote>& quotes);

namespace detail {

// What the positions of one symbol add up to.
struct Holding {
  double held = 0;
  double available = 0;
  bool any_position = false;
  bool all_report_available = true;
};

}  // namespace detail

// One snapshot's holdings and first quotes by symbol, built once, so that a walk over many
// targets costs one lookup per target instead of a scan of every position and quote. Positions
// are summed in snapshot order, so every answer equals `target_delta` and `quote_for_target`.
// It points into the snapshot's records and must not outlive them.
class SnapshotIndex {
 public:
  SnapshotIndex(const std::vector<BrokerPosition>& positions, const std::vector<Quote>& quotes);
  explicit SnapshotIndex(const FreshExecutionSnapshot& snapshot);
  // Holdings only: every quote lookup finds none.
  explicit SnapshotIndex(const std::vector<BrokerPosition>& positions);

  [[nodiscard]] std::expected<std::int64_t, std::string> target_delta(const ExecutionTargetRequest& target) const;
  // The first quote of the symbol, or none.
  const Quote* quote(std::string_view symbol) const;

 private:
  std::unordered_map<std::string_view, detail::Holding> holdings_;
  std::unordered_map<std::string_view, const Quote*> first_quotes_;
};

// "MKT" for a delayed quote in the regular session, "LMT" otherwise.
std::string_view order_type_for_quote(const Quote& quote);

// The price in whole cents a child is sized (and, for limit orders, placed) at: a market order
// at the cent above price x 1.03 for either side; a limit order moved by the band, up for buys
// and down for sells, to the nearest cent.
double execution_sizing_price(const Quote& quote, std::string_view side, double limit_price_band_percent);

// The shares of the next child: as many as the single-order limit allows, at most `remaining`.
[[nodiscard]] std::expected<std::uint64_t, std::string> child_quantity(std::uint64_t remaining, double price,
                                                                       double max_single_order_notional);

[[nodiscard]] std::expected<void, std::string> validate_runtime_child_limits(std::uint64_t quantity, double price,
                                                                             double max_single_order_notional);

// Each trade must fit one protected share under the single-order limit, and the buys must be
// covered by the sells plus the cash.
[[nodiscard]] std::expected<void, std::string> validate_execution_estimate(
    const std::vector<ExecutionTargetRequest>& targets, const FreshExecutionSnapshot& snapshot,
    double max_single_order_notional, double limit_price_band_percent);

// The number of children all targets need under the single-order limit.
[[nodiscard]] std::expected<std::uint64_t, std::string> estimated_execution_child_count(
    const std::vector<ExecutionTargetRequest>& targets, const FreshExecutionSnapshot& snapshot,
    double max_single_order_notional, double limit_price_band_percent);

// The cash all remaining buys need at their sizing prices.
[[nodiscard]] std::expected<double, std::string> required_buy_cash(const std::vector<ExecutionTargetRequest>& targets,
                                                                   const FreshExecutionSnapshot& snapshot,
                                                                   double limit_price_band_percent);

enum class PacingMode {
  sequential,  // a batch of children with the pause between them
  single,      // the one child about to be placed
};

// One child as both brokers size it; each broker puts its own order rules around it.
struct SizedChild {
  std::string childId;         // "{intentId}:{side}:{symbol}:{number}"
  std::string_view side;       // SIDE_SELL or SIDE_BUY
  std::string_view orderType;  // by the quote: "MKT" or "LMT"
  std::uint64_t remaining = 0;  // the shares the target still needs
  std::uint64_t quantity = 0;
  double price = 0;  // the sizing price, in whole cents
};

// The steps every child takes once its target's delta is known and is not zero: the side of the
// delta, the first quote of the target's symbol, the sizing price, the quantity the single-order
// limit allows of the shares still needed, the limit check, and the child id numbered `number`.
[[nodiscard]] std::expected<SizedChild, std::string> size_child(const IbkrExecutionRequest& request,
                                                                std::string_view intent_id,
                                                                const ExecutionTargetRequest& target,
                                                                const std::vector<Quote>& quotes, std::int64_t delta,
                                                                std::uint64_t number);

// The children, their fill timeouts and the safety buffer must fit before the session closes.
[[nodiscard]] std::expected<void, std::string> validate_session_pacing(const IbkrExecutionRequest& request,
                                                                       const MarketClock& clock,
                                                                       std::uint64_t child_count, PacingMode mode);

}  // namespace planning
