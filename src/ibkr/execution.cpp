/*
 * Carries out a signed plan, sells before buys, and reports the orders in a receipt. execute_plan
 * takes the locks, connects, verifies the signed input, derives the targets and checks them; a
 * failure up to there is plain error text with no order sent. Everything then moves into a Run,
 * and trade works the sell phase, a fresh cash and position check, the buy phase and a final
 * position check. Each child is sized from a new snapshot and must show in the positions before
 * the next one. The managed gateway's read-only flag is read at the start and again before each
 * order.
 */
#include "ibkr/execution.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "base/wall_clock.hpp"
#include "ibkr/account_lock.hpp"
#include "ibkr/connection.hpp"
#include "ibkr/fresh_snapshot.hpp"
#include "ibkr/snapshot.hpp"
#include "ibkr/timing_profile.hpp"
#include "managed_gateway/managed_gateway.hpp"
#include "planning/authorization_verification.hpp"
#include "planning/signal_verification.hpp"
#include "planning/signed_envelope.hpp"
#include "planning/sizing.hpp"
#include "base/text.hpp"

namespace ibkr {

namespace {

using planning::ExecutionTargetRequest;
using planning::FreshExecutionSnapshot;

// What the trading stage carries from child to child.
struct Run {
  tws::Client client;
  planning::IbkrExecutionRequest request;  // clientId and account as in use
  std::string account;
  // Borrowed, not owned: the caller's sink must outlive the run.
  const progress::Sink* progress = nullptr;
  std::uint64_t fill_timeout = 60;
  // Starts at the gateway's next valid id and rises by one after each completely filled child.
  std::int32_t next_order_id = 0;
  // Children completely filled so far, over both phases; gives the next child's sequence and tells
  // whether a pause is due before it.
  std::uint64_t sent = 0;
  std::vector<BrokerOrderReceipt> sells;
  std::vector<BrokerOrderReceipt> buys;
  std::string started_at;
  std::vector<ExecutionTargetRequest> targets;
  // Selects the targets of the sell phase only; the buy phase selects from a snapshot taken after
  // the sells.
  FreshExecutionSnapshot pre_trade;
};

struct Side {
  std::string_view name;  // "sell" or "buy"
  std::string_view incomplete;
  // The sign a target's delta must have on this side: above zero for a buy, below zero for a sell.
  bool buy = false;
};
constexpr Side SELL{planning::SIDE_SELL, SELL_INCOMPLETE, false};
constexpr Side BUY{planning::SIDE_BUY, BUY_INCOMPLETE, true};

// Adds up the rows of the symbol and gives 0 when there are none, so a holding that was sold out
// matches an expected 0. Only the position's symbol is normalized here, so `symbol` must already
// be in that form.
double held_shares(const std::vector<planning::BrokerPosition>& positions, const std::string& symbol) {
  double held = 0;
  for (const auto& p : positions)
    if (text::normalize_symbol(p.symbol) == symbol) held += p.quantity;
  return held;
}

// Waits, bounded, until the positions show the child's fill, so the next child, the buy phase and
// the final check are never sized from positions that do not have it yet.
std::optional<std::string> wait_for_positions(Run& run, const std::string& symbol, double expected) {
  const auto deadline = tws::Clock::now() + timing().position_wait;
  for (;;) {
    auto positions = read_execution_stage_with_reconnect<std::vector<planning::BrokerPosition>>(
        STAGE_POSITIONS, run.client, run.request, run.account, read_positions);
    if (!positions) return positions.error();
    // Holdings are doubles, so they are compared within a tolerance. After a sale of 30 out of 100
    // this waits for 70.
    if (std::fabs(held_shares(*positions, symbol) - expected) <= planning::SHARE_TOLERANCE) return std::nullopt;
    // Gives up rather than sleep past the deadline: with a wait of 10 seconds and a poll of 2, a
    // miss at second 9 ends it, since 11 is beyond 10.
    if (tws::Clock::now() + timing().position_poll > deadline) return position_not_reflected(symbol);
    std::this_thread::sleep_for(timing().position_poll);
  }
}

// Works one target of the phase to completion, child by child; the text of the first failure.
std::optional<std::string> work_target(Run& run, const Side& side, const ExecutionTargetRequest& target) {
  const auto& r = run.request;
  // k numbers the children of this target from 1, while run.sent counts across targets. The loop
  // ends on a failure, on a delta of zero, or after the child that covers all that remained.
  for (std::uint64_t k = 1;; ++k) {
    // The first child of the run goes out without a pause; later ones wait the interval even when
    // the target or the phase has changed.
    if (run.sent > 0) std::this_thread::sleep_for(std::chrono::seconds(r.childOrderIntervalSeconds));
    // Read after the pause and for each child, so that quantity, price and cash rest on current
    // figures and not on those that selected the target.
    auto snapshot = fresh_execution_snapshot(run.client, r, run.account, {target.symbol}, r.executionSession);
    if (!snapshot) return snapshot.error();
    auto prepared = prepare_child(r, side.name, target, *snapshot, k);
    if (!prepared) return prepared.error();
    if (!*prepared) return std::nullopt;
    auto& [child, contract, quantity, remaining, held_before] = **prepared;
    child.sequence = run.sent + 1;
    // A managed gateway saved while the run is under way stops it here, right before the next
    // order goes out, as it stopped the run's start.
    if (managed_gateway::READONLY.load()) return std::string(MANAGED_GATEWAY_READ_ONLY);
    ChildContext context{run.fill_timeout, run.client, r, run.account, contract, run.progress, r.executionSession};
    auto receipt = submit_and_wait(context, run.next_order_id, child);
    if (!receipt) return receipt.error();
    // Worked out before the receipt is moved away. The receipt is stored even when the fill is
    // partial, so a failed run still reports that order.
    const bool complete = planning::filled_completely(receipt->status == STATUS_FILLED, receipt->requestedQuantity,
                                                     receipt->filledQuantity);
    (side.buy ? run.buys : run.sells).push_back(std::move(*receipt));
    if (!complete) return std::string(side.incomplete);
    ++run.next_order_id;
    ++run.sent;
    const double moved = side.buy ? static_cast<double>(quantity) : -static_cast<double>(quantity);
    if (auto late = wait_for_positions(run, target.symbol, held_before + moved)) return late;
    // With 70 remaining and a child of 30 the loop goes on; a child of 40 against the 40 then
    // remaining ends it without another snapshot.
    if (quantity == remaining) return std::nullopt;
  }
}

// Selects the phase's targets against `selection` (a target whose delta cannot be computed is
// left out) and works each one in turn.
std::optional<std::string> run_phase(Run& run, const Side& side, const FreshExecutionSnapshot& selection) {
  const planning::SnapshotIndex index(selection);
  for (const auto& target : run.targets) {
    auto delta = index.target_delta(target);
    // A delta of -5 is worked in the sell phase and skipped in the buy phase, +5 the other way
    // round, and 0 in neither.
    if (!delta || *delta == 0 || (*delta > 0) != side.buy) continue;
    if (auto failure = work_target(run, side, target)) return failure;
  }
  return std::nullopt;
}

// Sell phase, buy phase and the final check; a failed receipt, a filled one, or (only for an
// invalid final holding) an error.
std::expected<IbkrExecutionReceipt, std::string> trade(Run& run) {
  const auto& r = run.request;
  // Moves the orders gathered so far out of the run, so it can be called once only and its result
  // must be returned.
  auto failed = [&](std::string message) {
    run.client.disconnect();
    return execution_receipt(r, run.account, RECEIPT_FAILED, std::move(message), std::move(run.sells),
                             std::move(run.buys), run.started_at);
  };

  if (auto failure = run_phase(run, SELL, run.pre_trade)) return failed(std::move(*failure));

  // The sells have changed cash and holdings, so all symbols are read again; the buys are selected
  // and paid for from this snapshot.
  auto post_sell = fresh_execution_snapshot(run.client, r, run.account, r.executionSymbols, r.executionSession);
  if (!post_sell) return failed(post_sell.error());
  if (auto valid = validate_fresh_execution_snapshot(r, run.targets, *post_sell); !valid) return failed(valid.error());
  // The cash for the whole buy phase is checked before its first order, so the phase does not
  // begin when the later buys cannot be paid for. prepare_child checks each buy again on its own.
  auto cash = planning::required_buy_cash(run.targets, *post_sell, r.limitPriceBandPercent);
  if (!cash) return failed(cash.error());
  // The negated comparison also fails when either amount is not a number.
  if (!(*cash <= post_sell->totalCashValue + planning::MONEY_TOLERANCE)) return failed(std::string(BUY_PHASE_CASH_SHORT));
  if (auto failure = run_phase(run, BUY, *post_sell)) return failed(std::move(*failure));

  auto final_positions = read_execution_stage_with_reconnect<std::vector<planning::BrokerPosition>>(
      STAGE_FINAL_POSITIONS, run.client, r, run.account, read_positions);
  if (!final_positions) return failed(final_positions.error());
  auto reached = positions_reach_targets(run.targets, *final_positions);
  if (!reached) return std::unexpected(reached.error());
  if (!*reached) return failed(std::string(FINAL_POSITIONS_MISMATCH));
  run.client.disconnect();
  return execution_receipt(r, run.account, RECEIPT_FILLED,
                           std::string(is_paper_account(run.account) ? PAPER_COMPLETED : LIVE_COMPLETED),
                           std::move(run.sells), std::move(run.buys), run.started_at);
}

}  // namespace

// Stops at the first target whose delta is not zero. An empty target list counts as reached, and a
// delta that cannot be computed is an error rather than a mismatch.
std::expected<bool, std::string> positions_reach_targets(const std::vector<ExecutionTargetRequest>& targets,
                                                         const std::vector<planning::BrokerPosition>& positions) {
  const planning::SnapshotIndex index(positions);
  for (const auto& target : targets) {
    auto delta = index.target_delta(target);
    if (!delta) return std::unexpected(delta.error());
    if (*delta != 0) return false;
  }
  return true;
}

// Has three outcomes: an error text, an empty value when the target is already met, or a child
// ready to submit. Quantity, price, cash check and heldBefore all come from the one snapshot
// passed in, so they agree with each other.
std::expected<std::optional<PreparedChild>, std::string> prepare_child(const planning::IbkrExecutionRequest& request,
                                                                     std::string_view side,
                                                                     const ExecutionTargetRequest& target,
                                                                     const FreshExecutionSnapshot& snapshot,
                                                                     std::uint64_t number) {
  const bool buy = side == planning::SIDE_BUY;
  if (auto valid = validate_fresh_execution_snapshot(request, {target}, snapshot); !valid)
    return std::unexpected(valid.error());
  // Paces a single child against this snapshot's market clock; execute_plan has already judged the
  // whole sequence.
  if (auto pacing = planning::validate_session_pacing(request, snapshot.marketClock, 1, planning::PacingMode::single);
      !pacing)
    return std::unexpected(pacing.error());
  auto delta = planning::target_delta(target, snapshot.positions);
  if (!delta) return std::unexpected(delta.error());
  if (*delta == 0) return std::nullopt;
  // The holding has passed the target since it was selected, for instance a delta of +5 during a
  // sell. The run fails here instead of trading back.
  if ((*delta > 0) != buy) return std::unexpected(std::string(buy ? BUY_REVERSED : SELL_REVERSED));

  // Receives the whole delta and decides how much of it this child takes; a quantity below
  // `remaining` means that more children follow.
  auto sized = planning::size_child(request, request.intentId, target, snapshot.quotes, *delta, number);
  if (!sized) return std::unexpected(sized.error());
  auto contract = contract_for_target(target, snapshot);
  if (!contract) return std::unexpected(contract.error());
  // Written so that a cash value that is not a number fails it.
  if (buy && !(static_cast<double>(sized->quantity) * sized->price <= snapshot.totalCashValue + planning::MONEY_TOLERANCE))
    return std::unexpected(std::string(BUY_CHILD_CASH_SHORT));

  PreparedChild prepared;
  prepared.order.childId = std::move(sized->childId);
  prepared.order.symbol = target.symbol;
  prepared.order.side = std::string(sized->side);
  prepared.order.orderType = std::string(sized->orderType);
  prepared.order.requestedQuantity = static_cast<double>(sized->quantity);
  // Order types other than limit carry 0 here.
  prepared.order.limitPrice = sized->orderType == planning::ORDER_TYPE_LIMIT ? sized->price : 0;
  prepared.contract = std::move(*contract);
  prepared.quantity = sized->quantity;
  prepared.remaining = sized->remaining;
  // work_target adds the signed fill to this figure to know which holding to wait for, so it must
  // come from the snapshot the child was sized from.
  prepared.heldBefore = held_shares(snapshot.positions, target.symbol);
  return prepared;
}

std::string position_not_reflected(std::string_view symbol) {
  return std::string(symbol) + " positions did not show the filled child in time; no later child was submitted";
}

// The environment follows from the account in use, and completedAt is the moment of this call, so
// the receipt is built only once the work has ended.
IbkrExecutionReceipt execution_receipt(const planning::IbkrExecutionRequest& request, std::string_view account,
                                       std::string_view status, std::string message,
                                       std::vector<BrokerOrderReceipt> sells, std::vector<BrokerOrderReceipt> buys,
                                       std::string started_at) {
  IbkrExecutionReceipt receipt;
  receipt.intentId = request.intentId;
  receipt.localAccountHash = request.localAccountHash;
  receipt.accountEnvironment = is_paper_account(account) ? "paper" : "live";
  receipt.status = std::string(status);
  receipt.message = std::move(message);
  receipt.sellOrders = std::move(sells);
  receipt.buyOrders = std::move(buys);
  receipt.startedAt = std::move(started_at);
  receipt.completedAt = now_text();
  receipt.executionSession = request.executionSession;
  return receipt;
}

// Takes its own copy of the request because client id, account and symbols are replaced on the way
// by those actually used.
std::expected<IbkrExecutionReceipt, std::string> execute_plan(planning::IbkrExecutionRequest request,
                                                                   const progress::Sink* progress) {
  // Read once: a change during the run has no effect on it.
  if (managed_gateway::READONLY.load()) return std::unexpected(std::string(MANAGED_GATEWAY_READ_ONLY));

  // Released in reverse order: the account's mutex, then the gateway (one second later).
  auto gateway = claim_gateway_operation();
  if (!gateway) return std::unexpected(gateway.error());
  // The gateway lock comes before the account's mutex; code that takes both must keep this order,
  // or two threads could wait for each other.
  auto account_mutex = account_execution_mutex(request.localAccountHash);
  if (!account_mutex) return std::unexpected(account_mutex.error());
  PoisonableLock account_lock(**account_mutex);
  if (account_lock.poisoned()) return std::unexpected(std::string(ACCOUNT_LOCK_UNAVAILABLE));
  if (auto lease = claim_process_account_lease(request.localAccountHash); !lease)
    return std::unexpected(lease.error());

  const std::string started_at = now_text();
  auto connected = connect_account(request.host, request.port, request.clientId, request.account,
                                   request.localAccountHash,
                                   {CONNECTION_FAILED, ACCOUNTS_REQUEST_FAILED, ACCOUNT_CHANGED_AFTER_PLAN});
  if (!connected) return std::unexpected(connected.error());
  // Points into `connected`, as `account` does; both are good only until their contents move into
  // the Run.
  auto* client = &connected->client;
  auto* account = &connected->account;
  // The id may be the fallback and the account the first managed one, so both are written back for
  // reconnects to ask for the same.
  request.clientId = static_cast<std::int32_t>(client->client_id());
  request.account = *account;

  // Comes before the allowlist, symbols and targets, which are built from the verified strategies.
  // The local clock is used here; the gateway's time is applied once a snapshot has been read.
  auto verified = planning::verify_signed_strategies(request.executionStrategyIds, request.executionSession,
                                                     request.signedStrategies, wall_clock::now());
  if (!verified) return std::unexpected(verified.error());
  if (auto authorized = planning::verify_execution_authorizations(request.signedAuthorizations,
                                                                  request.localAccountHash, *verified,
                                                                  wall_clock::now());
      !authorized)
    return std::unexpected(authorized.error());

  const std::set<std::string> allowlist = planning::due_signed_allowlist(*verified);
  auto symbols = planning::normalize_execution_symbols(request.executionSymbols, allowlist, request.exitSignals, *verified);
  if (!symbols) return std::unexpected(symbols.error());
  // trade reads its snapshot after the sells for this list, so it must hold the normalized
  // symbols.
  request.executionSymbols = *symbols;
  const std::set<std::string> symbol_set(symbols->begin(), symbols->end());
  auto normalized_targets = planning::normalize_execution_targets(request, symbol_set);
  if (!normalized_targets) return std::unexpected(normalized_targets.error());

  // This one snapshot serves the checks and the derivation that follow, and then becomes the run's
  // pre_trade.
  auto snapshot = fresh_execution_snapshot(*client, request, *account, *symbols, request.executionSession);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (auto proposals = planning::validate_exit_proposals(*normalized_targets, snapshot->positions, allowlist);
      !proposals)
    return std::unexpected(proposals.error());
  if (auto times = planning::validate_signed_strategy_times(*verified, snapshot->serverTime); !times)
    return std::unexpected(times.error());
  // The request's normalized targets are only an input here; the derived ones are what is checked
  // and traded from this point on.
  auto targets = planning::derive_signed_execution_targets(request, *verified, *normalized_targets, *symbols, *snapshot);
  if (!targets) return std::unexpected(targets.error());
  if (auto exits = planning::validate_allowlist_exits(*targets, snapshot->positions, allowlist); !exits)
    return std::unexpected(exits.error());
  if (auto valid = validate_fresh_execution_snapshot(request, *targets, *snapshot); !valid)
    return std::unexpected(valid.error());
  if (auto estimate = planning::validate_execution_estimate(*targets, *snapshot, request.maxSingleOrderNotional,
                                                            request.limitPriceBandPercent);
      !estimate)
    return std::unexpected(estimate.error());
  // Counts the children of the whole run, so that pacing can be refused before the first order and
  // not halfway through.
  auto children = planning::estimated_execution_child_count(*targets, *snapshot, request.maxSingleOrderNotional,
                                                            request.limitPriceBandPercent);
  if (!children) return std::unexpected(children.error());
  if (auto pacing = planning::validate_session_pacing(request, snapshot->marketClock, *children,
                                                      planning::PacingMode::sequential);
      !pacing)
    return std::unexpected(pacing.error());
  const std::uint64_t fill_timeout = planning::effective_fill_timeout(request);

  auto order_id = client->next_valid_order_id(tws::Clock::now() + timing().request_timeout);
  if (!order_id) return std::unexpected("Unable to allocate an IBKR order ID: " + order_id.error());
  // Checked before the id is narrowed to 32 bits: 2,147,483,648 would no longer fit. Negative ids
  // are refused as well.
  if (*order_id < 0 || *order_id > std::numeric_limits<std::int32_t>::max())
    return std::unexpected("Unable to allocate an IBKR order ID: " + std::to_string(*order_id) +
                           " is outside the order id range");

  // From here only `run` may be used, as its sources have been moved from. Being declared last, it
  // is destroyed first, so its client is gone before the account and gateway locks are released.
  Run run{std::move(*client),  std::move(request), std::move(*account), progress, fill_timeout,
          static_cast<std::int32_t>(*order_id), 0, {}, {}, started_at, std::move(*targets), std::move(*snapshot)};
  return trade(run);
}

}  // namespace ibkr
