// Order reconciliation: what the broker did with the child orders of an execution whose outcome
// is unclear, found by each child's order reference in the day's executions, the completed
// orders and the open orders of the account. Nothing is placed or cancelled.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_fields.hpp"
#include "planning/broker_records.hpp"

namespace ibkr {

inline constexpr std::string_view RECONCILIATION_TARGET_INVALID = "Order reconciliation target is invalid";
inline constexpr std::string_view RECONCILIATION_DUPLICATE_CHILD = "Order reconciliation contains a duplicate child";
inline constexpr std::string_view ACCOUNT_CHANGED_BEFORE_RECONCILIATION =
    "IBKR account changed before order reconciliation";

inline constexpr std::string_view STATUS_PARTIALLY_FILLED = "PartiallyFilled";
inline constexpr std::string_view STATUS_UNKNOWN = "Unknown";

inline constexpr std::string_view EVIDENCE_EXECUTION = "execution";
inline constexpr std::string_view EVIDENCE_COMPLETED_ORDER = "completed_order";
inline constexpr std::string_view EVIDENCE_OPEN_ORDER = "open_order";
inline constexpr std::string_view EVIDENCE_NONE = "none";

struct OrderReconciliationTarget : planning::ReconciliationTargetCore<std::int32_t> {
  static constexpr std::string_view record_name = "OrderReconciliationTarget";
};

struct IbkrOrderReconciliationRequest {
  std::string host;
  std::uint16_t port = 0;
  std::int32_t clientId = 0;
  std::optional<std::string> account;
  std::string localAccountHash;
  std::vector<OrderReconciliationTarget> orders;

  static constexpr std::string_view record_name = "IbkrOrderReconciliationRequest";
  static constexpr auto fields() {
    using S = IbkrOrderReconciliationRequest;
    return std::tuple{records::field("host", &S::host),
                      records::field("port", &S::port),
                      records::field("clientId", &S::clientId),
                      records::field("account", &S::account),
                      records::field("localAccountHash", &S::localAccountHash),
                      records::field("orders", &S::orders)};
  }
};

struct BrokerOrderReconciliation : planning::OrderReconciliationCore<std::int32_t> {
  static constexpr std::string_view record_name = "BrokerOrderReconciliation";
  static constexpr bool write_null_optionals = true;
};

// One answer per target, in the request's order, under the gateway operation lock. Every
// failure (a target, the connection, the account, any of the three lists) is an error: never a
// partial list.
[[nodiscard]] std::expected<std::vector<BrokerOrderReconciliation>, std::string> reconcile_orders(
    const IbkrOrderReconciliationRequest& request);

}  // namespace ibkr
