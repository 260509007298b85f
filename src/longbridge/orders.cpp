/*
 * Turns the broker's JSON replies about orders into checked records, and its status words into the
 * program's own. The reply parsers ask is_accepted first and then look for the data; order details
 * and today's list both send their orders through parse_order_state, where the first bad field
 * ends the parse with an error. Lookups go through member, so a value that is not an object reads
 * like one without the key. Submit and cancel requests go the other way, into JSON text.
 */
#include "longbridge/orders.hpp"

#include <array>
#include <utility>

#include "base/decimal.hpp"

namespace longbridge {
namespace {

using records::Json;

// One row of the status table. Several broker words may share one of our statuses, and terminal
// marks the words after which the order is finished.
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

// The pointer leads into the constant table, so it stays valid for the whole run; null means the
// word is not listed.
const StatusWord* status_word(std::string_view broker) {
  for (const auto& word : STATUS_WORDS)
    if (word.broker == broker) return &word;
  return nullptr;
}

// A non-empty JSON string under the key, else the order's missing-key text.
std::expected<std::string, std::string> required_text(const Json& order, std::string_view key) {
  const Json* value = member(order, key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty())
    return std::unexpected(std::string(ORDER_MISSING) + std::string(key));
  return value->get<std::string>();
}

// Absent, null and non-text values all become an empty string, so these fields cannot cause an
// order to be rejected.
std::string optional_text(const Json& order, std::string_view key) {
  const Json* value = member(order, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<std::string> compact(const records::OrderedJson& body) {
  try {
    // Called without an indent, dump writes the body on one line with no added spaces.
    return body.dump();
  } catch (const records::OrderedJson::exception&) {
    return std::nullopt;  // a text that is not UTF-8
  }
}

}  // namespace

// The pointer leads into the caller's object and must not outlive it. A key whose value is null
// gives a pointer to that null, not nullptr, so callers that care have to test for both.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

bool is_accepted(const Json& reply) {
  const Json* code = member(reply, "code");
  // The code must be the integer 0; a missing code or the text "0" counts as a refusal.
  return code != nullptr && code->is_number_integer() && code->get<std::int64_t>() == 0;
}

std::expected<double, std::string> parse_decimal_field(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  // Absent, null and empty text mean zero here, so an order with "executed_price": "" gets 0.
  // Other values have to read as a decimal, or the error names the key.
  if (value == nullptr || value->is_null()) return 0.0;
  if (value->is_string() && value->get_ref<const std::string&>().empty()) return 0.0;
  auto parsed = records::read<records::Decimal>(*value);
  if (!parsed) return std::unexpected(std::string(ORDER_INVALID) + std::string(key));
  return parsed->value;
}

// Stricter than parse_decimal_field: a missing or null value is an error, so an absent balance
// cannot pass for a balance of zero.
std::expected<double, std::string> required_decimal(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  // Balances and holdings come as text only.
  if (value == nullptr || !value->is_string()) return std::unexpected(std::string(RESPONSE_MISSING) + std::string(key));
  auto parsed = records::read<records::Decimal>(*value);
  if (!parsed) return std::unexpected(std::string(RESPONSE_INVALID) + std::string(key));
  return parsed->value;
}

std::expected<LongbridgeOrderState, std::string> parse_order_state(const Json& order) {
  LongbridgeOrderState state;
  auto symbol = required_text(order, "symbol");
  if (!symbol) return std::unexpected(symbol.error());
  if (!symbol->ends_with(".US")) return std::unexpected(std::string(ORDER_OUTSIDE_US));
  // Drops the three characters of the suffix just tested: "ABC.US" becomes "ABC".
  state.symbol = symbol->substr(0, symbol->size() - 3);

  auto order_id = required_text(order, "order_id");
  if (!order_id) return std::unexpected(order_id.error());
  state.order_id = std::move(*order_id);

  auto side = required_text(order, "side");
  if (!side) return std::unexpected(side.error());
  // Matched exactly, letter case included; another word rejects the order, because a wrong guess
  // would reverse its meaning.
  if (*side == "Sell") state.side = "sell";
  else if (*side == "Buy") state.side = "buy";
  else return std::unexpected(std::string(ORDER_INVALID) + "side");

  // The list's order decides which bad field is reported first. An absent quantity reads as 0, so
  // an order with 5 executed and no quantity gets through this loop and fails the comparison after
  // it.
  for (const auto& [key, target] : {std::pair{"quantity", &state.quantity},
                                    std::pair{"executed_quantity", &state.executed_quantity},
                                    std::pair{"price", &state.price},
                                    std::pair{"executed_price", &state.executed_price}}) {
    auto value = parse_decimal_field(order, key);
    if (!value) return std::unexpected(value.error());
    // No order has a negative size or price; one that says so cannot be believed in anything.
    if (*value < 0) return std::unexpected(std::string(ORDER_INVALID) + key);
    *target = *value;
  }
  // More executed than ordered is no state an order can be in.
  if (state.executed_quantity > state.quantity) return std::unexpected(std::string(ORDER_INVALID) + "executed_quantity");

  // The status is kept in the broker's wording; normalized_status and is_terminal translate it
  // when asked, so storing our own word here would break their table lookup.
  for (const auto& [key, target] : {std::pair{"status", &state.status},
                                    std::pair{"submitted_at", &state.submitted_at},
                                    std::pair{"updated_at", &state.updated_at}}) {
    auto value = required_text(order, key);
    if (!value) return std::unexpected(value.error());
    *target = std::move(*value);
  }

  state.remark = optional_text(order, "remark");
  state.msg = optional_text(order, "msg");
  return state;
}

std::expected<LongbridgeOrderState, std::string> parse_order_detail_response(const Json& reply) {
  if (!is_accepted(reply)) return std::unexpected(std::string(ORDER_DETAIL_LOOKUP_FAILED));
  const Json* data = member(reply, "data");
  // Catches an absent key only. A data value of null goes on to parse_order_state and fails there
  // as a missing symbol.
  if (data == nullptr) return std::unexpected(std::string(ORDER_DETAIL_MISSING_DATA));
  return parse_order_state(*data);
}

std::expected<std::string, std::string> parse_submit_order_response(const Json& reply) {
  if (!is_accepted(reply)) return std::unexpected(std::string(SUBMISSION_REJECTED));
  const Json* data = member(reply, "data");
  const Json* id = data == nullptr ? nullptr : member(*data, "order_id");
  if (id == nullptr) return std::unexpected(std::string(SUBMISSION_MISSING_ORDER_ID));
  // Ids may come as a number or as text, and both leave as text: 123 and "123" give the same
  // result.
  if (id->is_number()) return id->dump();
  if (id->is_string() && !id->get_ref<const std::string&>().empty()) return id->get<std::string>();
  return std::unexpected(std::string(SUBMISSION_INVALID_ORDER_ID));
}

std::expected<std::vector<LongbridgeOrderState>, std::string> parse_today_orders_response(const Json& reply) {
  if (!is_accepted(reply)) return std::unexpected(std::string(ORDER_LOOKUP_FAILED));
  std::vector<LongbridgeOrderState> orders;
  const Json* data = member(reply, "data");
  const Json* list = data == nullptr ? nullptr : member(*data, "orders");
  // An accepted reply without an array of orders is read as no orders, not as an error.
  if (list == nullptr || !list->is_array()) return orders;
  orders.reserve(list->size());
  for (const auto& item : *list) {
    auto order = parse_order_state(item);
    // One unreadable order fails the whole reply, so a caller cannot mistake a partial list for
    // the full one.
    if (!order) return std::unexpected(order.error());
    orders.push_back(std::move(*order));
  }
  return orders;
}

std::string_view normalized_status(const LongbridgeOrderState& order) {
  const StatusWord* word = status_word(order.status);
  // An unlisted word is reported as submitted, so a status new to the table still shows up as a
  // live order.
  return word == nullptr ? STATUS_SUBMITTED : word->ours;
}

bool is_terminal(const LongbridgeOrderState& order) {
  const StatusWord* word = status_word(order.status);
  // An unlisted word is not terminal, in step with normalized_status; ending such an order here
  // could drop one that is still working.
  return word != nullptr && word->terminal;
}

// Callers must test the result before sending, since an empty optional means there is no body.
std::optional<std::string> body_text(const LongbridgeSubmitOrderRequest& request) { return compact(records::write(request)); }

std::optional<std::string> body_text(const LongbridgeCancelOrderRequest& request) { return compact(records::write(request)); }

}  // namespace longbridge
