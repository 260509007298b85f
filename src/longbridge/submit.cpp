/*
 * Carries one child order from request body to receipt. submit_and_wait runs the steps in order:
 * build the body, post it, poll the order to a state, then poll the account until its position has
 * moved by the filled shares. Each step hands its error back as text and the first one stops the
 * child, so a later step can rely on the order id and state that the earlier ones produced. The
 * steps share only the caller's submission counter and receipt list. Sleeping and deadlines go
 * through ExecutionEnvironment, so a supplied clock drives all the polling loops.
 */
#include "longbridge/submit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "base/build_settings.hpp"
#include "base/crypto.hpp"
#include "base/records.hpp"
#include "base/text.hpp"
#include "longbridge/fresh_snapshot.hpp"
#include "longbridge/quote/symbols.hpp"
#include "longbridge/rest/reconcile.hpp"
#include "longbridge/rest/rest.hpp"
#include "planning/child_outcome.hpp"
#include "planning/sizing.hpp"

namespace longbridge {
namespace {

using planning::TradingSession;

// The broker's own word for a complete fill; the program's "Filled" is not enough, as it
// would not tell a fill from a word the table does not know.
constexpr std::string_view BROKER_FILLED = "FilledStatus";

// The empty string for a closed session never reaches a request, because
// build_submit_order_request refuses that session first. Having no default label lets the compiler
// warn when a session is added to the enum and not handled here.
std::string_view outside_rth(TradingSession session) {
  switch (session) {
    case TradingSession::regular: return "RTH_ONLY";
    case TradingSession::overnight: return "OVERNIGHT";
    case TradingSession::pre_market:
    case TradingSession::after_hours: return "ANY_TIME";
    case TradingSession::closed: break;
  }
  return "";
}

// Rounds to cents and always writes both digits: 12.5 becomes "12.50" and 101.239 becomes
// "101.24". snprintf is bounded by the buffer, so a huge price is cut short, not written past the
// end.
std::string two_decimals(double price) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", price);
  return text;
}

// Compares the whole text, so these two errors must arrive here unaltered; one with a prefix or
// suffix added would count as a final refusal and would not be resent.
bool is_ambiguous(std::string_view error) {
  return error == SUBMISSION_REQUEST_FAILED || error == SUBMISSION_RESPONSE_INVALID;
}

// An empty broker message becomes none, which the progress and order receipt records write as null
// instead of as an empty text.
std::optional<std::string> message_of(const LongbridgeOrderState& order) {
  if (order.msg.empty()) return std::nullopt;
  return order.msg;
}

// The subtraction is done unsigned because negating the smallest int64 would overflow. -5 gives 5,
// and -2^63 gives 2^63, which only the unsigned type can hold.
std::uint64_t magnitude(std::int64_t delta) {
  return delta < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(delta) : static_cast<std::uint64_t>(delta);
}

}  // namespace

std::string position_not_reflected(std::string_view symbol) {
  return "Longbridge position for " + std::string(symbol) +
         " did not reflect the filled order; remaining orders were stopped";
}

void ExecutionEnvironment::pause(std::chrono::milliseconds duration) const {
  if (sleep) sleep(duration);
  else std::this_thread::sleep_for(duration);
}

std::string client_request_id(std::string_view intent_id, std::string_view child_id) {
  // The NULs keep the parts apart: without them, intent "a" with child "bc" and intent "ab" with
  // child "c" would hash alike. Changing the order, the separators or the channel text changes
  // every id, and a repeat of an earlier child would then no longer carry the id it was first sent
  // with.
  std::string material(build_settings::current().build_channel);
  material += '\0';
  material += intent_id;
  material += '\0';
  material += child_id;
  return crypto::sha256_hex(material);
}

