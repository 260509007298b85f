/*
 * Plans a Longbridge execution from a signed request and an account snapshot, then prepares its
 * child orders one at a time. The plan verifies the signatures, settles the symbols, derives the
 * share targets from the signed strategies and checks them against the account, the quotes and the
 * time left in the session. The snapshot is converted to the common account form so that the
 * common sizing functions can work on it. Each child is then checked and sized again against the
 * snapshot passed for it, so a change in the account since planning is taken into account. No
 * state is kept between calls, and the first failed check ends the work with its message.
 */
#include "planning/external_plan.hpp"

#include <chrono>
#include <cmath>
#include <set>

#include "planning/authorization_verification.hpp"
#include "planning/signal_verification.hpp"
#include "planning/sizing.hpp"

namespace planning {

namespace {

ExecutionTargetRequest as_target_request(const ExternalExecutionTarget& target) {
  return {target.symbol, target.targetQuantity};
}

// Both parameters have the same type, so swapping them would compile and name the sessions the
// wrong way round.
std::string session_mismatch(TradingSession clock, TradingSession requested) {
  return "Longbridge " + std::string(display_name(clock)) + " session does not match the requested " +
         std::string(display_name(requested)) + " session";
}

// The result points into the given vector and is valid as long as that vector is unchanged.
// Symbols must match exactly, and the first match wins.
const ExternalExecutionQuote* plan_quote_of(std::string_view symbol, const std::vector<ExternalExecutionQuote>& quotes) {
  for (const auto& quote : quotes)
    if (quote.symbol == symbol) return &quote;
  return nullptr;
}

std::expected<void, std::string> check_quote(std::string_view symbol, const ExternalExecutionSnapshot& snapshot) {
  const std::string name(symbol);
  const ExternalExecutionQuote* quote = plan_quote_of(symbol, snapshot.quotes);
  if (!quote) return std::unexpected(name + " has no fresh Longbridge quote");
  if (!std::isfinite(quote->price) || quote->price <= 0)
    return std::unexpected(name + " has an invalid Longbridge quote");
  const auto as_of = parse_rfc3339(quote->asOf);
  if (!as_of) return std::unexpected(name + " Longbridge quote time is invalid");
  // duration_cast cuts the fraction toward zero: 30.9 s old is still 30.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(snapshot.fetchedAt - *as_of).count();
  // The age is measured from the snapshot's fetch time, not from the system clock, and is negative
  // when the quote is dated later than the fetch. Because of the cut, each limit reaches almost
  // one second further: a quote 1.9 s ahead counts as -1.
  if (age < -EXTERNAL_QUOTE_MAX_LEAD_SECONDS || age > EXTERNAL_QUOTE_MAX_AGE_SECONDS)
    return std::unexpected(name + " Longbridge quote is stale");
  return {};
}

// The allowlist is kept beside the symbols because the difference between the two marks the exits,
// which the plan holds to stricter rules.
struct VerifiedSymbols {
  std::vector<VerifiedStrategyExecutionInput> verified;
  std::set<std::string> allowlist;
  std::vector<std::string> symbols;  // with any outside the allowlist that an exit signal proves
};

// The signed checks at `now`, one envelope after the other, then the execution symbols and the
// union of the due strategies' allowlists: a symbol outside it needs an exit signal's proof and
// may only be sold.
std::expected<VerifiedSymbols, std::string> verify_and_normalize_symbols(const IbkrExecutionRequest& request,
                                                                         Instant now) {
  // The strategies must be verified first: the authorizations, the allowlist and the exit proofs
  // are all checked against the verified result.
  auto verified = verify_signed_strategies(request.executionStrategyIds, request.executionSession,
                                           request.signedStrategies, now);
  if (!verified) return std::unexpected(verified.error());
  if (auto authorized = verify_execution_authorizations(request.signedAuthorizations, request.localAccountHash,
                                                        *verified, now);
      !authorized)
    return std::unexpected(authorized.error());
  std::set<std::string> allowlist = due_signed_allowlist(*verified);
  auto symbols = normalize_execution_symbols(request.executionSymbols, allowlist, request.exitSignals, *verified);
  if (!symbols) return std::unexpected(symbols.error());
  // The moves come last because the symbol check above still reads the strategies and the
  // allowlist.
  return VerifiedSymbols{std::move(*verified), std::move(allowlist), std::move(*symbols)};
}

}  // namespace

// Needs no snapshot, so a caller can learn the symbols before fetching quotes for them.
// prepare_external_execution repeats the same checks at the snapshot's own time.
std::expected<std::vector<std::string>, std::string> verified_external_execution_symbols(
    const IbkrExecutionRequest& request, Instant now) {
  auto checked = verify_and_normalize_symbols(request, now);
  if (!checked) return std::unexpected(checked.error());
  return std::move(checked->symbols);
}

std::expected<PreparedExternalExecution, std::string> prepare_external_execution(
    const IbkrExecutionRequest& request, const ExternalExecutionSnapshot& snapshot) {
  // One instant serves the signatures, the signal times and the quote ages, so they cannot
  // disagree about what the time is.
  const Instant now = snapshot.fetchedAt;
  auto checked = verify_and_normalize_symbols(request, now);
  if (!checked) return std::unexpected(checked.error());
  const std::set<std::string> symbol_set(checked->symbols.begin(), checked->symbols.end());
  auto request_targets = normalize_execution_targets(request, symbol_set);
  if (!request_targets) return std::unexpected(request_targets.error());
  const FreshExecutionSnapshot fresh = external_as_fresh_snapshot(snapshot);
  // Nothing outside the allowlists may be proposed above what the account holds.
  if (auto proposals = validate_exit_proposals(*request_targets, fresh.positions, checked->allowlist); !proposals)
    return std::unexpected(proposals.error());
  if (auto timely = validate_signed_strategy_times(checked->verified, now); !timely)
    return std::unexpected(timely.error());
  // The derivation scales every target with net liquidation; refuse here with this broker's name
  // before it would read a missing or negative value as the account's size.
  if (!std::isfinite(snapshot.netLiquidation) || !(snapshot.netLiquidation > 0))
    return std::unexpected(std::string(LONGBRIDGE_NET_LIQUIDATION_UNAVAILABLE));
  // From here on the derived targets count, not the proposed ones. The exit rule is therefore
  // checked a second time, now on the derived quantities.
  auto derived = derive_signed_execution_targets(request, checked->verified, *request_targets, checked->symbols, fresh);
  if (!derived) return std::unexpected(derived.error());
  if (auto exits = validate_allowlist_exits(*derived, fresh.positions, checked->allowlist); !exits)
    return std::unexpected(exits.error());
  if (auto valid = validate_external_execution_snapshot(request, *derived, snapshot); !valid)
    return std::unexpected(valid.error());
  if (auto estimate = validate_execution_estimate(*derived, fresh, request.maxSingleOrderNotional,
                                                  request.limitPriceBandPercent);
      !estimate)
    return std::unexpected(estimate.error());
  // The count uses the same order cap and price band as the estimate above. It feeds the pacing
  // check, which judges whether the whole run, one child after another, fits the session.
  auto children = estimated_execution_child_count(*derived, fresh, request.maxSingleOrderNotional,
                                                  request.limitPriceBandPercent);
  if (!children) return std::unexpected(children.error());
  if (auto paced = validate_session_pacing(request, fresh.marketClock, *children, PacingMode::sequential); !paced)
    return std::unexpected(paced.error());

  PreparedExternalExecution plan;
  plan.intentId = request.intentId;
  plan.localAccountHash = request.localAccountHash;
  plan.targets.reserve(derived->size());
  for (const auto& target : *derived) plan.targets.push_back({target.symbol, target.targetQuantity});
  plan.childOrderIntervalSeconds = request.childOrderIntervalSeconds;
  // The plan carries the effective timeout, so its reader gets 60 when the request gave none and
  // need not clamp again.
  plan.fillTimeoutSeconds = effective_fill_timeout(request);
  plan.executionSession = request.executionSession;
  return plan;
}

// Used for the whole plan and again for each child, with just that child's target. A target needs
// a usable quote even if it turns out to need no trade.
std::expected<void, std::string> validate_external_execution_snapshot(const IbkrExecutionRequest& request,
                                                                      const std::vector<ExecutionTargetRequest>& targets,
                                                                      const ExternalExecutionSnapshot& snapshot) {
  if (snapshot.localAccountHash != request.localAccountHash)
    return std::unexpected(std::string(LONGBRIDGE_ACCOUNT_CHANGED));
  if (snapshot.marketClock.session != request.executionSession)
    return std::unexpected(session_mismatch(snapshot.marketClock.session, request.executionSession));
  // Reached with a closed clock when the request names the closed session too, since the two then
  // match above.
  if (snapshot.marketClock.session == TradingSession::closed) return std::unexpected(std::string(US_SESSION_CLOSED));
  // One unfinished order in a target's symbol refuses the whole call; orders in other symbols do
  // not matter.
  for (const auto& symbol : snapshot.unfinishedOrderSymbols)
    for (const auto& target : targets)
      if (symbol == target.symbol) return std::unexpected(std::string(LONGBRIDGE_ORDER_OVERLAPS));
  for (const auto& target : targets)
    if (auto checked = check_quote(target.symbol, snapshot); !checked) return checked;
  return {};
}

// Fields the conversion does not set keep their defaults: average cost stays 0, bid and ask stay
// absent, and resolvedContracts stays empty. Code reading the result must not take these for
// reported values.
FreshExecutionSnapshot external_as_fresh_snapshot(const ExternalExecutionSnapshot& snapshot) {
  FreshExecutionSnapshot out;
  out.positions.reserve(snapshot.positions.size());
  for (const auto& p : snapshot.positions) {
    BrokerPosition position;
    position.symbol = p.symbol;
    position.quantity = p.quantity;
    position.availableQuantity = p.availableQuantity;
    out.positions.push_back(std::move(position));
  }
  out.openOrders.reserve(snapshot.unfinishedOrderSymbols.size());
  // Just the symbol is carried over, so the quantity and limit price of 0 do not describe the real
  // order.
  for (const auto& symbol : snapshot.unfinishedOrderSymbols) {
    BrokerOpenOrder order;
    order.symbol = symbol;
    order.status = "Open";
    out.openOrders.push_back(std::move(order));
  }
  out.quotes.reserve(snapshot.quotes.size());
  for (const auto& q : snapshot.quotes) {
    Quote quote;
    quote.symbol = q.symbol;
    quote.price = q.price;
    quote.last = q.price;
    // The word is set for every quote and says nothing about its age; check_quote judges that from
    // asOf.
    quote.marketDataType = std::string(MARKET_DATA_REALTIME);
    quote.session = snapshot.marketClock.session;
    quote.asOf = q.asOf;
    out.quotes.push_back(std::move(quote));
  }
  out.marketClock = snapshot.marketClock;
  out.serverTime = snapshot.fetchedAt;
  out.netLiquidation = snapshot.netLiquidation;
  out.totalCashValue = snapshot.availableCash;
  return out;
}

// Uses the same calculation as prepare_external_child, so for the same target and snapshot a 0
// here means that no child is needed there.
std::expected<std::int64_t, std::string> external_target_delta(const ExternalExecutionTarget& target,
                                                               const ExternalExecutionSnapshot& snapshot) {
  return target_delta(as_target_request(target), external_as_fresh_snapshot(snapshot).positions);
}

// Has three results: an error, an empty optional when the target is already met, or the next
// child. The signatures are not verified again, so the plan must come from
// prepare_external_execution with this same request.
std::expected<std::optional<ExternalExecutionChild>, std::string> prepare_external_child(
    const IbkrExecutionRequest& request, const PreparedExternalExecution& plan, const ExternalExecutionTarget& target,
    const ExternalExecutionSnapshot& snapshot, std::uint64_t child_index) {
  const ExecutionTargetRequest as_request = as_target_request(target);
  // Only this target is passed, so a stale quote of another symbol does not stop the child. An
  // earlier order in this symbol that the snapshot still lists as unfinished does.
  if (auto checked = validate_external_execution_snapshot(request, {as_request}, snapshot); !checked)
    return std::unexpected(checked.error());
  const FreshExecutionSnapshot fresh = external_as_fresh_snapshot(snapshot);
  // Asks for time for one child, where the plan asked for the whole run.
  if (auto paced = validate_session_pacing(request, fresh.marketClock, 1, PacingMode::single); !paced)
    return std::unexpected(paced.error());
  auto delta = target_delta(as_request, fresh.positions);
  if (!delta) return std::unexpected(delta.error());
  // This is a success without a child, not an error, and callers must test for it before using the
  // value.
  if (*delta == 0) return std::nullopt;
  auto sized = size_child(request, plan.intentId, as_request, fresh.quotes, *delta, child_index);
  if (!sized) return std::unexpected(sized.error());
  ExternalExecutionChild child;
  child.childId = std::move(sized->childId);
  child.symbol = target.symbol;
  child.side = std::string(sized->side);
  child.quantity = sized->quantity;
  child.price = sized->price;
  // The clock was compared with the request's session, while the child takes the plan's. They
  // agree because the plan copied its session from the request.
  child.session = plan.executionSession;
  return child;
}

}  // namespace planning
