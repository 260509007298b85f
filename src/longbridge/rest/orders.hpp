// Broker orders as the REST API sends them, the program's status words for them, and the two
// order bodies the program sends. Everything here is pure.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fields.hpp"

namespace longbridge {

inline constexpr std::string_view ORDER_DETAIL_LOOKUP_FAILED = "Longbridge order detail lookup failed";
inline constexpr std::string_view ORDER_DETAIL_MISSING_DATA = "Longbridge order detail response is missing data";
inline constexpr std::string_view ORDER_DETAIL_OTHER_ORDER = "Longbridge order detail names another order";
inline constexpr std::string_view ORDER_LOOKUP_FAILED = "Longbridge order lookup failed";
inline constexpr std::string_view SUBMISSION_REJECTED = "Longbridge rejected the order submission";
inline constexpr std::string_view SUBMISSION_MISSING_ORDER_ID = "Longbridge order response is missing order_id";
inline constexpr std::string_view SUBMISSION_INVALID_ORDER_ID = "Longbridge order response has an invalid order_id";
inline constexpr std::string_view ORDER_MISSING = "Longbridge order is missing ";         // + key
inline constexpr std::string_view ORDER_INVALID = "Longbridge order has invalid ";        // + key
inline constexpr std::string_view ORDER_OUTSIDE_US = "Longbridge order is outside the supported U.S. market";
inline constexpr std::string_view RESPONSE_MISSING = "Longbridge response is missing ";   // + key
inline constexpr std::string_view RESPONSE_INVALID = "Longbridge response has invalid ";  // + key

// The program's status words.
inline constexpr std::string_view STATUS_FILLED = "Filled";
inline constexpr std::string_view STATUS_PARTIALLY_FILLED = "PartiallyFilled";
inline constexpr std::string_view STATUS_PENDING_CANCEL = "PendingCancel";
inline constexpr std::string_view STATUS_CANCELLED = "Cancelled";
inline constexpr std::string_view STATUS_INACTIVE = "Inactive";
inline constexpr std::string_view STATUS_SUBMITTED = "Submitted";

// The broker's values as the order, balance and holding records read them. A value one of these
// counts as absent is read as a key that is not there.
// An order's decimal: a text in the decimal grammar or a finite JSON number; null and "" are none.
struct OrderDecimal {
  static std::expected<double, std::string> read(const nlohmann::json& value);
  static bool absent(const nlohmann::json& value);
};
// A balance's or a holding's decimal: text only; any other JSON value is none.
struct DecimalText {
  static std::expected<double, std::string> read(const nlohmann::json& value);
  static bool absent(const nlohmann::json& value);
};
// The order's own fields, defined beside the order's reader.
struct OrderText;
struct OrderSymbol;
struct OrderSide;
struct OrderAmount;
struct OrderNote;
struct OrderTime;

// One broker order, read from an order object of the broker with the checks in the order of the
// field list; the times are the broker's Unix-second texts, and an order may carry no time of its
// last update (updated_at "" or "0", or none at all: left empty). Never written.
struct LongbridgeOrderState {
  std::string order_id;
  std::string symbol;  // the ticker, ".US" removed
  std::string side;    // "buy" or "sell"
  std::string status;  // the broker's word, as sent
  std::string submitted_at;
  std::string updated_at;  // "" when the broker gave no time
  std::string remark;
  std::string msg;
  double quantity = 0;
  double executed_quantity = 0;
  double price = 0;
  double executed_price = 0;

