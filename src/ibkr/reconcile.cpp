/*
 * Works out what the broker did with a set of child orders by matching their order references
 * against three lists read over one connection: executions, completed orders and open orders. Each
 * reader appends sightings to a map whose keys come from the request, so orders with other
 * references drop out. Later sightings can replace the status of earlier ones, so the reading
 * order is part of the result. For each target the sightings are grouped into broker orders,
 * narrowed to the target's own order, folded into one evidence record and turned into an answer.
 */
#include "ibkr/reconcile.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <variant>

#include "base/wall_clock.hpp"
#include "ibkr/connection.hpp"
#include "ibkr/executions.hpp"
#include "ibkr/list_reading.hpp"
#include "ibkr/submit.hpp"
#include "ibkr/timing_profile.hpp"
#include "planning/child_outcome.hpp"
#include "planning/market_clock.hpp"
#include "planning/signed_envelope.hpp"
#include "planning/sizing.hpp"
#include "base/text.hpp"

namespace ibkr {

namespace {

// What the sightings of one order add up to. An empty order_id or status means no sighting
// supplied a usable one, so a record folded from no sightings reads as nothing filled and status
// unknown.
struct BrokerOrderEvidence {
  std::optional<std::int32_t> order_id;
  std::optional<std::string> status;
  double filled = 0;
  double average_price = 0;
  std::optional<std::string> completed_at;
  // Views of the EVIDENCE_ constants, which have static storage, so they stay valid after the
  // sightings are gone.
  std::vector<std::string_view> sources;