std::expected<LongbridgeSubmitOrderRequest, std::string> build_submit_order_request(
    std::string_view intent_id, const LongbridgeChildOrder& child) {
  // Checks run on the normalized ticker, which must be bare: one that still holds a dot is refused
  // before broker_symbol turns it into the broker's form. The finite test turns away NaN and
  // infinity, the last one zero and negative prices.
  const std::string symbol = text::normalize_symbol(child.symbol);
  if (symbol.empty() || symbol.find('.') != std::string::npos || child.quantity == 0 || !std::isfinite(child.price) ||
      !(child.price > 0))
    return std::unexpected(std::string(CHILD_ORDER_INVALID));
  // Both side words are tested, so an unknown side is an error and cannot fall through to a buy.
  const bool sell = child.side == planning::SIDE_SELL;
  if (!sell && child.side != planning::SIDE_BUY) return std::unexpected(std::string(CHILD_ORDER_SIDE_INVALID));
  if (child.session == TradingSession::closed) return std::unexpected(std::string(planning::US_SESSION_CLOSED));

  LongbridgeSubmitOrderRequest body;
  body.symbol = symbols::broker_symbol(symbol);
  body.order_type = "LO";
  body.submitted_price = two_decimals(child.price);
  body.submitted_quantity = std::to_string(child.quantity);
  body.side = sell ? "Sell" : "Buy";
  body.outside_rth = std::string(outside_rth(child.session));
  body.time_in_force = "Day";
  // Reconciliation finds the order by this remark.
  body.remark = std::string(REMARK_PREFIX) + child.childId;
  // Price and quantity take no part in the id, so a body rebuilt for the same intent and child
  // carries the same one even if its price has changed.
  body.client_request_id = client_request_id(intent_id, child.childId);
  return body;
}

std::expected<std::string, std::string> submit_order(const OAuthSettings& settings, const StoredOAuthSession& session,
                                                     const LongbridgeSubmitOrderRequest& body,
                                                     const ExecutionEnvironment& environment) {
  auto reply = api_post_json(session.access_token, settings.api_base_url, ORDER_PATH, body);
  if (reply) return parse_submit_order_response(*reply);
  if (!is_ambiguous(reply.error())) return std::unexpected(reply.error());

  // The order may stand at the broker: the identical body, same client request id, once more.
  environment.pause(RESUBMIT_PAUSE);
  auto again = api_post_json(session.access_token, settings.api_base_url, ORDER_PATH, body);
  // From here on every failure gets the unknown-outcome suffix, even a plain refusal of the second
  // post, because the first post may already have created the order.
  if (!again) return std::unexpected(again.error() + std::string(OUTCOME_UNKNOWN_AFTER_RETRY));
  auto order_id = parse_submit_order_response(*again);
  if (!order_id) return std::unexpected(order_id.error() + std::string(OUTCOME_UNKNOWN_AFTER_RETRY));
  return order_id;
}

std::expected<LongbridgeOrderState, std::string> wait_for_order(const OAuthSettings& settings,
                                                               const StoredOAuthSession& session,
                                                               std::string_view order_id,
                                                               std::uint64_t fill_timeout_seconds,
                                                               const ExecutionEnvironment& environment) {
  // A read that fails tells nothing about the order, which may still be working: the wait goes
  // on to its deadline and the order is cancelled there all the same. A read refused for the rate
  // limit is sent again only while the deadline allows.
  std::string last_error;
  // Both polling loops and the read after a failed cancel go through here. The time left to the
  // deadline becomes the read's patience with refusals: a deadline already past gives 0 instead of
  // a negative wait, and a distant one is capped at REFUSAL_PATIENCE.
  const auto read = [&](std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - environment.monotonic());
    auto state = read_order_detail(settings, session.access_token, order_id,
                                   std::clamp(left, std::chrono::milliseconds(0), REFUSAL_PATIENCE));
    // Keeps the latest failure only, and a later good read does not clear it. It is returned
    // solely when no read after the cancel succeeded, so it is never empty of cause there.
    if (!state) last_error = state.error();
    return state;
  };
  auto deadline = environment.monotonic() + std::chrono::seconds(fill_timeout_seconds);
  // The deadline is tested after the read, so even a timeout of 0 reads the order once. With a
  // timeout of 3 seconds and instant reads, the order is read at 0, 1, 2 and 3 seconds before the
  // cancel goes out.
  for (;;) {
    auto state = read(deadline);
    if (state && is_terminal(*state)) return state;
    if (environment.monotonic() >= deadline) break;
    environment.pause(POLL_INTERVAL);
  }

  if (auto cancelled = cancel_order(session.access_token, settings.api_base_url, order_id); !cancelled) {
    // The broker refuses to cancel an order that has just filled: one more read tells a fill
    // that raced the cancel from a cancel that truly failed, and a known final state is reported
    // as it stands rather than as a failed cancel. A cancel whose answer was lost is not sent
    // again: the order stays unresolved, for reconciliation to settle.
    auto after = read(environment.monotonic() + POLL_INTERVAL);
    if (after && is_terminal(*after)) return after;
    return std::unexpected(cancelled.error());
  }
  // The cancel is confirmed by a final state; when the broker cannot be read at all meanwhile,
  // nothing is known of the order and it stays unresolved.
  deadline = environment.monotonic() + CANCEL_WAIT;
  // Holds only states read after the cancel. One from the first loop is not carried over, since it
  // could not show what the cancel did.
  std::optional<LongbridgeOrderState> last;
  for (;;) {
    auto state = read(deadline);
    if (state && is_terminal(*state)) return state;
    if (state) last = std::move(*state);
    if (environment.monotonic() >= deadline) break;
    environment.pause(POLL_INTERVAL);
  }
  // This state is not final, yet it is returned as a success. Callers must therefore look at the
  // status and the executed quantity, as submit_and_wait does, and not take a value to mean a
  // fill.
  if (last) return std::move(*last);
  return std::unexpected(last_error);
}

