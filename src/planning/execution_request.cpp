/*
 * Turns the symbols and targets of an execution request into normalised, sorted lists, or refuses
 * with the first problem found, as text. Symbols come first: they are held against the signed
 * allowlist and the exit signals, and the accepted ones form the set the targets are then checked
 * against. No state is kept between calls and the request itself is left unchanged.
 */
#include "planning/execution_request.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.hpp"

namespace planning {

namespace {

constexpr std::uint64_t DEFAULT_FILL_TIMEOUT_SECONDS = 60;
constexpr std::uint64_t MIN_FILL_TIMEOUT_SECONDS = 5;
constexpr std::uint64_t MAX_FILL_TIMEOUT_SECONDS = 180;

// Both ends count as inside: a cash buffer of 50 passes, 50.01 does not. NaN and infinity are
// refused.
bool within(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

// The fill timeout is not tested here because effective_fill_timeout clamps it instead of refusing
// it. The order notional has no upper bound, but must be finite and above 0.
bool risk_bounds_hold(const IbkrExecutionRequest& r) {
  return std::isfinite(r.maxSingleOrderNotional) && r.maxSingleOrderNotional > 0 &&
         within(r.minimumRebalanceNotional, 0, 1'000'000) &&
         within(r.limitPriceBandPercent, 0, 5) && within(r.cashBufferPercent, 0, 50) &&
         within(r.driftPercent, 0, 25) && r.childOrderIntervalSeconds >= 1 &&
         r.childOrderIntervalSeconds <= 60 && r.sessionSafetyBufferSeconds >= 30 &&
         r.sessionSafetyBufferSeconds <= 900;
}

// Zero passes. For 2.5, trunc gives 2 and the difference of 0.5 is far above the epsilon, so it is
// refused.
bool is_whole_share_count(double quantity) {
  return std::isfinite(quantity) && quantity >= 0 &&
         std::abs(quantity - std::trunc(quantity)) <= std::numeric_limits<double>::epsilon();
}

}  // namespace

std::string outside_allowlist(std::string_view symbol) {
  return std::string(symbol) + " is outside the signed ETF allowlist";
}

std::string invalid_share_target(std::string_view symbol) {
  return std::string(symbol) + " has an invalid share target";
}

// A given 0 is not the same as an absent value: 0 becomes 5 and 300 becomes 180, while absent
// gives 60.
std::uint64_t effective_fill_timeout(const IbkrExecutionRequest& request) {
  if (!request.fillTimeoutSeconds) return DEFAULT_FILL_TIMEOUT_SECONDS;
  return std::clamp(*request.fillTimeoutSeconds, MIN_FILL_TIMEOUT_SECONDS, MAX_FILL_TIMEOUT_SECONDS);
}

std::expected<std::vector<std::string>, std::string> normalize_execution_symbols(
    const std::vector<std::string>& symbols, const std::set<std::string>& signed_allowlist,
    std::span<const SignedExecutionAuthorizationInput> exit_signals,
    std::span<const VerifiedStrategyExecutionInput> verified) {
  std::vector<std::string> out;
  out.reserve(symbols.size());
  for (const auto& symbol : symbols) out.push_back(text::normalize_symbol(symbol));
  // The check below relies on this order: an empty symbol ends up at the front and equal ones side
  // by side. Sorting after normalising makes two spellings of one symbol count as duplicates.
  std::sort(out.begin(), out.end());
  if (out.empty() || out.front().empty() || std::adjacent_find(out.begin(), out.end()) != out.end())
    return std::unexpected(std::string(EXECUTION_SYMBOLS_INVALID));
  // These views point into the strings of out, so out must not change while the list is in use.
  std::vector<std::string_view> outside;
  for (const auto& symbol : out)
    if (!signed_allowlist.contains(symbol)) outside.push_back(symbol);
  // With no symbol outside the allowlist, a single exit signal is already too many.
  if (exit_signals.size() > outside.size()) return std::unexpected(std::string(EXIT_SIGNALS_OUTNUMBER_EXITS));
  // The exit signals are verified only when a symbol needs them: a run without exits verifies no
  // more signatures.
  if (outside.empty()) return out;
  const std::set<std::string> proven = proven_exit_symbols(exit_signals, verified);
  for (const std::string_view symbol : outside)
    if (!proven.contains(std::string(symbol))) return std::unexpected(outside_allowlist(symbol));
  return out;
}

std::expected<std::vector<ExecutionTargetRequest>, std::string> normalize_execution_targets(
    const IbkrExecutionRequest& request, const std::set<std::string>& execution_symbols) {
  if (!risk_bounds_hold(request)) return std::unexpected(std::string(EXECUTION_RISK_SETTINGS_INVALID));
  std::vector<ExecutionTargetRequest> targets = request.targets;
  for (auto& target : targets) target.symbol = text::normalize_symbol(target.symbol);
  std::stable_sort(targets.begin(), targets.end(),
                   [](const auto& a, const auto& b) { return a.symbol < b.symbol; });
  for (const auto& target : targets) {
    if (!execution_symbols.contains(target.symbol)) return std::unexpected(outside_allowlist(target.symbol));
    if (!is_whole_share_count(target.targetQuantity)) return std::unexpected(invalid_share_target(target.symbol));
  }
  // Compares neighbours, so it needs the sort above. An empty target list passes, and so does an
  // execution symbol without a target.
  const auto same_symbol = [](const auto& a, const auto& b) { return a.symbol == b.symbol; };
  if (std::adjacent_find(targets.begin(), targets.end(), same_symbol) != targets.end())
    return std::unexpected(std::string(EXECUTION_TARGETS_DUPLICATE));
  return targets;
}

}  // namespace planning