  void add_source(std::string_view source) {
    // Several executions of one order must count as one source. Names stay in the order they were
    // first seen, which evidence_text carries into the answer.
    for (auto s : sources)
      if (s == source) return;
    sources.push_back(source);
  }
};

// Narrows a wire id to the 32 bits an answer holds. An id outside that range gives none instead of
// a changed number: 2147483648 does not fit, as the largest value is 2147483647.
std::optional<std::int32_t> order_id_of(std::int64_t id) {
  if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(id);
}

// An order that names no account is accepted, because there is nothing to compare; a named account
// must match exactly.
bool account_matches(const std::string& order_account, const std::string& account) {
  return order_account.empty() || order_account == account;
}

// Joins the sources with a plus sign, for example "execution+open_order"; with no source the text
// is EVIDENCE_NONE, not an empty string.
std::string evidence_text(const std::vector<std::string_view>& sources) {
  if (sources.empty()) return std::string(EVIDENCE_NONE);
  std::string out;
  for (auto s : sources) {
    if (!out.empty()) out += "+";
    out += s;
  }
  return out;
}

// One order of a requested reference as one list showed it.
struct Sighting {
  std::string_view source;
  // Stays empty where a list does not supply the id. The grouping reads an empty id as no proof of
  // a match, so a missing id must not be stored as 0.
  std::optional<std::int64_t> order_id, client_id, perm_id;  // what the message carries
  // The whole execution is kept because the tally in evidence_of takes its quantities and price
  // from it; the other two lists leave it empty.
  std::optional<tws::ExecutionDetails> execution;
  std::string status;  // completed and open orders
  std::optional<double> filled;  // completed orders
  std::string completed_at;
};

using SightingsByRef = std::map<std::string, std::vector<Sighting>, std::less<>>;

// Turns a permanent id of 0 or below into an absent one. Otherwise two unrelated orders that both
// carry 0 would compare as equal and be merged into one.
std::optional<std::int64_t> known_perm(const std::optional<std::int64_t>& perm_id) {
  if (perm_id && *perm_id > 0) return perm_id;
  return std::nullopt;
}

std::expected<void, std::string> read_executions(tws::Client& client, const std::string& account,
                                                 SightingsByRef& sightings) {
  tws::ExecutionFilter filter;
  filter.account = account;
  filter.last_n_days = 1;
  auto stream = client.request_executions(filter);
  if (!stream) return std::unexpected("IBKR execution reconciliation request failed: " + stream.error().text);
  auto read = detail::read_list(client, *stream, timing().reconciliation_gap, [&](const tws::Message& message) {
    const auto* execution = std::get_if<tws::ExecutionDetails>(&message);
    if (execution == nullptr) return;
    // The map already holds a key for each requested child, so a reference that is not found
    // belongs to some other order and is passed over. Inserting here would let foreign orders in.
    auto it = sightings.find(execution->order_ref);
    if (it == sightings.end()) return;
    it->second.push_back({EVIDENCE_EXECUTION, execution->order_id, execution->client_id,
                          known_perm(execution->perm_id), *execution, {}, {}, {}});
  });
  if (!read) return std::unexpected("IBKR execution reconciliation failed: " + read.error());
  return {};
}

std::expected<void, std::string> read_completed_orders(tws::Client& client, const std::string& account,
                                                       SightingsByRef& sightings) {
  auto stream = client.request_completed_orders(true);
  if (!stream) return std::unexpected("IBKR completed-order reconciliation request failed: " + stream.error().text);
  auto read = detail::read_list(client, *stream, timing().reconciliation_gap, [&](const tws::Message& message) {
    const auto* order = std::get_if<tws::CompletedOrder>(&message);
    // The request names no account, so orders of other accounts are dropped here; the executions
    // reader narrows by account in its filter instead.
    if (order == nullptr || !account_matches(order->order.account, account)) return;
    auto it = sightings.find(order->order.order_ref);
    if (it == sightings.end()) return;
    // A completed order carries no order id on the wire, so it never supplies one.
    it->second.push_back({EVIDENCE_COMPLETED_ORDER, std::nullopt, std::nullopt, known_perm(order->order.perm_id),
                          std::nullopt, order->state.status, order->order.filled_quantity,
                          order->state.completed_time});
  });
  if (!read) return std::unexpected("IBKR completed-order reconciliation failed: " + read.error());
  return {};
}

std::expected<void, std::string> read_open_order_evidence(tws::Client& client, const std::string& account,
                                                  SightingsByRef& sightings) {
  auto stream = client.request_all_open_orders();
  if (!stream) return std::unexpected("IBKR open-order reconciliation request failed: " + stream.error().text);
  auto read = detail::read_list(client, *stream, timing().reconciliation_gap, [&](const tws::Message& message) {
    const auto* order = std::get_if<tws::OpenOrder>(&message);
    if (order == nullptr || !account_matches(order->order.account, account)) return;
    auto it = sightings.find(order->order.order_ref);
    if (it == sightings.end()) return;
    // Carries both the order id and the client id, since an order id identifies an order only
    // together with the client that placed it. No filled quantity is taken from this list.
    it->second.push_back({EVIDENCE_OPEN_ORDER, order->order_id, order->order.client_id,
                          known_perm(order->order.perm_id), std::nullopt, order->state.status, std::nullopt, {}});
  });
  if (!read) return std::unexpected("IBKR open-order reconciliation failed: " + read.error());
  return {};
}

// The broker orders among the sightings: two sightings are one order when they share the order id
// of one client or the permanent id. Each sighting's group number, and the number of groups.
std::pair<std::vector<std::size_t>, std::size_t> group_orders(const std::vector<Sighting>& sightings) {
  std::vector<std::size_t> group(sightings.size());
  // Each sighting starts as a group of its own, numbered by its index; merging then replaces
  // higher numbers with lower ones.
  for (std::size_t i = 0; i < group.size(); ++i) group[i] = i;
  const auto same = [](const Sighting& a, const Sighting& b) {
    // When both carry a permanent id, it alone decides, even if order id and client id agree. The
    // pair of ids is compared only when a permanent id is missing on either side.
    if (a.perm_id && b.perm_id) return *a.perm_id == *b.perm_id;
    return a.order_id && b.order_id && a.client_id && b.client_id && *a.order_id == *b.order_id &&
           *a.client_id == *b.client_id;
  };
  // Matches can chain through a third sighting. Say 0 has permanent id 7, 1 has order 5 of client
  // 2, and 2 has both: 0 joins 2, giving groups 0, 1, 0, then 1 joins 2, giving 0, 0, 0. The
  // passes repeat until one changes nothing.
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < group.size(); ++i)
      for (std::size_t j = i + 1; j < group.size(); ++j)
        if (group[i] != group[j] && same(sightings[i], sightings[j])) {
          const auto from = std::max(group[i], group[j]), to = std::min(group[i], group[j]);
          // The whole group is renumbered, not just the one sighting, so members merged earlier
          // move along with it.
          for (auto& g : group)
            if (g == from) g = to;
          merged = true;
        }
  }
  // Counts the group numbers still in use on a sorted copy, because the returned vector must keep
  // the order of the sightings.
  std::vector<std::size_t> distinct(group);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  return {group, distinct.size()};
}