void emit_progress(const progress::Sink* channel, const planning::PreparedExternalExecution& prepared,
                   const LongbridgeChildOrder& child, std::uint64_t sequence, std::string_view order_id,
                   std::string_view status, const std::optional<std::string>& message, double filled_quantity,
                   double average_fill_price, const Clock& clock) {
  if (channel == nullptr) return;
  LongbridgeExecutionProgress event;
  event.intentId = prepared.intentId;
  event.childId = child.childId;
  event.sequence = sequence;
  event.orderId = std::string(order_id);
  event.symbol = child.symbol;
  event.side = child.side;
  event.requestedQuantity = static_cast<double>(child.quantity);
  event.filledQuantity = filled_quantity;
  event.orderType = std::string(ORDER_TYPE_LIMIT);
  event.limitPrice = child.price;
  event.averageFillPrice = average_fill_price;
  event.status = std::string(status);
  // If the time cannot be produced, the event still goes out with an empty timestamp.
  event.at = now_rfc3339(clock).value_or(std::string());
  event.message = message;
  event.executionSession = child.session;
  event.route = std::string(planning::session_route(child.session));
  // A message the page cannot take must not end a run whose orders are already at the broker.
  try {
    (void)channel->send(records::write(event));
  } catch (...) {
  }
}

// Symbol, side, fill and times come from the broker's state, while quantity, limit price and
// session come from the child, so the receipt sets what was asked beside what the broker reports.
LongbridgeOrderReceipt receipt_from_order(const LongbridgeChildOrder& child, std::uint64_t sequence,
                                          const LongbridgeOrderState& order, const Clock& clock) {
  LongbridgeOrderReceipt receipt;
  receipt.childId = child.childId;
  receipt.sequence = sequence;
  receipt.orderId = order.order_id;
  receipt.symbol = order.symbol;
  receipt.side = order.side;
  receipt.requestedQuantity = static_cast<double>(child.quantity);
  receipt.filledQuantity = order.executed_quantity;
  receipt.orderType = std::string(ORDER_TYPE_LIMIT);
  receipt.limitPrice = child.price;
  receipt.averageFillPrice = order.executed_price;
  receipt.status = std::string(normalized_status(order));
  receipt.submittedAt = epoch_to_rfc3339(order.submitted_at, clock);
  receipt.completedAt = epoch_to_rfc3339(order.updated_at, clock);
  receipt.message = message_of(order);
  receipt.executionSession = child.session;
  receipt.route = std::string(planning::session_route(child.session));
  return receipt;
}

