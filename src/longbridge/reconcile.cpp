/*
 * Turns the broker's view of earlier child orders into one answer per requested target, in request
 * order. The account hash is checked before any broker read; then today's orders are loaded if
 * some target lacks an order id, and such a target is matched by its remark. Each order id, given
 * or matched, leads to a detail read, which supplies the answer's status and amounts. The first
 * error ends the whole run and drops the answers already built.
 */
#include "longbridge/reconcile.hpp"

#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "longbridge/rest.hpp"
#include "longbridge/snapshot.hpp"
#include "longbridge/times.hpp"

namespace longbridge {
namespace {

bool is_valid_target(const LongbridgeOrderReconciliationTarget& target) {
  // The finite check is needed besides the comparison, because infinity is also greater than zero.
  return !text::is_blank(target.childId) && std::isfinite(target.requestedQuantity) &&
         target.requestedQuantity > 0;
}

// The zero amounts here mean that nothing is known, not that nothing filled; the unknown status
// tells the two apart.
LongbridgeOrderReconciliation not_found(const LongbridgeOrderReconciliationTarget& target) {
  return {target.childId, std::nullopt, std::string(STATUS_UNKNOWN), 0, 0, std::nullopt, std::string(EVIDENCE_NONE)};
}

}  // namespace

// No match is a success holding an empty optional, so callers must test both the expected and the
// optional inside it.
std::expected<std::optional<LongbridgeOrderState>, std::string> unique_order_for_child(
    const std::vector<LongbridgeOrderState>& today_orders, std::string_view child_id) {
  std::string remark(REMARK_PREFIX);
  remark += child_id;
  const LongbridgeOrderState* found = nullptr;
  for (const auto& order : today_orders) {
    if (order.remark != remark) continue;
    // Two orders under one child id cannot be told apart: which one filled is not ours to guess.
    if (found != nullptr) return std::unexpected(std::string(RECONCILIATION_DUPLICATE_REMARKS));
    found = &order;
  }
  if (found == nullptr) return std::optional<LongbridgeOrderState>{};
  return std::optional<LongbridgeOrderState>{*found};
}

LongbridgeOrderReconciliation reconciliation_of(const LongbridgeOrderReconciliationTarget& target,
                                                const LongbridgeOrderState& order) {
  // Quantity outranks the broker's word: 10 requested and 10 executed is filled even under
  // "WaitToCancel", while 4 executed under "PartialFilledStatus" stays partially filled.
  const bool filled =
      target.requestedQuantity <= order.executed_quantity + std::numeric_limits<double>::epsilon();
  LongbridgeOrderReconciliation answer;
  answer.childId = target.childId;
  answer.orderId = order.order_id;
  answer.status = filled ? std::string(STATUS_FILLED) : std::string(normalized_status(order));
  answer.filledQuantity = order.executed_quantity;
  answer.averageFillPrice = order.executed_price;
  // A working order keeps completedAt empty, since its last update is not an end.
  if (filled || is_terminal(order)) answer.completedAt = epoch_to_rfc3339(order.updated_at);
  answer.evidence = std::string(EVIDENCE_ORDER_DETAIL);
  return answer;
}

std::expected<std::vector<LongbridgeOrderReconciliation>, std::string> reconcile_with_session(
    const OAuthSettings& settings, const StoredOAuthSession& session,
    const LongbridgeOrderReconciliationRequest& request) {
  // The hash is new with every authorization: orders recorded under an earlier one are refused.
  if (longbridge_account_hash(session.local_account_id) != request.localAccountHash)
    return std::unexpected(std::string(ACCOUNT_CHANGED_BEFORE_RECONCILIATION));

  std::vector<LongbridgeOrderState> today;
  // One list serves all targets without an id, so the loop stops after the first of them.
  for (const auto& target : request.orders) {
    if (target.orderId) continue;
    auto orders = read_today_orders(settings, session.access_token);
    if (!orders) return std::unexpected(orders.error());
    today = std::move(*orders);
    break;
  }

  std::vector<LongbridgeOrderReconciliation> answers;
  answers.reserve(request.orders.size());
  for (const auto& target : request.orders) {
    if (!is_valid_target(target)) return std::unexpected(std::string(RECONCILIATION_TARGET_INVALID));
    std::string order_id;
    if (target.orderId) {
      order_id = *target.orderId;
    } else {
      auto found = unique_order_for_child(today, target.childId);
      if (!found) return std::unexpected(found.error());
      if (!*found) {
        answers.push_back(not_found(target));
        continue;
      }
      order_id = (*found)->order_id;
    }
    auto order = read_order_detail(settings, session.access_token, order_id);
    if (!order) return std::unexpected(order.error());
    answers.push_back(reconciliation_of(target, *order));
  }
  return answers;
}

}  // namespace longbridge
