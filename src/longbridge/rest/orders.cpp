#include "longbridge/rest/orders.hpp"

#include <array>
#include <utility>

#include "base/decimal.hpp"
#include "base/records.hpp"

namespace longbridge {
namespace {

using records::Json;

struct StatusWord {
  std::string_view broker;
  std::string_view ours;
  bool terminal;
};

// Compared exactly: the broker spells "Canceled" with one l, and "Filled" without "Status" is
// not one of its words, so it stays a working order.
constexpr std::array STATUS_WORDS{
    StatusWord{"FilledStatus", STATUS_FILLED, true},
    StatusWord{"PartialFilledStatus", STATUS_PARTIALLY_FILLED, false},
    StatusWord{"WaitToCancel", STATUS_PENDING_CANCEL, false},
    StatusWord{"PendingCancelStatus", STATUS_PENDING_CANCEL, false},
    StatusWord{"CanceledStatus", STATUS_CANCELLED, true},
    StatusWord{"ExpiredStatus", STATUS_CANCELLED, true},
    StatusWord{"PartialWithdrawal", STATUS_CANCELLED, true},
    StatusWord{"RejectedStatus", STATUS_INACTIVE, true},
};

const StatusWord* status_word(std::string_view broker) {
  for (const auto& word : STATUS_WORDS)
    if (word.broker == broker) return &word;
  return nullptr;
}

bool is_empty_text(const Json& value) { return value.is_string() && value.get_ref<const std::string&>().empty(); }

std::expected<std::string, std::string> text_of(const Json& value) {
  if (!value.is_string()) return std::unexpected(records::invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::optional<std::string> compact(const records::OrderedJson& body) {
  try {
    return body.dump();
  } catch (const records::OrderedJson::exception&) {
    return std::nullopt;  // a text that is not UTF-8
  }
}

}  // namespace

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

bool is_accepted(const Json& reply) {
  const Json* code = member(reply, "code");
  return code != nullptr && code->is_number_integer() && code->get<std::int64_t>() == 0;
}

// The broker writes decimals as text, but a number is still the quantity it names: read as
// nothing, it would dress a fill as no fill.
std::expected<double, std::string> OrderDecimal::read(const Json& value) {
  auto parsed = records::read<records::Decimal>(value);
  if (!parsed) return std::unexpected(parsed.error());
  return parsed->value;
}

bool OrderDecimal::absent(const Json& value) { return value.is_null() || is_empty_text(value); }

// Balances and holdings come as text only.
std::expected<double, std::string> DecimalText::read(const Json& value) {
  if (!value.is_string()) return std::unexpected(records::invalid_type(value, "a decimal text"));
  return OrderDecimal::read(value);
}

bool DecimalText::absent(const Json& value) { return !value.is_string(); }

// A non-empty text; any other value is as good as none.
struct OrderText {
  static std::expected<std::string, std::string> read(const Json& value) { return text_of(value); }
  static bool absent(const Json& value) { return !value.is_string() || is_empty_text(value); }
};

// A U.S. symbol, held without its ".US".
struct OrderSymbol : OrderText {
  static std::expected<std::string, std::string> read(const Json& value) {
    auto symbol = text_of(value);
    if (symbol && !symbol->ends_with(".US"))
      return std::unexpected(records::invalid_value(value, "a symbol ending in .US"));
    if (symbol) symbol->resize(symbol->size() - 3);
    return symbol;
  }
};

struct OrderSide : OrderText {
  static std::expected<std::string, std::string> read(const Json& value) {
    if (value == "Sell") return std::string("sell");
    if (value == "Buy") return std::string("buy");
    return std::unexpected(records::invalid_value(value, "`Buy` or `Sell`"));
  }
};

struct OrderAmount : OrderDecimal {
  static std::expected<double, std::string> read(const Json& value) {
    auto amount = OrderDecimal::read(value);
    // No order has a negative size or price; one that says so cannot be believed in anything.
    if (amount && *amount < 0) return std::unexpected(records::invalid_value(value, "a decimal not below zero"));
    return amount;
  }
};

// The time of the last update: the broker writes "" or "0" when there is none, and may leave it
// out; any of them is read as no time, never as 1970.
struct OrderTime {
  static std::expected<std::string, std::string> read(const Json& value) { return text_of(value); }
  static bool absent(const Json& value) { return !value.is_string() || is_empty_text(value) || value == "0"; }
};

// The remark and the message: a text, empty when it is anything else.
struct OrderNote {
  static std::expected<std::string, std::string> read(const Json& value) { return text_of(value); }
  static bool absent(const Json& value) { return !value.is_string(); }
};

std::string LongbridgeOrderState::field_error(const records::FieldError& error) {
  if (error.absent) return std::string(ORDER_MISSING) + std::string(error.field);
  // A symbol is refused only for the market it names.
  if (error.field == "symbol") return std::string(ORDER_OUTSIDE_US);
  return std::string(ORDER_INVALID) + std::string(error.field);
}

std::string LongbridgeOrderState::check(std::string_view field, const LongbridgeOrderState& order) {
  // More executed than ordered is no state an order can be in.
  if (field == "executed_price" && order.executed_quantity > order.quantity)
    return std::string(ORDER_INVALID) + "executed_quantity";
  return {};
}

std::expected<double, std::string> parse_decimal_field(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || OrderDecimal::absent(*value)) return 0.0;
  auto parsed = OrderDecimal::read(*value);
  if (!parsed) return std::unexpected(std::string(ORDER_INVALID) + std::string(key));
  return *parsed;
}

std::expected<double, std::string> required_decimal(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || DecimalText::absent(*value)) return std::unexpected(std::string(RESPONSE_MISSING) + std::string(key));
  auto parsed = DecimalText::read(*value);
  if (!parsed) return std::unexpected(std::string(RESPONSE_INVALID) + std::string(key));
  return *parsed;
}

std::expected<LongbridgeOrderState, std::string> parse_order_state(const Json& order) {
  // A value that is no object has none of the keys; as an array it would be read by position.
  return records::read<LongbridgeOrderState>(order.is_object() ? order : Json::object());
}

std::expected<LongbridgeOrderState, std::string> parse_order_detail_response(const Json& reply) {
  if (!is_accepted(reply)) return std::unexpected(std::string(ORDER_DETAIL_LOOKUP_FAILED));
  const Json* data = member(reply, "data");
  if (data == nullptr) return std::unexpected(std::string(ORDER_DETAIL_MISSING_DATA));
  return parse_order_state(*data);
}

std::expected<std::string, std::string> parse_submit_order_response(const Json& reply) {
  if (!is_accepted(reply)) return std::unexpected(std::string(SUBMISSION_REJECTED));
  const Json* data = member(reply, "data");
  const Json* id = data == nullptr ? nullptr : member(*data, "order_id");
  if (id == nullptr) return std::unexpected(std::string(SUBMISSION_MISSING_ORDER_ID));
  if (id->is_number()) return id->dump();
  if (id->is_string() && !id->get_ref<const std::string&>().empty()) return id->get<std::string>();
  return std::unexpected(std::string(SUBMISSION_INVALID_ORDER_ID));
}

namespace {

bool is_ours(const Json& item) {
  const Json* remark = member(item, "remark");
  return remark != nullptr && remark->is_string() && remark->get_ref<const std::string&>().starts_with(REMARK_PREFIX);
}

// The orders of a reply's data. A reply that carries no order array says nothing about the
// broker's orders: read as none, a filled child would be taken for one never sent.
std::expected<std::vector<LongbridgeOrderState>, std::string> orders_of(const Json* data, OrderScope scope) {
  std::vector<LongbridgeOrderState> orders;
  const Json* list = data == nullptr ? nullptr : member(*data, "orders");
  if (list == nullptr || !list->is_array()) return std::unexpected(std::string(RESPONSE_MISSING) + "orders");
  orders.reserve(list->size());
  for (const auto& item : *list) {
    if (scope == OrderScope::ours && !is_ours(item)) continue;
    auto order = parse_order_state(item);
    if (!order) return std::unexpected(order.error());
    orders.push_back(std::move(*order));
  }
  return orders;
}

}  // namespace

std::expected<std::vector<LongbridgeOrderState>, std::string> parse_today_orders_response(const Json& reply,
                                                                                        OrderScope scope) {
  if (!is_accepted(reply)) return std::unexpected(std::string(ORDER_LOOKUP_FAILED));
  return orders_of(member(reply, "data"), scope);
}

std::expected<LongbridgeOrderPage, std::string> parse_history_orders_response(const Json& reply, OrderScope scope) {
  if (!is_accepted(reply)) return std::unexpected(std::string(ORDER_LOOKUP_FAILED));
  const Json* data = member(reply, "data");
  auto orders = orders_of(data, scope);
  if (!orders) return std::unexpected(orders.error());
  LongbridgeOrderPage page{std::move(*orders), false};
  // Without the broker's word the page may hold less than the span: a missing order would go
  // unnoticed, so an answer that does not say is as unreadable as one that says something else.
  const Json* more = member(*data, "has_more");
  if (more == nullptr || more->is_null()) return std::unexpected(std::string(RESPONSE_MISSING) + "has_more");
  if (!more->is_boolean()) return std::unexpected(std::string(RESPONSE_INVALID) + "has_more");
  page.incomplete = more->get<bool>();
  return page;
}

std::string_view normalized_status(const LongbridgeOrderState& order) {
  const StatusWord* word = status_word(order.status);
  return word == nullptr ? STATUS_SUBMITTED : word->ours;
}

bool is_terminal(const LongbridgeOrderState& order) {
  const StatusWord* word = status_word(order.status);
  return word != nullptr && word->terminal;
}

std::optional<std::string> body_text(const LongbridgeSubmitOrderRequest& request) { return compact(records::write(request)); }

std::optional<std::string> body_text(const LongbridgeCancelOrderRequest& request) { return compact(records::write(request)); }

}  // namespace longbridge
