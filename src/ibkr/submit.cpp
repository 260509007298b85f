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
#include "planning/signed_envelope.hpp"
#include "planning/sizing.hpp"

namespace ibkr {

namespace {

constexpr std::array<std::string_view, 9> STATUSES = {
    STATUS_API_PENDING,   STATUS_PENDING_SUBMIT, STATUS_PENDING_CANCEL, STATUS_PRE_SUBMITTED, STATUS_SUBMITTED,
    STATUS_API_CANCELLED, STATUS_CANCELLED,      STATUS_FILLED,         STATUS_INACTIVE};

bool outside_regular_hours(planning::TradingSession session) {
  using planning::TradingSession;
  return session == TradingSession::pre_market || session == TradingSession::after_hours ||
         session == TradingSession::overnight;
}

bool fully_filled(double requested, double filled) { return requested <= filled + planning::SHARE_TOLERANCE; }

// A reported quantity raises the fill; an absent or non-numeric one leaves it.
void raise_filled(double& filled, const std::optional<double>& reported) {
  if (reported && !std::isnan(*reported) && *reported > filled) filled = *reported;
}

void learn_perm_id(OrderState& state, const std::optional<std::int64_t>& perm_id) {
  if (!state.perm_id && perm_id && *perm_id > 0) state.perm_id = perm_id;
}

// False for a status word outside the nine names: it tells nothing this program can act on.
bool apply_status(OrderState& state, const tws::OrderStatus& status) {
  if (!is_order_status(status.status)) return false;
  state.status = status.status;
  raise_filled(state.filled, status.filled);
  if (status.average_fill_price && *status.average_fill_price > 0) state.average_price = *status.average_fill_price;
  learn_perm_id(state, status.perm_id);
  return true;
}

// False when the report was counted before.
bool apply_execution(OrderState& state, const tws::ExecutionDetails& execution) {
  learn_perm_id(state, execution.perm_id);
  if (!state.executions.add(execution)) return false;
  raise_filled(state.filled, state.executions.filled());
  if (auto average = state.executions.average_price()) state.average_price = *average;
  return true;
}

}  // namespace

bool is_order_status(std::string_view status) {
  for (auto name : STATUSES)
    if (name == status) return true;
  return false;
}

bool is_terminal_status(std::string_view status) {
  return status == STATUS_API_CANCELLED || status == STATUS_CANCELLED || status == STATUS_FILLED ||
         status == STATUS_INACTIVE;
}

std::string broker_order_ref(std::string_view child_id) {
  return std::string(ORDER_REF_PREFIX) + "_" + crypto::sha256_hex(child_id).substr(0, 24);
}

std::string now_text() { return planning::format_time(wall_clock::now()); }

void emit_order_progress(const progress::Sink* progress, std::string_view intent_id, const ChildOrder& child,
                         std::int32_t order_id, const planning::SessionContract& contract,
                         planning::TradingSession session, std::string_view status, double filled,
                         double average_price, const std::optional<std::string>& message) {
  if (progress == nullptr) return;
  IbkrExecutionProgress event;
  event.intentId = std::string(intent_id);
  event.childId = child.childId;
  event.sequence = child.sequence;
  event.orderId = order_id;
  event.symbol = child.symbol;
  event.side = child.side;
  event.requestedQuantity = child.requestedQuantity;
  event.filledQuantity = filled;
  event.orderType = child.orderType;
  event.limitPrice = child.limitPrice;
  event.averageFillPrice = average_price;
  event.status = std::string(status);
  event.at = now_text();
  event.message = message;
  event.executionSession = session;
  event.route = contract.exchange;
  event.primaryExchange = contract.primaryExchange;
  event.contractId = contract.contractId;
  // A message the page cannot take must not end a run whose orders are already at the broker.
  try {
    (void)progress->send(records::write(event));
  } catch (...) {
  }
}

std::optional<std::string> wait_for_cancel_terminal(tws::Client& client, std::int32_t order_id, OrderState& state) {
  auto stream = client.cancel_order(order_id);
  if (!stream) return "IBKR cancel request failed: " + stream.error().text;
  const auto deadline = tws::Clock::now() + timing().cancel_wait;
  for (;;) {
    tws::Event event = client.next(*stream, deadline);
    switch (event.kind) {
      case tws::Event::Kind::message:
        if (const auto* status = std::get_if<tws::OrderStatus>(&event.message)) {
          if (apply_status(state, *status) && is_terminal_status(state.status)) {
            client.release(*stream);
            return std::nullopt;
          }
        }
        continue;
      case tws::Event::Kind::failed:
        return "IBKR cancel stream failed: " + event.error;
      case tws::Event::Kind::end:
        return std::nullopt;
      case tws::Event::Kind::timeout:
        client.release(*stream);
        return std::nullopt;
    }
  }
}

std::optional<std::string> reconcile_submitted_order(tws::Client& client, const std::string& account,
                                                     std::int32_t order_id, const std::string& order_ref,
                                                     double requested_quantity, OrderState& state) {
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
    const bool same_perm = state.perm_id && execution->perm_id == state.perm_id;
    if (!same_order && !same_perm) return;
    apply_execution(state, *execution);
  });
  if (!read) return "IBKR execution reconciliation failed: " + read.error();
  if (fully_filled(requested_quantity, state.filled)) {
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
    if (state.status == STATUS_FILLED && requested_quantity > state.filled) state.filled = requested_quantity;
  });
  if (!read) return "IBKR completed-order reconciliation failed: " + read.error();
  if (fully_filled(requested_quantity, state.filled)) state.status = STATUS_FILLED;
  return std::nullopt;
}

