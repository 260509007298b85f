#include "ibkr/reconcile.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <variant>

#include "ibkr/connection.hpp"
#include "ibkr/list_reading.hpp"
#include "ibkr/submit.hpp"
#include "ibkr/timing_profile.hpp"
#include "planning/market_clock.hpp"
#include "planning/signed_envelope.hpp"
#include "planning/sizing.hpp"
#include "base/text.hpp"

namespace ibkr {

namespace {

struct BrokerOrderEvidence {
  std::optional<std::int32_t> order_id;
  std::optional<std::string> status;
  double filled = 0;
  double average_price = 0;
  std::optional<std::string> completed_at;
  std::vector<std::string_view> sources;

  void add_source(std::string_view source) {
    for (auto s : sources)
      if (s == source) return;
    sources.push_back(source);
  }
};

std::optional<std::int32_t> order_id_of(std::int64_t id) {
  if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(id);
}

bool account_matches(const std::string& order_account, const std::string& account) {
  return order_account.empty() || order_account == account;
}

std::string evidence_text(const std::vector<std::string_view>& sources) {
  if (sources.empty()) return std::string(EVIDENCE_NONE);
  std::string out;
  for (auto s : sources) {
    if (!out.empty()) out += "+";
    out += s;
  }
  return out;
}

using EvidenceByRef = std::map<std::string, BrokerOrderEvidence, std::less<>>;

std::expected<void, std::string> read_executions(tws::Client& client, const std::string& account,
                                                 EvidenceByRef& evidence) {
  tws::ExecutionFilter filter;
  filter.account = account;
  filter.last_n_days = 1;
  auto stream = client.request_executions(filter);
  if (!stream) return std::unexpected("IBKR execution reconciliation request failed: " + stream.error().text);
  auto read = detail::read_list(client, *stream, timing().reconciliation_gap, [&](const tws::Message& message) {
    const auto* execution = std::get_if<tws::ExecutionDetails>(&message);
    if (execution == nullptr) return;
    auto it = evidence.find(execution->order_ref);
    if (it == evidence.end()) return;
    auto& e = it->second;
    e.order_id = order_id_of(execution->order_id);
    if (execution->cumulative_quantity && !std::isnan(*execution->cumulative_quantity) &&
        *execution->cumulative_quantity > e.filled)
      e.filled = *execution->cumulative_quantity;
    if (execution->average_price && *execution->average_price > 0) e.average_price = *execution->average_price;
    e.add_source(EVIDENCE_EXECUTION);
  });
  if (!read) return std::unexpected("IBKR execution reconciliation failed: " + read.error());
  return {};
}

std::expected<void, std::string> read_completed_orders(tws::Client& client, const std::string& account,
                                                       EvidenceByRef& evidence) {
  auto stream = client.request_completed_orders(true);
  if (!stream) return std::unexpected("IBKR completed-order reconciliation request failed: " + stream.error().text);
  auto read = detail::read_list(client, *stream, timing().reconciliation_gap, [&](const tws::Message& message) {
    const auto* order = std::get_if<tws::CompletedOrder>(&message);
    if (order == nullptr || !account_matches(order->order.account, account)) return;
    auto it = evidence.find(order->order.order_ref);
    if (it == evidence.end()) return;
    auto& e = it->second;
    // A completed order carries no order id on the wire, so it never supplies one.
    if (is_order_status(order->state.status)) e.status = order->state.status;
    if (order->state.status == STATUS_FILLED && order->order.filled_quantity &&
        !std::isnan(*order->order.filled_quantity) && *order->order.filled_quantity > e.filled)
      e.filled = *order->order.filled_quantity;
    if (!order->state.completed_time.empty()) e.completed_at = order->state.completed_time;
    e.add_source(EVIDENCE_COMPLETED_ORDER);
  });
  if (!read) return std::unexpected("IBKR completed-order reconciliation failed: " + read.error());
  return {};
}

std::expected<void, std::string> read_open_orders(tws::Client& client, const std::string& account,
                                                  EvidenceByRef& evidence) {
  auto stream = client.request_all_open_orders();
  if (!stream) return std::unexpected("IBKR open-order reconciliation request failed: " + stream.error().text);
  auto read = detail::read_list(client, *stream, timing().reconciliation_gap, [&](const tws::Message& message) {
    const auto* order = std::get_if<tws::OpenOrder>(&message);
    if (order == nullptr || !account_matches(order->order.account, account)) return;
    auto it = evidence.find(order->order.order_ref);
    if (it == evidence.end()) return;
    auto& e = it->second;
    // The open orders are the latest word: their id and status replace what the lists before said.
    if (auto id = order_id_of(order->order_id)) e.order_id = id;
    if (is_order_status(order->state.status)) e.status = order->state.status;
    e.add_source(EVIDENCE_OPEN_ORDER);
  });
  if (!read) return std::unexpected("IBKR open-order reconciliation failed: " + read.error());
  return {};
}

BrokerOrderReconciliation answer(const OrderReconciliationTarget& target, const BrokerOrderEvidence& e,
                                 const std::string& reconciled_at) {
  BrokerOrderReconciliation out;
  out.childId = target.childId;
  out.orderId = e.order_id ? e.order_id : target.orderId;
  const bool filled = target.requestedQuantity <= e.filled + planning::SHARE_TOLERANCE;
  if (filled) out.status = STATUS_FILLED;
  else if (e.status) out.status = *e.status;
  else if (e.filled > 0) out.status = STATUS_PARTIALLY_FILLED;
  else out.status = STATUS_UNKNOWN;
  if (filled || (e.status && is_terminal_status(*e.status))) out.completedAt = e.completed_at.value_or(reconciled_at);
  out.filledQuantity = e.filled;
  out.averageFillPrice = e.average_price;
  out.evidence = evidence_text(e.sources);
  return out;
}

}  // namespace

std::expected<std::vector<BrokerOrderReconciliation>, std::string> reconcile_order_targets(
    const IbkrOrderReconciliationRequest& request) {
  auto guard = claim_gateway_operation();
  if (!guard) return std::unexpected(guard.error());
  if (request.orders.empty()) return std::vector<BrokerOrderReconciliation>{};

  std::vector<std::string> refs;
  EvidenceByRef evidence;
  for (const auto& target : request.orders) {
    if (planning::is_blank(target.childId) || !std::isfinite(target.requestedQuantity) ||
        !(target.requestedQuantity > 0))
      return std::unexpected(std::string(RECONCILIATION_TARGET_INVALID));
    auto ref = broker_order_ref(target.childId);
    if (evidence.contains(ref)) return std::unexpected(std::string(RECONCILIATION_DUPLICATE_CHILD));
    evidence.emplace(ref, BrokerOrderEvidence{});
    refs.push_back(std::move(ref));
  }

  auto connected = connect_account(request.host, request.port, request.clientId, request.account,
                                   request.localAccountHash,
                                   {"IBKR reconciliation connection failed: ",
                                    "IBKR reconciliation account request failed: ",
                                    ACCOUNT_CHANGED_BEFORE_RECONCILIATION});
  if (!connected) return std::unexpected(connected.error());
  auto* client = &connected->client;
  const auto* account = &connected->account;

  if (auto read = read_executions(*client, *account, evidence); !read) return std::unexpected(read.error());
  if (auto read = read_completed_orders(*client, *account, evidence); !read) return std::unexpected(read.error());
  if (auto read = read_open_orders(*client, *account, evidence); !read) return std::unexpected(read.error());
  client->disconnect();
  const std::string reconciled_at = planning::format_time(std::chrono::system_clock::now());

  std::vector<BrokerOrderReconciliation> answers;
  answers.reserve(request.orders.size());
  for (std::size_t i = 0; i < request.orders.size(); ++i)
    answers.push_back(answer(request.orders[i], evidence.at(refs[i]), reconciled_at));
  return answers;
}

}  // namespace ibkr