std::expected<void, std::string> wait_for_position_reflection(const OAuthSettings& settings,
                                                              const StoredOAuthSession& session,
                                                              const planning::ExternalExecutionTarget& target,
                                                              std::int64_t delta_before, double executed_quantity,
                                                              const ExecutionEnvironment& environment) {
  // Works on whole shares and ignores the delta's sign, so buys and sells share one rule. A delta
  // of -100 with 40 shares executed leaves 60 expected; 120 executed against 100 gives 0, where a
  // plain unsigned subtraction would wrap to a huge number and let any position pass.
  const std::uint64_t executed = planning::saturating_u64(std::round(executed_quantity));
  const std::uint64_t before = magnitude(delta_before);
  const std::uint64_t expected_remaining = executed > before ? 0 : before - executed;
  const auto deadline = environment.monotonic() + POSITION_WAIT;
  for (;;) {
    auto snapshot = read_execution_snapshot(session.local_account_id, {target.symbol}, settings, session,
                                            environment.read_quotes, environment.clock);
    // Unlike a failed order read in wait_for_order, a failed snapshot ends this wait at once.
    if (!snapshot) return std::unexpected(snapshot.error());
    auto delta = planning::external_target_delta(target, *snapshot);
    if (!delta) return std::unexpected(delta.error());
    // A delta smaller than expected also passes. The test comes before the deadline check, so a
    // slow snapshot that already shows the fill still counts.
    if (magnitude(*delta) <= expected_remaining) return {};
    if (environment.monotonic() >= deadline) return std::unexpected(position_not_reflected(target.symbol));
    environment.pause(POLL_INTERVAL);
  }
}

std::optional<std::string> submit_and_wait(const ChildContext& context, const planning::ExternalExecutionTarget& target,
                                           const LongbridgeChildOrder& child, std::int64_t delta_before,
                                           std::uint64_t& submitted, std::vector<LongbridgeOrderReceipt>& receipts) {
  const auto& env = context.environment;
  auto body = build_submit_order_request(context.prepared.intentId, child);
  // An error here means nothing was sent: the counter and the receipts are untouched.
  if (!body) return body.error();
  auto order_id = submit_order(context.settings, context.session, *body, env);
  if (!order_id) return order_id.error();
  // Counted only once an order id is in hand, so a failed submission uses up no sequence number.
  // Both progress messages and the receipt carry this same number.
  const std::uint64_t sequence = ++submitted;
  emit_progress(context.progress, context.prepared, child, sequence, *order_id, STATUS_SUBMITTED, std::nullopt, 0, 0,
                env.clock);

  // A wait that could read no state leaves the order unresolved, with no receipt: its id went out
  // in the message above, for reconciliation to settle.
  auto order = wait_for_order(context.settings, context.session, *order_id, context.prepared.fillTimeoutSeconds, env);
  if (!order) return order.error();
  emit_progress(context.progress, context.prepared, child, sequence, order->order_id, normalized_status(*order),
                message_of(*order), order->executed_quantity, order->executed_price, env.clock);
  // Appended before the fill is judged, so a partly filled or cancelled child still leaves its
  // executed shares in the receipts.
  receipts.push_back(receipt_from_order(child, sequence, *order, env.clock));
  // The raw broker status is compared here, not the normalized word used in the messages. Anything
  // but a sell gets the buy text, which holds because the request builder has already refused
  // other sides.
  if (!planning::filled_completely(order->status == BROKER_FILLED, static_cast<double>(child.quantity),
                                  order->executed_quantity))
    return std::string(child.side == planning::SIDE_SELL ? SELL_CHILD_INCOMPLETE : BUY_CHILD_INCOMPLETE);

  // delta_before must be measured before this child is submitted. With 300 shares to go and 100
  // filled, 200 are expected to remain; a delta taken after the fill would be 200, lower the
  // expectation to 100 and make the wait time out.
  auto reflected = wait_for_position_reflection(context.settings, context.session, target, delta_before,
                                                order->executed_quantity, env);
  if (!reflected) return reflected.error();
  return std::nullopt;
}

// Status and message are taken as given and not checked against the orders. The completion time is
// read during this call, so it belongs after the last child has ended.
LongbridgeExecutionReceipt execution_receipt(const planning::PreparedExternalExecution& prepared,
                                             std::string_view status, std::string message,
                                             std::vector<LongbridgeOrderReceipt> sells,
                                             std::vector<LongbridgeOrderReceipt> buys, std::string started_at,
                                             const Clock& clock) {
  LongbridgeExecutionReceipt receipt;
  receipt.intentId = prepared.intentId;
  receipt.localAccountHash = prepared.localAccountHash;
  receipt.accountEnvironment = "live";
  receipt.status = std::string(status);
  receipt.message = std::move(message);
  receipt.sellOrders = std::move(sells);
  receipt.buyOrders = std::move(buys);
  receipt.startedAt = std::move(started_at);
  receipt.completedAt = now_rfc3339(clock).value_or(std::string());
  receipt.executionSession = prepared.executionSession;
  return receipt;
}

}  // namespace longbridge
