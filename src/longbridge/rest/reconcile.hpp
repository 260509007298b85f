// Order reconciliation: what the broker did with child orders whose outcome the page does not
// know, read by each child's order id, or found by its remark among today's orders, else among
// the broker's history of the trading date its run began on. Nothing is placed, changed or
// cancelled.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_fields.hpp"
#include "longbridge/oauth/oauth_settings.hpp"
#include "longbridge/oauth/session.hpp"
#include "longbridge/clock/clock.hpp"
#include "longbridge/rest/orders.hpp"
#include "planning/broker_records.hpp"

namespace longbridge {

inline constexpr std::string_view ACCOUNT_CHANGED_BEFORE_RECONCILIATION =
    "Longbridge account changed before order reconciliation";
inline constexpr std::string_view RECONCILIATION_TARGET_INVALID = "Longbridge order reconciliation target is invalid";
inline constexpr std::string_view RECONCILIATION_DUPLICATE_REMARKS =
    "Longbridge order reconciliation found duplicate child remarks";
inline constexpr std::string_view ORDER_HISTORY_TOO_LONG = "Longbridge order history is too long to read in full";
// History requests of one trading date at most: a span the broker holds more orders of than
// it sends at once is read again in halves.
inline constexpr int HISTORY_REQUESTS_PER_DATE = 32;
// How far the history read reaches beyond its trading date on either side: the broker's clock may
// be that far from ours.
inline constexpr std::chrono::minutes HISTORY_MARGIN{30};

inline constexpr std::string_view STATUS_UNKNOWN = "Unknown";
inline constexpr std::string_view EVIDENCE_ORDER_DETAIL = "order_detail";
inline constexpr std::string_view EVIDENCE_NONE = "none";
// The child's trading date holds more orders than can be read in full: no evidence either way,
// never an answer of no order. The page settles such a child once its day order has ended.
inline constexpr std::string_view EVIDENCE_HISTORY_UNREADABLE = "history_unreadable";

struct LongbridgeOrderReconciliationTarget : planning::ReconciliationTargetCore<std::string> {
  // When the child's run began (RFC 3339): its order, if it has one, was submitted on that
  // instant's trading date. Without it a child is looked for among today's orders only.
  std::optional<std::string> startedAt;

  static constexpr std::string_view record_name = "LongbridgeOrderReconciliationTarget";
  static constexpr auto fields() {
    using S = LongbridgeOrderReconciliationTarget;
    return std::tuple_cat(ReconciliationTargetCore::fields(), std::tuple{records::defaulted("startedAt", &S::startedAt)});
  }
};

struct LongbridgeOrderReconciliationRequest {
  std::string localAccountHash;
  std::vector<LongbridgeOrderReconciliationTarget> orders;

  static constexpr std::string_view record_name = "LongbridgeOrderReconciliationRequest";
  static constexpr auto fields() {
    using S = LongbridgeOrderReconciliationRequest;
    return std::tuple{records::field("localAccountHash", &S::localAccountHash),
                      records::field("orders", &S::orders)};
  }
};

struct LongbridgeOrderReconciliation : planning::OrderReconciliationCore<std::string> {
  static constexpr std::string_view record_name = "LongbridgeOrderReconciliation";
  static constexpr bool write_null_optionals = true;
};

// The one order of today's whose remark is exactly "Ventorel " and the child id; none, or the
// duplicate-remarks error when there are several.
[[nodiscard]] std::expected<std::optional<LongbridgeOrderState>, std::string> unique_order_for_child(
    const std::vector<LongbridgeOrderState>& today_orders, std::string_view child_id);

// The answer for one child from its order as read. A final order without the broker's time of
// its last update is completed when it was read, never at 1970.
[[nodiscard]] LongbridgeOrderReconciliation reconciliation_of(const LongbridgeOrderReconciliationTarget& target,
                                                              const LongbridgeOrderState& order,
                                                              const Clock& clock = system_now);

// The command's work once the session is fresh: the account check, at most one read of today's
// orders, the history of each run's trading date for the children without an order id not
// found today, one detail read per order found. Any failure fails the whole list, except a date
// whose history is too long to read in full: its children are answered "Unknown" with the evidence
// "history_unreadable", never as having no order, and the others are answered as usual.
[[nodiscard]] std::expected<std::vector<LongbridgeOrderReconciliation>, std::string> reconcile_with_session(
    const OAuthSettings& settings, const StoredOAuthSession& session,
    const LongbridgeOrderReconciliationRequest& request, const Clock& clock = system_now);

}  // namespace longbridge
