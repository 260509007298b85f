/*
 * Takes one child order from a TWS order it builds to a finished receipt. submit_and_wait drives
 * the steps in a fixed order: build, place, follow the update stream and, while the status is
 * still not terminal, pursue the order by cancel and reconciliation. One OrderState passes through
 * these steps; reports raise its fill and set its status, and that status decides whether the
 * pursuit runs. An error is returned only when the order is known not to have been placed. After
 * that point trouble goes into the state's message, and the child still ends in a receipt.
 */
#include "ibkr/submit.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <thread>
#include <variant>
#include <vector>

#include "base/wall_clock.hpp"
#include "base/crypto.hpp"
#include "base/records.hpp"
#include "base/text.hpp"
#include "ibkr/connection.hpp"
#include "ibkr/list_reading.hpp"
#include "ibkr/timing_profile.hpp"
#include "tws/encode.hpp"
#include "tws/protocol.hpp"
#include "planning/child_outcome.hpp"
#include "planning/signed_envelope.hpp"
#include "planning/sizing.hpp"

namespace ibkr {

namespace {

// Status words from the gateway are checked against this list before they are stored, so the code
// here leaves one of these nine in OrderState::status.
constexpr std::array<std::string_view, 9> STATUSES = {
    STATUS_API_PENDING,   STATUS_PENDING_SUBMIT, STATUS_PENDING_CANCEL, STATUS_PRE_SUBMITTED, STATUS_SUBMITTED,
    STATUS_API_CANCELLED, STATUS_CANCELLED,      STATUS_FILLED,         STATUS_INACTIVE};

// The TWS order's outsideRth flag: set for every session but the regular one.
bool outside_rth(planning::TradingSession session) {
  using planning::TradingSession;
  // The closed session leaves the flag off, as the regular one does.
  return session == TradingSession::pre_market || session == TradingSession::after_hours ||
         session == TradingSession::overnight;
}

// A reported quantity raises the fill; an absent or non-numeric one leaves it.
void raise_filled(double& filled, const std::optional<double>& reported) {
  // Reports may repeat or arrive out of order, so the fill only grows: with 30 recorded, a late
  // report of 20 leaves 30.
  if (reported && !std::isnan(*reported) && *reported > filled) filled = *reported;
}

// The first positive id is kept for good and a zero is passed over. Reconciliation matches
// executions and completed orders by this id, so replacing it could tie the state to another
// order.
void learn_perm_id(OrderState& state, const std::optional<std::int64_t>& perm_id) {
  if (!state.perm_id && perm_id && *perm_id > 0) state.perm_id = perm_id;
}

// False for a status word outside the nine names: it tells nothing this program can act on.
bool apply_status(OrderState& state, const tws::OrderStatus& status) {
  // An unknown word is rejected before any field is taken, so its quantity, price and permanent id
  // are dropped with it.
  if (!is_order_status(status.status)) return false;
  state.status = status.status;
  raise_filled(state.filled, status.filled);
  // A zero average, as sent before the first fill, must not wipe out a price already learned from
  // executions.
  if (status.average_fill_price && *status.average_fill_price > 0) state.average_price = *status.average_fill_price;
  learn_perm_id(state, status.perm_id);
  return true;
}

// False when the report was counted before.
bool apply_execution(OrderState& state, const tws::ExecutionDetails& execution) {
  // The permanent id is read before the duplicate check, so even a repeated report can supply it.
  learn_perm_id(state, execution.perm_id);
  if (!state.executions.add(execution)) return false;
  // The tally's total and the quantity in a status are both cumulative, so the larger one is taken
  // and they are not added. With 60 from a status, executions of 40 and then 20 leave the fill at
  // 60.
  raise_filled(state.filled, state.executions.filled());
  if (auto average = state.executions.average_price()) state.average_price = *average;
  return true;
}

// What one report on an order's update stream told.
enum class Report { ignored, seen, status, terminal, execution };

// Folds one message into the state and tells wait_for_order what to do next. Status, terminal and
// execution lead to a progress event; seen only proves that the gateway has reported on this
// order; ignored counts as no report at all.
Report apply_report(OrderState& state, const tws::Message& message) {
  if (const auto* status = std::get_if<tws::OrderStatus>(&message)) {
    if (!apply_status(state, *status)) return Report::ignored;
    return is_terminal_status(state.status) ? Report::terminal : Report::status;
  }
  if (const auto* execution = std::get_if<tws::ExecutionDetails>(&message))
    return apply_execution(state, *execution) ? Report::execution : Report::seen;
  // An open-order message gives only the permanent id here; its status is not taken over.
  if (const auto* open = std::get_if<tws::OpenOrder>(&message)) {
    learn_perm_id(state, open->order.perm_id);
    return Report::seen;
  }
  return Report::ignored;
}

// Cancels the order and follows its cancel stream; a note when the cancel or its stream failed.
std::optional<std::string> wait_for_cancel_terminal(tws::Client& client, std::int32_t order_id, OrderState& state) {
  auto stream = client.cancel_order(order_id);
  if (!stream) return "IBKR cancel request failed: " + stream.error().text;
  // The deadline is fixed once, before the loop, so a run of non-terminal updates cannot stretch
  // the wait.
  const auto deadline = tws::Clock::now() + timing().cancel_wait;
  for (;;) {
    tws::Event event = client.next(*stream, deadline);
    switch (event.kind) {
      case tws::Event::Kind::message:
        if (const auto* status = std::get_if<tws::OrderStatus>(&event.message)) {
          // A terminal word counts only after apply_status has accepted it. Working states such as
          // PendingCancel keep the loop going.
          if (apply_status(state, *status) && is_terminal_status(state.status)) {
            client.release(*stream);
            return std::nullopt;
          }
        }
        continue;
      case tws::Event::Kind::failed:
        return "IBKR cancel stream failed: " + event.error;
      // An end or a timeout gives no note, which does not mean the order is finished: the caller
      // must look at state.status.
      case tws::Event::Kind::end:
        return std::nullopt;
      case tws::Event::Kind::timeout:
        client.release(*stream);
        return std::nullopt;
    }
  }
}

// Raises the fill from the day's executions and, short of a full fill, the completed orders.
std::optional<std::string> reconcile_submitted_order(tws::Client& client, const std::string& account,
                                                     std::int32_t order_id, const std::string& order_ref,
                                                     double requested_quantity, OrderState& state) {
  // The filter narrows the request to this client and account; the callback below still checks
  // each execution, because other orders of the same client come back too.
  tws::ExecutionFilter filter;
  filter.client_id = client.client_id();
  filter.account = account;
  filter.last_n_days = 1;
  auto executions = client.request_executions(filter);
  if (!executions) return "IBKR execution reconciliation request failed: " + executions.error().text;
  const auto client_id = client.client_id();
  auto read = detail::read_list(client, *executions, timing().reconciliation_gap, [&](const tws::Message& message) {
    const auto* execution = std::get_if<tws::ExecutionDetails>(&message);
    if (execution == nullptr) return;
    // Only this very order counts. The reference alone is not enough: the same plan run again the
    // same day gives its children the same references, and an earlier order's fills are not ours.
    const bool same_order = execution->order_id == order_id && execution->client_id == client_id &&
                            execution->account == account;
    // The permanent id may be known from the update stream, or from an execution matched by order
    // id earlier in this same list.
    const bool same_perm = state.perm_id && execution->perm_id == state.perm_id;
    if (!same_order && !same_perm) return;
    // Executions already counted on the update stream are recognised by the tally and not added
    // again. A match also teaches the permanent id, without which the completed-order pass below
    // can match nothing.
    apply_execution(state, *execution);
  });
  if (!read) return "IBKR execution reconciliation failed: " + read.error();
  // Full coverage settles the order, so the completed orders are not requested.
  if (planning::fills_cover(requested_quantity, state.filled)) {
    state.status = STATUS_FILLED;
    return std::nullopt;
  }

  auto completed = client.request_completed_orders(true);
  if (!completed) return "IBKR completed-order reconciliation request failed: " + completed.error().text;
  read = detail::read_list(client, *completed, timing().reconciliation_gap, [&](const tws::Message& message) {
    const auto* order = std::get_if<tws::CompletedOrder>(&message);
    // A completed order carries no order id: only its permanent id ties it to this order.
    if (order == nullptr || order->order.order_ref != order_ref || !state.perm_id ||
        order->order.perm_id != state.perm_id || !is_order_status(order->state.status))
      return;
    state.status = order->state.status;
    raise_filled(state.filled, order->order.filled_quantity);
    // A Filled status outranks the counted quantity: with 100 requested and 40 counted, the fill
    // becomes 100.
    if (state.status == STATUS_FILLED && requested_quantity > state.filled) state.filled = requested_quantity;
  });
  if (!read) return "IBKR completed-order reconciliation failed: " + read.error();
  // Fills also outrank the reported status: an order for 10 with 10 filled ends as Filled even if
  // its completed record says Cancelled.
  if (planning::fills_cover(requested_quantity, state.filled)) state.status = STATUS_FILLED;
  return std::nullopt;
}

// What a progress event and a receipt both say of a child's order.
template <class Record>
void order_fields(Record& record, const ChildContext& context, const ChildOrder& child, std::int32_t order_id,
                  const OrderState& state) {
  // Progress events and receipts share these field names, so one template keeps the two in step.
  // Fields that only one of them has are set by the caller.
  record.childId = child.childId;
  record.sequence = child.sequence;
  record.orderId = order_id;
  record.symbol = child.symbol;
  record.side = child.side;
  record.requestedQuantity = child.requestedQuantity;
  record.filledQuantity = state.filled;
  record.orderType = child.orderType;
  record.limitPrice = child.limitPrice;
  record.averageFillPrice = state.average_price;
  record.executionSession = context.session;
  record.route = context.contract.exchange;
  record.primaryExchange = context.contract.primaryExchange;
  record.contractId = context.contract.contractId;
}

}  // namespace

// The match is exact, including case.
bool is_order_status(std::string_view status) {
  for (auto name : STATUSES)
    if (name == status) return true;
  return false;
}

// This test decides whether an order is pursued. PendingCancel is not terminal: a cancel that was
// asked for may still lose to a fill.
bool is_terminal_status(std::string_view status) {
  return status == STATUS_API_CANCELLED || status == STATUS_CANCELLED || status == STATUS_FILLED ||
         status == STATUS_INACTIVE;
}

// The same child id gives the same reference on every run. Its length is constant: 8 characters of
// prefix, an underscore and 24 hex digits make 33.
std::string broker_order_ref(std::string_view child_id) {
  return std::string(ORDER_REF_PREFIX) + "_" + crypto::sha256_hex(child_id).substr(0, 24);
}

std::string now_text() { return planning::format_time(wall_clock::now()); }


std::expected<PlaceOrderRequest, std::string> build_place_order_request(const ChildContext& context,
                                                                      const ChildOrder& child) {
  const bool limit = child.orderType == planning::ORDER_TYPE_LIMIT;
  if (!limit && child.orderType != planning::ORDER_TYPE_MARKET) return std::unexpected(std::string(UNSUPPORTED_ORDER_TYPE));
  // Only limit orders pass in the other sessions, closed included; this function does not refuse
  // those.
  if (!limit && context.session != planning::TradingSession::regular)
    return std::unexpected(std::string(MARKET_ORDER_OUTSIDE_REGULAR));
  auto order = tws::build_order(child.side == planning::SIDE_BUY ? tws::OrderAction::buy : tws::OrderAction::sell,
                                child.requestedQuantity, limit ? tws::OrderKind::limit : tws::OrderKind::market,
                                limit ? std::optional<double>(child.limitPrice) : std::nullopt,
                                outside_rth(context.session), context.account, broker_order_ref(child.childId));
  if (!order) return std::unexpected("Unable to build " + child.symbol + " order: " + order.error());
  const auto& c = context.contract;
  return PlaceOrderRequest{tws::stock_contract(c.symbol, c.exchange, c.currency, c.contractId, c.primaryExchange),
                           std::move(*order)};
}

std::expected<std::optional<tws::Stream>, std::string> submit_order(ChildContext& context, std::int32_t order_id,
                                                                  const ChildOrder& child,
                                                                  const PlaceOrderRequest& request, OrderState& state) {
  auto placed = context.client.place_order(order_id, request.contract, request.order);
  if (placed) return *placed;
  // Only a frame that never left is certainly not at the broker. A write that broke part-way
  // (or after the last byte) may have placed the order: it is pursued like a lost stream.
  if (placed.error().nothing_written)
    return std::unexpected("Unable to submit " + child.symbol + " order: " + placed.error().text);
  // The state keeps its initial PendingSubmit status, so submit_and_wait goes straight to
  // pursue_order, which keeps this text as the start of the message.
  state.message = child.symbol + " order stream failed: " + placed.error().text;
  return std::nullopt;
}

std::expected<void, std::string> wait_for_order(ChildContext& context, std::int32_t order_id, const ChildOrder& child,
                                                tws::Stream stream, OrderState& state) {
  // The timeout covers the whole wait and is not renewed by events. It can only be shortened, by
  // the grace period after a full fill.
  auto deadline = tws::Clock::now() + std::chrono::seconds(context.fill_timeout_seconds);
  // Guards the duplicate-id case below: once a report has arrived on this stream, the order is
  // taken as placed and the error no longer means that nothing was sent.
  bool anything_reported = false;
  for (;;) {
    tws::Event event = context.client.next(stream, deadline);
    if (event.kind == tws::Event::Kind::failed) {
      // The gateway refused the order id itself: no order was placed, and a cancel of that id
      // would reach the order that already holds it.
      if (event.error_code == tws::DUPLICATE_ORDER_ID && !anything_reported)
        return std::unexpected("Unable to submit " + child.symbol + " order: " + event.error);
      state.message = child.symbol + " order stream failed: " + event.error;
      // A rejected order is finished at the broker: nothing is left to cancel.
      if (event.error_code == tws::ORDER_REJECTED) {
        // Inactive is terminal, so submit_and_wait skips the pursuit and its cancel. Other stream
        // failures leave the status as it was, and an unfinished order is then pursued.
        state.status = STATUS_INACTIVE;
        emit_progress(context, child, order_id, state.status, state, state.message);
      }
      break;
    }
    // An end or a timeout leaves the loop without a message; pursue_order supplies one if the
    // order is still open.
    if (event.kind != tws::Event::Kind::message) break;
    const Report report = apply_report(state, event.message);
    if (report == Report::ignored) continue;
    anything_reported = true;
    if (report == Report::seen) continue;
    emit_progress(context, child, order_id, state.status, state, std::nullopt);
    if (report == Report::terminal) break;
    // An order that fills at once may get no status at all: once its executions cover it, the
    // status is waited for only briefly.
    if (report == Report::execution && planning::fills_cover(child.requestedQuantity, state.filled))
      deadline = std::min(deadline, tws::Clock::now() + timing().fill_status_grace);
  }
  context.client.release(stream);
  // Covers an order whose executions are complete but whose final status never came. After a
  // stream failure the message is set, so this shortcut is skipped and an unfinished order is left
  // to reconciliation.
  if (!is_terminal_status(state.status) && !state.message && planning::fills_cover(child.requestedQuantity, state.filled)) {
    state.status = STATUS_FILLED;
    emit_progress(context, child, order_id, state.status, state, std::nullopt);
  }
  // Success here says only that the order was placed or may have been, not that it finished; the
  // caller checks the status.
  return {};
}

void pursue_order(ChildContext& context, std::int32_t order_id, const ChildOrder& child, OrderState& state) {
  // A message from a failed stream is kept, since it names the real cause. From here on the
  // message is set, which the append further down relies on.
  if (!state.message) state.message = child.symbol + " child did not reach a terminal state before the fill timeout";
  state.status = STATUS_PENDING_CANCEL;
  emit_progress(context, child, order_id, STATUS_PENDING_CANCEL, state, state.message);

  const std::string order_ref = broker_order_ref(child.childId);
  std::vector<std::string> notes;
  // One round cancels first and then reconciles. A terminal status from the cancel stream ends it
  // early; otherwise the fills are looked up, as the order may have filled before the cancel took
  // hold.
  auto pursue = [&] {
    if (auto note = wait_for_cancel_terminal(context.client, order_id, state)) notes.push_back(std::move(*note));
    if (is_terminal_status(state.status)) return;
    if (auto note = reconcile_submitted_order(context.client, context.account, order_id, order_ref,
                                              child.requestedQuantity, state))
      notes.push_back(std::move(*note));
  };
  pursue();
  if (!is_terminal_status(state.status)) {
    // The old connection is closed first because TWS does not accept a second connection under a
    // client id still in use.
    context.client.disconnect();
    std::this_thread::sleep_for(timing().reconnect_pause);
    auto reconnected = reconnect_execution_client(context.request, context.account);
    if (!reconnected) {
      notes.push_back("same-client reconnect for order reconciliation failed: " + reconnected.error());
    } else {
      // The context holds a reference, so this assignment replaces the caller's own client object.
      context.client = std::move(*reconnected);
      pursue();
    }
  }
  if (!is_terminal_status(state.status)) {
    // Late reports may have set the status back to a working one such as Submitted, so it is put
    // back to PendingCancel before the receipt is made.
    state.status = STATUS_PENDING_CANCEL;
    *state.message += "; broker order remains unresolved and no later child was submitted: " +
                      (notes.empty() ? std::string(NO_TERMINAL_STATE_REPORTED) : text::join(notes, "; "));
  }
  emit_progress(context, child, order_id, state.status, state, state.message);
}

// The status and message are passed apart from the state, so an event can go out without the
// message the state holds.
void emit_progress(const ChildContext& context, const ChildOrder& child, std::int32_t order_id,
                   std::string_view status, const OrderState& state, const std::optional<std::string>& message) {
  if (context.progress == nullptr) return;
  IbkrExecutionProgress event;
  order_fields(event, context, child, order_id, state);
  event.intentId = context.request.intentId;
  event.status = std::string(status);
  event.at = now_text();
  event.message = message;
  // A message the page cannot take must not end a run whose orders are already at the broker.
  try {
    (void)context.progress->send(records::write(event));
  } catch (...) {
  }
}

BrokerOrderReceipt receipt_from_order(const ChildContext& context, const ChildOrder& child, std::int32_t order_id,
                                      const OrderState& state, std::string submitted_at) {
  BrokerOrderReceipt receipt;
  order_fields(receipt, context, child, order_id, state);
  receipt.status = state.status;
  receipt.submittedAt = std::move(submitted_at);
  receipt.completedAt = now_text();
  receipt.message = state.message;
  return receipt;
}

std::expected<BrokerOrderReceipt, std::string> submit_and_wait(ChildContext& context, std::int32_t order_id,
                                                               const ChildOrder& child) {
  // The request is built before anything is sent, so a refused child returns an error and emits no
  // progress event.
  auto request = build_place_order_request(context, child);
  if (!request) return std::unexpected(request.error());
  // Taken before placement, so the receipt's submission time is not later than the sending of the
  // order.
  std::string submitted_at = now_text();
  OrderState state;
  auto stream = submit_order(context, order_id, child, *request, state);
  if (!stream) return std::unexpected(stream.error());
  emit_progress(context, child, order_id, STATUS_PENDING_SUBMIT, state, std::nullopt);
  // Without a stream there is nothing to follow, and the still pending status leads to the pursuit
  // below.
  if (*stream) {
    if (auto followed = wait_for_order(context, order_id, child, **stream, state); !followed)
      return std::unexpected(followed.error());
  }
  if (!is_terminal_status(state.status)) pursue_order(context, order_id, child, state);
  return receipt_from_order(context, child, order_id, state, std::move(submitted_at));
}

}  // namespace ibkr