// The sightings that are the order placed for the target: with its order id known, the orders
// that carry that id (and whatever shares their permanent id); without one, the only order of
// the reference. Empty when nothing is ours or the reference names several orders.
std::vector<const Sighting*> sightings_of_target(const OrderReconciliationTarget& target,
                                                 const std::vector<Sighting>& sightings) {
  const auto [group, groups] = group_orders(sightings);
  std::vector<const Sighting*> ours;
  if (target.orderId) {
    std::optional<std::size_t> chosen;
    // A sighting without an order id, such as a completed order, cannot choose the group here; it
    // joins below through the permanent id it shares with one that can.
    for (std::size_t i = 0; i < sightings.size(); ++i) {
      if (sightings[i].order_id != std::optional<std::int64_t>(*target.orderId)) continue;
      if (chosen && *chosen != group[i]) return {};  // two clients' orders under one id
      chosen = group[i];
    }
    if (!chosen) return {};
    for (std::size_t i = 0; i < sightings.size(); ++i)
      if (group[i] == *chosen) ours.push_back(&sightings[i]);
    return ours;
  }
  // Zero groups means no list showed the reference. Two or more means it names several orders and
  // nothing tells which one is the target's, so none is used.
  if (groups != 1) return {};
  for (const auto& s : sightings) ours.push_back(&s);
  return ours;
}

// Folds the sightings in the order they were read: executions, completed orders, open orders. A
// changed order would change which status wins.
BrokerOrderEvidence evidence_of(const std::vector<const Sighting*>& sightings) {
  BrokerOrderEvidence e;
  ExecutionTally executions;
  for (const Sighting* s : sightings) {
    if (s->source == EVIDENCE_EXECUTION) {
      e.order_id = order_id_of(s->execution->order_id);
      if (executions.add(*s->execution)) {
        // The filled quantity is raised to the highest figure reported, never summed across lists,
        // because they describe the same shares. Executions of 60 and a completed order of 100
        // give 100, not 160.
        if (auto filled = executions.filled(); filled && *filled > e.filled) e.filled = *filled;
        if (auto average = executions.average_price()) e.average_price = *average;
      }
    } else if (s->source == EVIDENCE_COMPLETED_ORDER) {
      // A text that is_order_status does not accept leaves the status found so far in place.
      if (is_order_status(s->status)) e.status = s->status;
      // Whatever the final status: a cancelled order may have filled part of itself first.
      if (s->filled && !std::isnan(*s->filled) && *s->filled > e.filled) e.filled = *s->filled;
      if (!s->completed_at.empty()) e.completed_at = s->completed_at;
    } else {
      // The open orders are the latest word: their id and status replace what the lists before said.
      if (auto id = order_id_of(*s->order_id)) e.order_id = id;
      if (is_order_status(s->status)) e.status = s->status;
    }
    e.add_source(s->source);
  }
  return e;
}

