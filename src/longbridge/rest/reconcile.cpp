#include "longbridge/rest/reconcile.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "base/text.hpp"
#include "longbridge/clock/clock.hpp"
#include "longbridge/rest/rest.hpp"
#include "longbridge/rest/snapshot.hpp"

namespace longbridge {
namespace {

bool is_valid_target(const LongbridgeOrderReconciliationTarget& target) {
  return !text::is_blank(target.childId) && std::isfinite(target.requestedQuantity) &&
         target.requestedQuantity > 0 && (!target.startedAt || planning::parse_rfc3339(*target.startedAt));
}

// The broker's orders of the days before today submitted from `from` to `to` (Unix seconds), read
// again in halves while the broker holds more of a span than it sent. The halves share their
// middle second, so an order there is read twice and kept once.
std::expected<std::vector<LongbridgeOrderState>, std::string> history_between(const OAuthSettings& settings,
                                                                            std::string_view access_token,
                                                                            std::int64_t from, std::int64_t to,
                                                                            int& requests_left) {
  if (requests_left-- <= 0) return std::unexpected(std::string(ORDER_HISTORY_TOO_LONG));
  auto page = read_order_history(settings, access_token, from, to, OrderScope::ours);
  if (!page) return std::unexpected(page.error());
  // What the broker sends from outside the span was not asked for and says nothing about it.
  std::erase_if(page->orders, [&](const LongbridgeOrderState& order) {
    const auto submitted = whole_seconds(order.submitted_at);
    return submitted && (*submitted < from || *submitted > to);
  });
  for (const auto& order : page->orders)
    if (!whole_seconds(order.submitted_at)) return std::unexpected(std::string(ORDER_INVALID) + "submitted_at");
  if (!page->incomplete) return std::move(page->orders);
  if (to - from < 2) return std::unexpected(std::string(ORDER_HISTORY_TOO_LONG));
  const std::int64_t middle = from + (to - from) / 2;
  auto early = history_between(settings, access_token, from, middle, requests_left);
  if (!early) return early;
  auto late = history_between(settings, access_token, middle, to, requests_left);
  if (!late) return late;
  std::set<std::string> seen;
  for (const auto& order : *early) seen.insert(order.order_id);
  for (auto& order : *late)
    if (seen.insert(order.order_id).second) early->push_back(std::move(order));
  return early;
}

// Every order of ours the broker's history holds from a trading date: from its first session's
// start (20:00 New York the day before) to its last session's end (20:00 on the date), each
// widened by HISTORY_MARGIN, since the broker stamps its orders by its own clock, which need not
// agree with ours. None when even the widened start is still to come. The span never reaches past
// the date, so a later reconciliation reads no more than an earlier one did.
std::expected<std::vector<LongbridgeOrderState>, std::string> orders_of_trading_date(
    const OAuthSettings& settings, std::string_view access_token, planning::Date date, const Clock& clock) {
  using namespace std::chrono;
  const auto begins = planning::us_trading_date_start(date) - HISTORY_MARGIN;
  const auto ends = planning::us_trading_date_start(planning::Date(sys_days(date) + days(1))) + HISTORY_MARGIN;
  if (clock() < begins) return std::vector<LongbridgeOrderState>{};
  int requests_left = HISTORY_REQUESTS_PER_DATE;
  return history_between(settings, access_token, floor<seconds>(begins).time_since_epoch().count(),
                         ceil<seconds>(ends).time_since_epoch().count(), requests_left);
}

LongbridgeOrderReconciliation not_found(const LongbridgeOrderReconciliationTarget& target,
                                        std::string_view evidence = EVIDENCE_NONE) {
  return {target.childId, std::nullopt, std::string(STATUS_UNKNOWN), 0, 0, std::nullopt, std::string(evidence)};
}

}  // namespace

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
                                                const LongbridgeOrderState& order, const Clock& clock) {
  const bool filled =
      target.requestedQuantity <= order.executed_quantity + std::numeric_limits<double>::epsilon();
  LongbridgeOrderReconciliation answer;
  answer.childId = target.childId;
  answer.orderId = order.order_id;
  answer.status = filled ? std::string(STATUS_FILLED) : std::string(normalized_status(order));
  answer.filledQuantity = order.executed_quantity;
  answer.averageFillPrice = order.executed_price;
  if (filled || is_terminal(order)) answer.completedAt = epoch_to_rfc3339(order.updated_at, clock);
  answer.evidence = std::string(EVIDENCE_ORDER_DETAIL);
  return answer;
}

std::expected<std::vector<LongbridgeOrderReconciliation>, std::string> reconcile_with_session(
    const OAuthSettings& settings, const StoredOAuthSession& session,
    const LongbridgeOrderReconciliationRequest& request, const Clock& clock) {
  // The hash is new with every authorization: orders recorded under an earlier one are refused.
  if (longbridge_account_hash(session.local_account_id) != request.localAccountHash)
    return std::unexpected(std::string(ACCOUNT_CHANGED_BEFORE_RECONCILIATION));

  std::vector<LongbridgeOrderState> today;
  for (const auto& target : request.orders) {
    if (target.orderId) continue;
    auto orders = read_today_orders(settings, session.access_token, OrderScope::ours);
    if (!orders) return std::unexpected(orders.error());
    today = std::move(*orders);
    break;
  }

  // The history from each trading date a run began on, read once; none for a date whose history
  // is too long to read in full, which no later read makes shorter.
  std::map<std::string, std::optional<std::vector<LongbridgeOrderState>>> dates;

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
      if (!*found && target.startedAt) {
        // Today's orders are no evidence about another day's child: the orders from its run's
        // own trading date on decide.
        const auto date = planning::us_trading_date(*planning::parse_rfc3339(*target.startedAt));
        const std::string key = planning::format_date(date);
        if (!dates.contains(key)) {
          auto orders = orders_of_trading_date(settings, session.access_token, date, clock);
          if (!orders && orders.error() != ORDER_HISTORY_TOO_LONG) return std::unexpected(orders.error());
          dates.emplace(key, orders ? std::optional(std::move(*orders)) : std::nullopt);
        }
        const auto& history = dates.at(key);
        if (!history) {
          answers.push_back(not_found(target, EVIDENCE_HISTORY_UNREADABLE));
          continue;
        }
        found = unique_order_for_child(*history, target.childId);
        if (!found) return std::unexpected(found.error());
      }
      if (!*found) {
        answers.push_back(not_found(target));
        continue;
      }
      order_id = (*found)->order_id;
    }
    auto order = read_order_detail(settings, session.access_token, order_id);
    if (!order) return std::unexpected(order.error());
    answers.push_back(reconciliation_of(target, *order, clock));
  }
  return answers;
}

}  // namespace longbridge
