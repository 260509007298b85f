// One child order of a rebalance at Interactive Brokers: placed, followed to a terminal state or
// pursued as far as it can be (cancel, reconcile, one same-client reconnect), reported on the
// progress channel at every order event, and summed up in its receipt.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ibkr/executions.hpp"
#include "tws/messages.hpp"
#include "tws/session.hpp"
#include "base/record_fields.hpp"
#include "planning/broker_records.hpp"
#include "planning/execution_request.hpp"
#include "planning/market_clock.hpp"
#include "base/progress.hpp"

namespace ibkr {

inline constexpr std::string_view ORDER_REF_PREFIX = "vrl_prod";
inline constexpr std::string_view UNSUPPORTED_ORDER_TYPE = "Unsupported automatic order type";
inline constexpr std::string_view MARKET_ORDER_OUTSIDE_REGULAR =
    "Market orders are allowed only during the regular trading session";
inline constexpr std::string_view NO_TERMINAL_STATE_REPORTED = "IBKR did not report a terminal order state";

// Order status names of the TWS API: five working states, then four terminal ones.
inline constexpr std::string_view STATUS_API_PENDING = "ApiPending";
inline constexpr std::string_view STATUS_PENDING_SUBMIT = "PendingSubmit";
inline constexpr std::string_view STATUS_PENDING_CANCEL = "PendingCancel";
inline constexpr std::string_view STATUS_PRE_SUBMITTED = "PreSubmitted";
inline constexpr std::string_view STATUS_SUBMITTED = "Submitted";
inline constexpr std::string_view STATUS_API_CANCELLED = "ApiCancelled";
inline constexpr std::string_view STATUS_CANCELLED = "Cancelled";
inline constexpr std::string_view STATUS_FILLED = "Filled";
inline constexpr std::string_view STATUS_INACTIVE = "Inactive";

// One of the nine names.
bool is_order_status(std::string_view status);
// ApiCancelled, Cancelled, Filled or Inactive.
bool is_terminal_status(std::string_view status);

struct ChildOrder {
  std::string childId;
  std::string symbol;
  std::string side;       // "sell" or "buy"
  std::string orderType;  // "MKT" or "LMT"
  std::uint64_t sequence = 0;
  double requestedQuantity = 0;
  double limitPrice = 0;  // 0 for "MKT"
};

struct IbkrExecutionProgress : planning::ExecutionProgressCore<std::int32_t> {
  std::string primaryExchange;
  std::int32_t contractId = 0;

  static constexpr std::string_view record_name = "IbkrExecutionProgress";
  static constexpr bool write_null_optionals = true;
  static constexpr auto fields() {
    using S = IbkrExecutionProgress;
    return std::tuple_cat(ExecutionProgressCore::fields(),
                          std::tuple{records::field("primaryExchange", &S::primaryExchange),
                                     records::field("contractId", &S::contractId)});
  }
};

struct BrokerOrderReceipt : planning::OrderReceiptCore<std::int32_t> {
  std::string primaryExchange;
  std::int32_t contractId = 0;

  static constexpr std::string_view record_name = "BrokerOrderReceipt";
  static constexpr bool write_null_optionals = true;
  static constexpr auto fields() {
    using S = BrokerOrderReceipt;
    return std::tuple_cat(OrderReceiptCore::fields(),
                          std::tuple{records::field("primaryExchange", &S::primaryExchange),
                                     records::field("contractId", &S::contractId)});
  }
};

// What accompanies a child. The client may be replaced by a same-client reconnect; the
// replacement stays in use for the rest of the run.
struct ChildContext {
  std::uint64_t fill_timeout_seconds = 60;
  tws::Client& client;
  const planning::IbkrExecutionRequest& request;  // clientId and account as in use
  const std::string& account;
  const planning::SessionContract& contract;
  const progress::Sink* progress = nullptr;  // none: no messages
  planning::TradingSession session = planning::TradingSession::closed;
};

// What is known of a child's order so far; the steps below update it in place.
struct OrderState {
  std::string status{STATUS_PENDING_SUBMIT};
  double filled = 0;
  double average_price = 0;
  // The broker's permanent id of the order, once a report named it: the only tie between the
  // order and a completed order, which carries no order id.
  std::optional<std::int64_t> perm_id;
  ExecutionTally executions;
  // What went wrong, once something did; the receipt's message.
  std::optional<std::string> message;
};

// The placeOrder of a child: the contract and the order.
struct PlaceOrderRequest {
  tws::Contract contract;
  tws::Order order;
};

// "vrl_prod_" and the 24 lowercase hex digits of the first 12 bytes of SHA-256 of the child id.
std::string broker_order_ref(std::string_view child_id);

// Now, as the RFC 3339 text of receipts and progress events.
std::string now_text();

// Refuses, before anything is sent, an order type or a session the child cannot go out in.
[[nodiscard]] std::expected<PlaceOrderRequest, std::string> build_place_order_request(const ChildContext& context,
                                                                                    const ChildOrder& child);

// The order's update stream. An error means nothing reached the broker; no stream, with the
// state's message set, means the write broke part-way and the order may stand at the broker.
[[nodiscard]] std::expected<std::optional<tws::Stream>, std::string> submit_order(ChildContext& context,
                                                                                std::int32_t order_id,
                                                                                const ChildOrder& child,
                                                                                const PlaceOrderRequest& request,
                                                                                OrderState& state);

// Follows the update stream to a terminal state, its failure, its end or the fill timeout. An
// error means the gateway refused the order id itself: nothing was placed.
[[nodiscard]] std::expected<void, std::string> wait_for_order(ChildContext& context, std::int32_t order_id,
                                                              const ChildOrder& child, tws::Stream stream,
                                                              OrderState& state);

// For an order not known to be finished: cancels it, reconciles it and, short of a terminal
// state, does both once more on a same-client reconnect; what is still unknown goes into the
// state's message.
void pursue_order(ChildContext& context, std::int32_t order_id, const ChildOrder& child, OrderState& state);

// Sends one progress message; does nothing without a channel and ignores a failed delivery.
void emit_progress(const ChildContext& context, const ChildOrder& child, std::int32_t order_id,
                   std::string_view status, const OrderState& state, const std::optional<std::string>& message);

[[nodiscard]] BrokerOrderReceipt receipt_from_order(const ChildContext& context, const ChildOrder& child,
                                                    std::int32_t order_id, const OrderState& state,
                                                    std::string submitted_at);

// An error means nothing reached the broker (refused before placement, or the order frame was
// never written); a receipt means the order may have been placed and tells its final state.
[[nodiscard]] std::expected<BrokerOrderReceipt, std::string> submit_and_wait(ChildContext& context,
                                                                             std::int32_t order_id,
                                                                             const ChildOrder& child);

}  // namespace ibkr
