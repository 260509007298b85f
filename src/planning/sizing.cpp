/*
 * Turns strategy weights and an account snapshot into whole-share targets, then prices the trades
 * that reach them and splits them into child orders. derive_signed_execution_targets sums money
 * per symbol and passes it to detail::targets_from_desired_values, which settles the share counts.
 * Those targets are compared with holdings either by target_delta or through a SnapshotIndex, and
 * both end in add_position and delta_for, so a change to the sizing rules reaches both. The
 * estimates and size_child share execution_sizing_price and the same floor of limit over price,
 * which keeps the forecast in step with the orders. Failures come back as message text in
 * std::expected.
 */
#include "planning/sizing.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>

namespace planning {

namespace {

// Negates in unsigned arithmetic, where wrapping is defined: -5 becomes 2^64 - 5, and 0 minus that
// is 5. The lowest int64 gives 2^63, which a signed negation could not hold.
std::uint64_t magnitude(std::int64_t delta) {
  const auto bits = static_cast<std::uint64_t>(delta);
  return delta < 0 ? std::uint64_t{0} - bits : bits;
}

// Zero counts as a sell here, so callers rule out a zero delta first.
std::string_view side_of(std::int64_t delta) { return delta > 0 ? SIDE_BUY : SIDE_SELL; }

// Returns a pointer into `quotes`, valid only while that vector is alive and unchanged. With
// several quotes for one symbol the earliest wins, as in SnapshotIndex.
const Quote* sized_quote_of(std::string_view symbol, const std::vector<Quote>& quotes) {
  for (const auto& quote : quotes)
    if (quote.symbol == symbol) return &quote;
  return nullptr;
}

using detail::Holding;

// Adds one lot to its symbol's running sum. A single lot without an available quantity clears
// all_report_available for the whole symbol, since the partial sum would understate what can be
// sold.
void add_position(Holding& holding, const BrokerPosition& position) {
  holding.held += position.quantity;
  holding.any_position = true;
  if (position.availableQuantity) holding.available += *position.availableQuantity;
  else holding.all_report_available = false;
}

// Refuses holdings that cannot be traded from before computing the trade. Example: target 10 and
// held 12.4 give -2.4, cut to -2; with 1 share available in fully reported lots the sell is
// refused, with 2 it passes.
std::expected<std::int64_t, std::string> delta_for(const ExecutionTargetRequest& target, const Holding& holding) {
  // Must come before the short check: a NaN holding compares false with everything and would slip
  // past it.
  if (!std::isfinite(holding.held)) return std::unexpected(target.symbol + " has an invalid broker position");
  // A holding barely below zero, within the tolerance, is treated as rounding noise and not as a
  // short position.
  if (holding.held < -SHARE_TOLERANCE) return std::unexpected(managed_short_position(target.symbol));
  const double delta = snapped_delta(target.targetQuantity - holding.held);
  // A sell needs the shares to be free now; a broker that does not report availability for
  // every lot leaves the check to the broker itself.
  if (delta < 0 && holding.any_position && holding.all_report_available &&
      std::abs(delta) > holding.available + SHARE_TOLERANCE)
    return std::unexpected(target.symbol + " requires selling " + shortest_decimal(std::abs(delta)) +
                           " shares but only " + shortest_decimal(holding.available) + " are currently available");
  return saturating_i64(delta);
}

// One sized trade of a plan walk: its delta and sizing price. Trades already at their target
// are left out.
struct SizedTrade {
  // Signed, and never zero by the time a visitor sees it.
  std::int64_t delta = 0;
  double price = 0;
  // At least 1, so visitors may divide by it.
  std::uint64_t shares_per_child = 0;
};

// The walk shared by the estimate and the child count: the first failing target ends it.
template <class Visit>
std::expected<void, std::string> walk_trades(const std::vector<ExecutionTargetRequest>& targets,
                                             const FreshExecutionSnapshot& snapshot, double limit,
                                             double band, Visit&& visit) {
  // Built once for the whole walk; it views the snapshot's strings, so the snapshot must stay
  // unchanged until the walk ends.
  const SnapshotIndex index(snapshot);
  for (const auto& target : targets) {
    auto delta = index.target_delta(target);
    if (!delta) return std::unexpected(delta.error());
    // Skipped before the quote lookup, so a symbol that needs no trade may lack a quote without
    // failing the walk.
    if (*delta == 0) continue;
    const Quote* quote = index.quote(target.symbol);
    if (!quote) return std::unexpected(no_fresh_ibkr_quote(target.symbol));
    const double price = execution_sizing_price(*quote, side_of(*delta), band);
    // Whole shares that fit in one order: limit 1000 at 30.30 gives 33. A zero price makes the
    // quotient infinite or NaN and a negative one drops it below 1 for a positive limit, so the
    // next check also turns away unusable prices.
    const double per_child = std::floor(limit / price);
    if (!std::isfinite(per_child) || per_child < 1)
      return std::unexpected(std::string(PROTECTED_SHARE_EXCEEDS_LIMIT));
    visit(SizedTrade{*delta, price, saturating_u64(per_child)});
  }
  return {};
}

// Unsigned overflow wraps, and a wrapped sum is always smaller than either operand, so one
// comparison detects it.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

std::string no_fresh_ibkr_quote(std::string_view symbol) {
  return std::string(symbol) + " has no fresh IBKR quote";
}

// Checks proposals before targets are derived. A listed symbol passes at any size; an unlisted one
// passes only if its delta is zero or negative. With 10 held, a proposal of 10 or 4 passes and 11
// is refused.
std::expected<void, std::string> validate_exit_proposals(const std::vector<ExecutionTargetRequest>& request_targets,
                                                         const std::vector<BrokerPosition>& positions,
                                                         const std::set<std::string>& signed_allowlist) {
  const SnapshotIndex index(positions);
  for (const auto& target : request_targets) {
    // Normalized first so that differences in how the symbol is written cannot decide the
    // allowlist or holdings lookup.
    const ExecutionTargetRequest normal{text::normalize_symbol(target.symbol), target.targetQuantity};
    if (signed_allowlist.contains(normal.symbol)) continue;
    // A holding that cannot be sized (short, not a number) is the derivation's to refuse.
    auto delta = index.target_delta(normal);
    if (delta && *delta > 0) return std::unexpected(outside_allowlist(normal.symbol));
  }
  return {};
}

// Unlike validate_exit_proposals, this takes symbols as they stand and returns a delta failure
// instead of passing over it, because these are the targets that the derivation produced.
std::expected<void, std::string> validate_allowlist_exits(const std::vector<ExecutionTargetRequest>& derived,
                                                          const std::vector<BrokerPosition>& positions,
                                                          const std::set<std::string>& signed_allowlist) {
  const SnapshotIndex index(positions);
  for (const auto& target : derived) {
    if (signed_allowlist.contains(target.symbol)) continue;
    auto delta = index.target_delta(target);
    if (!delta) return std::unexpected(delta.error());
    if (*delta > 0) return std::unexpected(outside_allowlist(target.symbol));
  }
  return {};
}

std::string batch_does_not_fit(std::string_view session_name) {
  return "The execution batch cannot finish before the " + std::string(session_name) + " session safety buffer";
}

std::string managed_short_position(std::string_view symbol) {
  return std::string(symbol) + " has a managed short position that requires manual reconciliation";
}

double rounded(double x) { return std::round(x); }

double snapped_delta(double d) {
  const double r = rounded(d);
  return std::abs(d - r) <= SHARE_TOLERANCE ? r : std::trunc(d);
}

// Casting NaN or an out-of-range double to an integer is undefined behaviour, so every such value
// is dealt with before the cast.
std::int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  // 2^63 is exact in a double; every double below it and at or above -2^63 converts safely.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// Negative values give 0, the low end of the range. The upper bound is 2^64, which a double holds
// exactly, while 2^64 - 1 would round up to it.
std::uint64_t saturating_u64(double x) {
  if (std::isnan(x) || x <= 0) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

std::string shortest_decimal(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // The longest fixed-notation double needs well under 400 characters, so the conversion cannot
  // run out of room.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

namespace detail {

std::expected<std::vector<ExecutionTargetRequest>, std::string> targets_from_desired_values(
    const IbkrExecutionRequest& request, const std::unordered_map<std::string, double>& desired_values,
    const std::vector<ExecutionTargetRequest>& request_targets, const std::vector<std::string>& execution_symbols,
    const FreshExecutionSnapshot& snapshot) {
  // Every target scales with net liquidation: a missing (0), negative or non-numeric value would
  // turn every holding into a full exit or give negative targets.
  if (!std::isfinite(snapshot.netLiquidation) || !(snapshot.netLiquidation > 0))
    return std::unexpected(std::string(IBKR_NET_LIQUIDATION_UNAVAILABLE));

  // Sums the lots of each symbol. The keys view strings in the snapshot, so the maps are usable
  // only while it lives.
  std::unordered_map<std::string_view, double> held_by_symbol;
  for (const auto& position : snapshot.positions) held_by_symbol[position.symbol] += position.quantity;
  std::unordered_map<std::string_view, double> price_by_symbol;  // the last quote of a symbol wins
  for (const auto& quote : snapshot.quotes) price_by_symbol[quote.symbol] = quote.price;
  std::unordered_set<std::string_view> requested;
  for (const auto& target : request_targets) requested.insert(target.symbol);

  std::vector<ExecutionTargetRequest> targets;
  for (const auto& symbol : execution_symbols) {
    const auto held_it = held_by_symbol.find(symbol);
    const double held = held_it == held_by_symbol.end() ? 0 : held_it->second;
    const auto desired_it = desired_values.find(symbol);
    // A symbol that no strategy wants is worth 0, which turns any holding in it into a full exit
    // below.
    const double desired = desired_it == desired_values.end() ? 0 : desired_it->second;
    // Symbols neither held nor wanted produce no target at all, which matters for the inactive
    // check at the end.
    if (std::abs(held) <= SHARE_TOLERANCE && !(desired > 0)) continue;
    // Any held or wanted symbol must also be among the requested targets. With an empty request,
    // the derivation therefore succeeds only if no symbol is active.
    if (!requested.contains(symbol))
      return std::unexpected(symbol + ": renderer target is missing from the signed execution plan");
    const auto price_it = price_by_symbol.find(symbol);
    if (price_it == price_by_symbol.end()) return std::unexpected(no_fresh_ibkr_quote(symbol));
    const double p = price_it->second;

    double target = 0;
    // Keeps the holding while its value is close enough to the wanted one. With 5 percent drift,
    // 1000 wanted and 98 shares at 10, the gap of 20 is under 50, so 98 stays. When nothing is
    // wanted the left side is 0 and cannot exceed the gap, so drift never holds back an exit.
    if (request.driftPercent * desired / 100 > std::abs(desired - held * p)) {
      // Targets must be whole. Rounding moves the holding by at most half a share, which
      // snapped_delta later cuts to zero, so no trade follows: 98.6 held gives target 99 and delta
      // 0.
      target = rounded(held);
    } else {
      // Rounds down so the shares do not cost more than the wanted value: 1000 at 30 gives 33
      // shares.
      target = std::floor(desired / p);
      const double delta = snapped_delta(target - held);
      // A full exit ignores the minimum notional, otherwise small remainders could never be sold.
      // With 3 held at 10 and a minimum of 100, a target of 1 reverts to 3, but a target of 0
      // stands.
      const bool full_exit = target == 0 && delta < 0;
      if (!full_exit && request.minimumRebalanceNotional > p * std::abs(delta) + MONEY_TOLERANCE)
        target = rounded(held);
    }
    // A bad price gives a target that is not a share count, and a short holding left alone a
    // negative one; neither may reach the sizing.
    if (!std::isfinite(target) || target < 0)
      return std::unexpected(held < -SHARE_TOLERANCE ? managed_short_position(symbol) : invalid_share_target(symbol));
    targets.push_back({symbol, target});
  }

  if (!request_targets.empty()) {
    // Filled only after `targets` is complete, because its views would dangle if a later push_back
    // moved the strings.
    std::unordered_set<std::string_view> appended;
    for (const auto& target : targets) appended.insert(target.symbol);
    bool all_active = !targets.empty();
    // Together with the earlier requested check, this makes the requested symbols and the derived
    // ones the same set. A target that needs no trade still counts as active.
    for (const auto& target : request_targets) all_active = all_active && appended.contains(target.symbol);
    if (!all_active) return std::unexpected(std::string(INACTIVE_SIGNED_TARGET));
  }
  return targets;
}

}  // namespace detail

std::expected<std::vector<ExecutionTargetRequest>, std::string> derive_signed_execution_targets(
    const IbkrExecutionRequest& request, std::span<const VerifiedStrategyExecutionInput> verified,
    const std::vector<ExecutionTargetRequest>& request_targets, const std::vector<std::string>& execution_symbols,
    const FreshExecutionSnapshot& snapshot) {
  // Weights of symbols outside this set are dropped and their money is not spread over the others.
  const std::unordered_set<std::string_view> tradable(execution_symbols.begin(), execution_symbols.end());
  std::unordered_map<std::string, double> desired;
  for (const auto& strategy : verified) {
    if (strategy.payload.target_positions.empty()) continue;
    // Net liquidation is used unchecked here because targets_from_desired_values refuses a bad
    // value before it reads these sums. Example: 40 percent of 100000 is 40000; a 2 percent buffer
    // leaves 39200, and a weight of 0.25 then adds 9800. Strategies sharing a symbol add up.
    double capital = strategy.allocation_percent * snapshot.netLiquidation / 100;
    capital = capital * (1 - request.cashBufferPercent / 100);
    for (const auto& position : strategy.payload.target_positions)
      if (tradable.contains(position.symbol)) desired[position.symbol] += position.weight * capital;
  }
  return detail::targets_from_desired_values(request, desired, request_targets, execution_symbols, snapshot);
}

// Scans all positions for one target. For many targets against one snapshot, SnapshotIndex gives
// the same answer with less work.
std::expected<std::int64_t, std::string> target_delta(const ExecutionTargetRequest& target,
                                                      const std::vector<BrokerPosition>& positions) {
  Holding holding;
  for (const auto& position : positions)
    if (position.symbol == target.symbol) add_position(holding, position);
  return delta_for(target, holding);
}

SnapshotIndex::SnapshotIndex(const std::vector<BrokerPosition>& positions, const std::vector<Quote>& quotes) {
  holdings_.reserve(positions.size());
  // operator[] creates an empty Holding on first sight of a symbol, and add_position relies on its
  // defaults, above all on all_report_available starting as true.
  for (const auto& position : positions) add_position(holdings_[position.symbol], position);
  first_quotes_.reserve(quotes.size());
  // try_emplace leaves an existing entry alone, which is what keeps the first quote; plain
  // assignment would keep the last.
  for (const auto& quote : quotes) first_quotes_.try_emplace(quote.symbol, &quote);
}

SnapshotIndex::SnapshotIndex(const FreshExecutionSnapshot& snapshot)
    : SnapshotIndex(snapshot.positions, snapshot.quotes) {}

SnapshotIndex::SnapshotIndex(const std::vector<BrokerPosition>& positions) {
  holdings_.reserve(positions.size());
  for (const auto& position : positions) add_position(holdings_[position.symbol], position);
}

std::expected<std::int64_t, std::string> SnapshotIndex::target_delta(const ExecutionTargetRequest& target) const {
  const auto it = holdings_.find(target.symbol);
  // A symbol with no position counts as zero held, so a target of 10 is a buy of 10.
  return delta_for(target, it == holdings_.end() ? Holding{} : it->second);
}

const Quote* SnapshotIndex::quote(std::string_view symbol) const {
  const auto it = first_quotes_.find(symbol);
  return it == first_quotes_.end() ? nullptr : it->second;
}

// Returns a copy, so the result does not depend on the lifetime of `quotes`.
std::expected<Quote, std::string> quote_for_target(const ExecutionTargetRequest& target,
                                                   const std::vector<Quote>& quotes) {
  const Quote* quote = sized_quote_of(target.symbol, quotes);
  if (!quote) return std::unexpected(no_fresh_ibkr_quote(target.symbol));
  return *quote;
}

std::string_view order_type_for_quote(const Quote& quote) {
  return quote.marketDataType == MARKET_DATA_DELAYED && quote.session == TradingSession::regular
             ? ORDER_TYPE_MARKET
             : ORDER_TYPE_LIMIT;
}

// Estimates and orders must both price through here, or an approved plan could differ from what is
// placed.
double execution_sizing_price(const Quote& quote, std::string_view side, double limit_price_band_percent) {
  const double p = quote.price;
  // Rounded up, so the allowance is never trimmed: 10.01 x 1.03 is 10.3103, which becomes 10.32.
  // The side and the band play no part.
  if (order_type_for_quote(quote) == ORDER_TYPE_MARKET) return std::ceil(p * 1.03 * 100) / 100;
  // With a band of 0.5 percent, a price of 50 becomes 50.25 for a buy and 49.75 for a sell. Any
  // side other than SIDE_BUY takes the lower factor.
  const double factor = side == SIDE_BUY ? 1 + limit_price_band_percent / 100 : 1 - limit_price_band_percent / 100;
  return rounded(p * factor * 100) / 100;
}

// Called again with what is left, it splits a trade: 70 shares at 30 under a limit of 1000 go out
// as 33, 33 and 4. An unusable price fails as it does in walk_trades.
std::expected<std::uint64_t, std::string> child_quantity(std::uint64_t remaining, double price,
                                                         double max_single_order_notional) {
  const double n = std::floor(max_single_order_notional / price);
  if (!std::isfinite(n) || n < 1) return std::unexpected(std::string(PROTECTED_SHARE_EXCEEDS_LIMIT));
  return std::min(saturating_u64(n), remaining);
}

// Multiplies the quantity back out instead of trusting the division that produced it; the cent of
// slack absorbs floating-point error.
std::expected<void, std::string> validate_runtime_child_limits(std::uint64_t quantity, double price,
                                                               double max_single_order_notional) {
  if (static_cast<double>(quantity) * price > max_single_order_notional + MONEY_TOLERANCE)
    return std::unexpected(std::string(CHILD_EXCEEDS_LIMIT));
  return {};
}

// Looks up the quote and computes the price afresh for this child, so successive children of one
// target can differ in price, order type and quantity if the caller passes newer quotes.
std::expected<SizedChild, std::string> size_child(const IbkrExecutionRequest& request, std::string_view intent_id,
                                                  const ExecutionTargetRequest& target,
                                                  const std::vector<Quote>& quotes, std::int64_t delta,
                                                  std::uint64_t number) {
  SizedChild child;
  // Set first because both the price and the child id depend on it.
  child.side = side_of(delta);
  auto quote = quote_for_target(target, quotes);
  if (!quote) return std::unexpected(quote.error());
  child.price = execution_sizing_price(*quote, child.side, request.limitPriceBandPercent);
  child.orderType = order_type_for_quote(*quote);
  child.remaining = magnitude(delta);
  auto quantity = child_quantity(child.remaining, child.price, request.maxSingleOrderNotional);
  if (!quantity) return std::unexpected(quantity.error());
  if (auto limited = validate_runtime_child_limits(*quantity, child.price, request.maxSingleOrderNotional); !limited)
    return std::unexpected(limited.error());
  child.quantity = *quantity;
  // Children of one intent with the same side and symbol differ only in the number, so the caller
  // must not reuse one for a new child. Intent "a", a buy of XYZ and number 2 give "a:buy:XYZ:2".
  child.childId = std::string(intent_id) + ":" + std::string(child.side) + ":" + target.symbol + ":" +
                  std::to_string(number);
  return child;
}

// Totals both sides over the whole walk before comparing, so the order of the targets does not
// matter. With sells of 2000 and cash of 500, buys of 2400 pass and buys of 2600 are refused.
std::expected<void, std::string> validate_execution_estimate(const std::vector<ExecutionTargetRequest>& targets,
                                                             const FreshExecutionSnapshot& snapshot,
                                                             double max_single_order_notional,
                                                             double limit_price_band_percent) {
  double buys = 0;
  double sells = 0;
  auto walked = walk_trades(targets, snapshot, max_single_order_notional, limit_price_band_percent,
                            [&](const SizedTrade& trade) {
                              const double value = trade.price * static_cast<double>(magnitude(trade.delta));
                              (trade.delta > 0 ? buys : sells) += value;
                            });
  if (!walked) return walked;
  // Written as "not covered" so that a cash value that is not a number refuses the buys.
  if (!(buys <= sells + snapshot.totalCashValue + MONEY_TOLERANCE))
    return std::unexpected(std::string(BUY_PHASE_EXCEEDS_CASH));
  return {};
}

std::expected<std::uint64_t, std::string> estimated_execution_child_count(
    const std::vector<ExecutionTargetRequest>& targets, const FreshExecutionSnapshot& snapshot,
    double max_single_order_notional, double limit_price_band_percent) {
  std::uint64_t children = 0;
  auto walked = walk_trades(targets, snapshot, max_single_order_notional, limit_price_band_percent,
                            [&](const SizedTrade& trade) {
                              const std::uint64_t shares = magnitude(trade.delta);
                              const std::uint64_t per = trade.shares_per_child;
                              // Division rounded up: 70 shares at 33 per child give 2 full
                              // children and one for the remaining 4. Adding the remainder as a
                              // separate 0 or 1 avoids the overflow that adding per - 1 to shares
                              // could cause.
                              children = saturating_add(children, shares / per + (shares % per != 0));
                            });
  if (!walked) return std::unexpected(walked.error());
  return children;
}

// Counts buys alone, with no credit for sells and no single-order check. A sell needs no quote
// here, yet a delta that cannot be computed fails the call even if that target would not be
// bought.
std::expected<double, std::string> required_buy_cash(const std::vector<ExecutionTargetRequest>& targets,
                                                     const FreshExecutionSnapshot& snapshot,
                                                     double limit_price_band_percent) {
  const SnapshotIndex index(snapshot);
  double total = 0;
  for (const auto& target : targets) {
    auto delta = index.target_delta(target);
    if (!delta) return std::unexpected(delta.error());
    if (*delta <= 0) continue;
    const Quote* quote = index.quote(target.symbol);
    if (!quote) return std::unexpected(no_fresh_ibkr_quote(target.symbol));
    total += static_cast<double>(*delta) * execution_sizing_price(*quote, SIDE_BUY, limit_price_band_percent);
  }
  return total;
}

std::expected<void, std::string> validate_session_pacing(const IbkrExecutionRequest& request,
                                                         const MarketClock& clock, std::uint64_t child_count,
                                                         PacingMode mode) {
  // An empty batch passes without a readable clock. It also protects child_count - 1 below from
  // wrapping.
  if (child_count == 0) return {};
  const auto close = parse_rfc3339(clock.sessionClose);
  if (!close) return std::unexpected(std::string(SESSION_CLOSE_UNAVAILABLE));
  // Both ends of the interval come from the same MarketClock, so the local machine's time has no
  // influence.
  const auto server = parse_rfc3339(clock.serverTime);
  if (!server) return std::unexpected(std::string(SERVER_TIME_UNAVAILABLE));
  using Wide = __int128;
  // 128-bit arithmetic, because the child count may be saturated at the top of uint64 and its
  // product with a number of seconds would overflow 64 bits.
  const Wide fill = effective_fill_timeout(request);
  // There is one pause fewer than there are children. Three children with a 10 second pause and a
  // 60 second fill need 2 x 10 + 3 x 60 = 200 seconds; in single mode only the 60 count.
  const Wide needed = mode == PacingMode::sequential
                          ? Wide(child_count - 1) * Wide(request.childOrderIntervalSeconds) + Wide(child_count) * fill
                          : fill;
  // duration_cast cuts a fraction of a second toward zero.
  const Wide remaining = std::chrono::duration_cast<std::chrono::seconds>(*close - *server).count();
  // Finishing exactly at the buffer is allowed: 200 seconds needed and a 300 second buffer pass
  // with 500 left and fail with 499. A close already past makes the remaining time negative.
  if (remaining < needed + Wide(request.sessionSafetyBufferSeconds))
    return std::unexpected(batch_does_not_fit(display_name(clock.session)));
  return {};
}

}  // namespace planning
