/*
 * Keys each execution report by its id up to the last dot and keeps one entry per key, the newest
 * revision. The fill and its average price are worked out from those entries on each call.
 */
#include "ibkr/executions.hpp"

#include <cmath>

namespace ibkr {

bool ExecutionTally::add(const tws::ExecutionDetails& execution) {
  const auto& id = execution.exec_id;
  const auto dot = id.rfind('.');
  // An execution without an id cannot be recognised when repeated; it counts on its own.
  const std::string key = id.empty() ? "#" + std::to_string(unnamed_++) : id.substr(0, dot == std::string::npos ? id.size() : dot);
  const std::string revision = dot == std::string::npos ? std::string() : id.substr(dot + 1);
  Counted counted{revision, execution.cumulative_quantity, execution.average_price};
  // A NaN stored first would stay the largest in filled(), since no comparison with it is true, so
  // it is kept as absent.
  if (counted.cumulative && std::isnan(*counted.cumulative)) counted.cumulative.reset();
  auto it = by_execution_.find(key);
  if (it == by_execution_.end()) {
    by_execution_.emplace(key, std::move(counted));
    return true;
  }
  // Revisions are fixed-width digits, so text order is their order.
  if (revision.size() < it->second.revision.size() ||
      (revision.size() == it->second.revision.size() && revision <= it->second.revision))
    return false;
  // The whole entry is replaced, so a correction can also lower the fill: 100 under "01" becomes
  // 80 once "02" arrives.
  it->second = std::move(counted);
  return true;
}

std::optional<double> ExecutionTally::filled() const {
  std::optional<double> most;
  for (const auto& [key, e] : by_execution_)
    if (e.cumulative && (!most || *e.cumulative > *most)) most = e.cumulative;
  return most;
}

std::optional<double> ExecutionTally::average_price() const {
  const Counted* latest = nullptr;
  for (const auto& [key, e] : by_execution_)
    if (e.cumulative && (latest == nullptr || *e.cumulative >= *latest->cumulative)) latest = &e;
  // No smaller execution is tried when the largest one lacks a positive average.
  if (latest == nullptr || !latest->average || !(*latest->average > 0)) return std::nullopt;
  return latest->average;
}

}  // namespace ibkr