  static constexpr std::string_view record_name = "LongbridgeOrderState";
  static constexpr auto fields() {
    using S = LongbridgeOrderState;
    using records::via;
    return std::tuple{records::field("symbol", &S::symbol, via<OrderSymbol>),
                      records::field("order_id", &S::order_id, via<OrderText>),
                      records::field("side", &S::side, via<OrderSide>),
                      records::defaulted("quantity", &S::quantity, via<OrderAmount>),
                      records::defaulted("executed_quantity", &S::executed_quantity, via<OrderAmount>),
                      records::defaulted("price", &S::price, via<OrderAmount>),
                      records::defaulted("executed_price", &S::executed_price, via<OrderAmount>),
                      records::field("status", &S::status, via<OrderText>),
                      records::field("submitted_at", &S::submitted_at, via<OrderText>),
                      records::defaulted("updated_at", &S::updated_at, via<OrderTime>),
                      records::defaulted("remark", &S::remark, via<OrderNote>),
                      records::defaulted("msg", &S::msg, via<OrderNote>)};
  }
  // ORDER_MISSING or ORDER_INVALID with the key, or ORDER_OUTSIDE_US for a symbol.
  static std::string field_error(const records::FieldError& error);
  // More executed than ordered, once the four amounts are read.
  static std::string check(std::string_view field, const LongbridgeOrderState& order);
};

// The value under the key of a JSON object; none for an absent key or a value that is no object.
[[nodiscard]] const nlohmann::json* member(const nlohmann::json& object, std::string_view key);

// True only for a JSON object whose "code" is the JSON integer 0.
[[nodiscard]] bool is_accepted(const nlohmann::json& reply);

// The execution writes this word and a space before the child id into every order's remark.
inline constexpr std::string_view REMARK_PREFIX = "Ventorel ";

// Which orders of a list are read: all of them, or only those whose remark the execution wrote.
// An order of another client is no evidence about our children, so where only ours count, it is
// passed over unread and nothing in it can fail the list.
enum class OrderScope { all, ours };

[[nodiscard]] std::expected<LongbridgeOrderState, std::string> parse_order_state(const nlohmann::json& order);
[[nodiscard]] std::expected<LongbridgeOrderState, std::string> parse_order_detail_response(const nlohmann::json& reply);
[[nodiscard]] std::expected<std::string, std::string> parse_submit_order_response(const nlohmann::json& reply);
// A reply without its order array (no data, or data.orders absent, null or no array) is
// unreadable: it is never a day without orders.
[[nodiscard]] std::expected<std::vector<LongbridgeOrderState>, std::string> parse_today_orders_response(
    const nlohmann::json& reply, OrderScope scope = OrderScope::all);

// One answer of the order history: the orders sent, and whether the broker holds more of the
// asked time than it sent ("has_more", which every answer must carry as true or false).
struct LongbridgeOrderPage {
  std::vector<LongbridgeOrderState> orders;
  bool incomplete = false;
};
[[nodiscard]] std::expected<LongbridgeOrderPage, std::string> parse_history_orders_response(
    const nlohmann::json& reply, OrderScope scope = OrderScope::all);

// One decimal under a key of an object. parse_decimal_field reads it as an OrderDecimal, 0 when
// none, else ORDER_INVALID and the key; required_decimal as a DecimalText, RESPONSE_MISSING and
// the key when none, RESPONSE_INVALID and the key when it does not read.
[[nodiscard]] std::expected<double, std::string> parse_decimal_field(const nlohmann::json& object, std::string_view key);
[[nodiscard]] std::expected<double, std::string> required_decimal(const nlohmann::json& object, std::string_view key);

[[nodiscard]] std::string_view normalized_status(const LongbridgeOrderState& order);
[[nodiscard]] bool is_terminal(const LongbridgeOrderState& order);

// Every value is text; "submitted_price" is null when the order carries no price.
struct LongbridgeSubmitOrderRequest {
  std::string symbol;
  std::string order_type;
  std::optional<std::string> submitted_price;
  std::string submitted_quantity;
  std::string side;
  std::string outside_rth;
  std::string time_in_force;
  std::string remark;
  std::string client_request_id;

  static constexpr bool write_null_optionals = true;
  static constexpr auto fields() {
    using S = LongbridgeSubmitOrderRequest;
    return std::tuple{records::field("symbol", &S::symbol),
                      records::field("order_type", &S::order_type),
                      records::field("submitted_price", &S::submitted_price),
                      records::field("submitted_quantity", &S::submitted_quantity),
                      records::field("side", &S::side),
                      records::field("outside_rth", &S::outside_rth),
                      records::field("time_in_force", &S::time_in_force),
                      records::field("remark", &S::remark),
                      records::field("client_request_id", &S::client_request_id)};
  }
};

struct LongbridgeCancelOrderRequest {
  std::string order_id;

  static constexpr auto fields() {
    return std::tuple{records::field("order_id", &LongbridgeCancelOrderRequest::order_id)};
  }
};

// The compact JSON text of a body, keys in the order above; none when a text is not UTF-8.
[[nodiscard]] std::optional<std::string> body_text(const LongbridgeSubmitOrderRequest& request);
[[nodiscard]] std::optional<std::string> body_text(const LongbridgeCancelOrderRequest& request);

}  // namespace longbridge