std::expected<BrokerOrderReceipt, std::string> submit_and_wait(ChildContext& context, std::int32_t order_id,
                                                               const ChildOrder& child) {
  const bool limit = child.orderType == planning::ORDER_TYPE_LIMIT;
  if (!limit && child.orderType != planning::ORDER_TYPE_MARKET) return std::unexpected(std::string(UNSUPPORTED_ORDER_TYPE));
  if (!limit && context.session != planning::TradingSession::regular)
    return std::unexpected(std::string(MARKET_ORDER_OUTSIDE_REGULAR));

  const std::string submitted_at = now_text();
  const std::string order_ref = broker_order_ref(child.childId);
  auto order = tws::build_order(child.side == planning::SIDE_BUY ? tws::OrderAction::buy : tws::OrderAction::sell,
                                child.requestedQuantity, limit ? tws::OrderKind::limit : tws::OrderKind::market,
                                limit ? std::optional<double>(child.limitPrice) : std::nullopt,
                                outside_regular_hours(context.session), context.account, order_ref);
  if (!order) return std::unexpected("Unable to build " + child.symbol + " order: " + order.error());
  const auto contract = tws::stock_contract(context.contract.symbol, context.contract.exchange,
                                            context.contract.currency, context.contract.contractId,
                                            context.contract.primaryExchange);

  auto emit = [&](std::string_view status, const OrderState& state, const std::optional<std::string>& message) {
    emit_order_progress(context.progress, context.request.intentId, child, order_id, context.contract,
                        context.session, status, state.filled, state.average_price, message);
  };

  OrderState state;
  std::optional<std::string> message;
  auto placed = context.client.place_order(order_id, contract, *order);
  if (!placed) {
    // Only a frame that never left is certainly not at the broker. A write that broke part-way
    // (or after the last byte) may have placed the order: it is pursued like a lost stream.
    if (placed.error().nothing_written)
      return std::unexpected("Unable to submit " + child.symbol + " order: " + placed.error().text);
    message = child.symbol + " order stream failed: " + placed.error().text;
  }
  emit(STATUS_PENDING_SUBMIT, state, std::nullopt);

  if (placed) {
    auto deadline = tws::Clock::now() + std::chrono::seconds(context.fill_timeout_seconds);
    bool following = true;
    bool anything_reported = false;
    while (following) {
      tws::Event event = context.client.next(*placed, deadline);
      switch (event.kind) {
        case tws::Event::Kind::message:
          if (const auto* status = std::get_if<tws::OrderStatus>(&event.message)) {
            if (!apply_status(state, *status)) break;
            anything_reported = true;
            emit(state.status, state, std::nullopt);
            if (is_terminal_status(state.status)) following = false;
          } else if (const auto* execution = std::get_if<tws::ExecutionDetails>(&event.message)) {
            anything_reported = true;
            if (!apply_execution(state, *execution)) break;
            emit(state.status, state, std::nullopt);
            // An order that fills at once may get no status at all: once its executions cover
            // it, the status is waited for only briefly.
            if (fully_filled(child.requestedQuantity, state.filled))
              deadline = std::min(deadline, tws::Clock::now() + timing().fill_status_grace);
          } else if (const auto* open = std::get_if<tws::OpenOrder>(&event.message)) {
            anything_reported = true;
            learn_perm_id(state, open->order.perm_id);
          }
          break;
        case tws::Event::Kind::failed:
          // The gateway refused the order id itself: no order was placed, and a cancel of that id
          // would reach the order that already holds it.
          if (event.error_code == tws::DUPLICATE_ORDER_ID && !anything_reported)
            return std::unexpected("Unable to submit " + child.symbol + " order: " + event.error);
          message = child.symbol + " order stream failed: " + event.error;
          // A rejected order is finished at the broker: nothing is left to cancel.
          if (event.error_code == tws::ORDER_REJECTED) {
            state.status = STATUS_INACTIVE;
            emit(state.status, state, message);
          }
          following = false;
          break;
        case tws::Event::Kind::end:
        case tws::Event::Kind::timeout:
          following = false;
          break;
      }
    }
    context.client.release(*placed);
  }

  if (!is_terminal_status(state.status) && !message && fully_filled(child.requestedQuantity, state.filled)) {
    state.status = STATUS_FILLED;
    emit(state.status, state, std::nullopt);
  }
  if (!is_terminal_status(state.status)) {
    if (!message) message = child.symbol + " child did not reach a terminal state before the fill timeout";
    state.status = STATUS_PENDING_CANCEL;
    emit(STATUS_PENDING_CANCEL, state, message);

    std::vector<std::string> notes;
    auto pursue = [&] {
      if (auto note = wait_for_cancel_terminal(context.client, order_id, state)) notes.push_back(std::move(*note));
      if (is_terminal_status(state.status)) return;
      if (auto note = reconcile_submitted_order(context.client, context.account, order_id, order_ref,
                                                child.requestedQuantity, state))
        notes.push_back(std::move(*note));
    };
    pursue();
    if (!is_terminal_status(state.status)) {
      context.client.disconnect();
      std::this_thread::sleep_for(timing().reconnect_pause);
      auto reconnected = reconnect_execution_client(context.request, context.account);
      if (!reconnected) {
        notes.push_back("same-client reconnect for order reconciliation failed: " + reconnected.error());
      } else {
        context.client = std::move(*reconnected);
        pursue();
      }
    }
    if (!is_terminal_status(state.status)) {
      state.status = STATUS_PENDING_CANCEL;
      message = *message + "; broker order remains unresolved and no later child was submitted: " +
                (notes.empty() ? std::string(NO_TERMINAL_STATE_REPORTED) : text::join(notes, "; "));
    }
    emit(state.status, state, message);
  }

  BrokerOrderReceipt receipt;
  receipt.childId = child.childId;
  receipt.sequence = child.sequence;
  receipt.orderId = order_id;
  receipt.symbol = child.symbol;
  receipt.side = child.side;
  receipt.requestedQuantity = child.requestedQuantity;
  receipt.filledQuantity = state.filled;
  receipt.orderType = child.orderType;
  receipt.limitPrice = child.limitPrice;
  receipt.averageFillPrice = state.average_price;
  receipt.status = state.status;
  receipt.submittedAt = submitted_at;
  receipt.completedAt = now_text();
  receipt.message = message;
  receipt.executionSession = context.session;
  receipt.route = context.contract.exchange;
  receipt.primaryExchange = context.contract.primaryExchange;
  receipt.contractId = context.contract.contractId;
  return receipt;
}

}  // namespace ibkr