// Picks the status by strength of evidence: fills that cover the requested quantity first, then
// the broker's own status, then any fill at all. With 10 requested, 4 filled and no status, the
// answer is PartiallyFilled with no completion time.
BrokerOrderReconciliation answer(const OrderReconciliationTarget& target, const BrokerOrderEvidence& e,
                                 const std::string& reconciled_at) {
  BrokerOrderReconciliation out;
  out.childId = target.childId;
  // The id the caller already knew stands in when the sightings gave none.
  out.orderId = e.order_id ? e.order_id : target.orderId;
  const bool filled = planning::fills_cover(target.requestedQuantity, e.filled);
  if (filled) out.status = STATUS_FILLED;
  else if (e.status) out.status = *e.status;
  else if (e.filled > 0) out.status = STATUS_PARTIALLY_FILLED;
  else out.status = STATUS_UNKNOWN;
  // An order that is finished gets a completion time in any case: the broker's text if a completed
  // order had one, else the time of this reconciliation.
  if (filled || (e.status && is_terminal_status(*e.status))) out.completedAt = e.completed_at.value_or(reconciled_at);
  out.filledQuantity = e.filled;
  out.averageFillPrice = e.average_price;
  out.evidence = evidence_text(e.sources);
  return out;
}

}  // namespace

std::expected<std::vector<BrokerOrderReconciliation>, std::string> reconcile_orders(
    const IbkrOrderReconciliationRequest& request) {
  // The guard lives until the function returns, so the gateway stays claimed through all three
  // lists. It is claimed before the empty check, so even an empty request fails when the claim
  // does.
  auto guard = claim_gateway_operation();
  if (!guard) return std::unexpected(guard.error());
  if (request.orders.empty()) return std::vector<BrokerOrderReconciliation>{};

  std::vector<std::string> refs;
  SightingsByRef evidence;
  for (const auto& target : request.orders) {
    // The targets are checked before connecting, so a bad one costs no broker request. The finite
    // test is needed besides the comparison because infinity is greater than 0.
    if (text::is_blank(target.childId) || !std::isfinite(target.requestedQuantity) ||
        !(target.requestedQuantity > 0))
      return std::unexpected(std::string(RECONCILIATION_TARGET_INVALID));
    auto ref = broker_order_ref(target.childId);
    // Two targets with one reference would both receive the same sightings and report the same
    // fills twice.
    if (evidence.contains(ref)) return std::unexpected(std::string(RECONCILIATION_DUPLICATE_CHILD));
    evidence.emplace(ref, std::vector<Sighting>{});
    refs.push_back(std::move(ref));
  }

  auto connected = connect_account(request.host, request.port, request.clientId, request.account,
                                   request.localAccountHash,
                                   {"IBKR reconciliation connection failed: ",
                                    "IBKR reconciliation account request failed: ",
                                    ACCOUNT_CHANGED_BEFORE_RECONCILIATION});
  if (!connected) return std::unexpected(connected.error());
  // Points into connected, which therefore has to outlive each use below.
  auto* client = &connected->client;
  const auto* account = &connected->account;

  // One list that fails ends the whole reconciliation, since an order missing from a partial
  // picture would look like one the broker never had.
  if (auto read = read_executions(*client, *account, evidence); !read) return std::unexpected(read.error());
  if (auto read = read_completed_orders(*client, *account, evidence); !read) return std::unexpected(read.error());
  if (auto read = read_open_order_evidence(*client, *account, evidence); !read) return std::unexpected(read.error());
  client->disconnect();
  // Taken once after the lists, so answers that need a fallback completion time share the same
  // one.
  const std::string reconciled_at = planning::format_time(wall_clock::now());

  std::vector<BrokerOrderReconciliation> answers;
  answers.reserve(request.orders.size());
  for (std::size_t i = 0; i < request.orders.size(); ++i) {
    const auto& target = request.orders[i];
    // refs was filled in the order of the targets, so index i names the same child in both, and
    // its key is known to be present. The sightings must stay unchanged here, because pointers
    // into them are passed on.
    const auto& seen = evidence.at(refs[i]);
    // Orders under the reference that are not provably this child's count for nothing: their
    // fills are never merged into it.
    answers.push_back(answer(target, evidence_of(sightings_of_target(target, seen)), reconciled_at));
  }
  return answers;
}

}  // namespace ibkr
