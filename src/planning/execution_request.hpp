// The execution request of both brokers: what to trade, under which signed instructions, within
// which risk limits and timings.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_fields.hpp"
#include "planning/market_clock.hpp"
#include "planning/signal_verification.hpp"
#include "planning/signed_envelope.hpp"

namespace planning {

// A whole, non-negative share count the front-end proposes for one symbol. Only the symbol is
// used: the traded quantities are derived from the signed weights.
struct ExecutionTargetRequest {
  std::string symbol;
  double targetQuantity = 0;

  static constexpr std::string_view record_name = "ExecutionTargetRequest";
  static constexpr auto fields() {
    using S = ExecutionTargetRequest;
    return std::tuple{records::field("symbol", &S::symbol),
                      records::field("targetQuantity", &S::targetQuantity)};
  }
};

struct IbkrExecutionRequest {
  std::string host;
  std::uint16_t port = 0;
  std::int32_t clientId = 0;
  std::optional<std::string> account;
  std::string localAccountHash;
  std::string intentId;
  TradingSession executionSession = TradingSession::closed;
  // The strategies due in this run. Only their signals must be in force and only they back an
  // order; every other signed strategy is held at its part of the account (signal verification).
  std::vector<std::string> executionStrategyIds;
  std::vector<std::string> executionSymbols;
  std::vector<SignedExecutionAuthorizationInput> signedAuthorizations;
  std::vector<SignedStrategyExecutionInput> signedStrategies;
  std::vector<ExecutionTargetRequest> targets;
  double cashBufferPercent = 0;
  double driftPercent = 0;
  double maxSingleOrderNotional = 0;
  double minimumRebalanceNotional = 0;
  double limitPriceBandPercent = 0;
  std::uint64_t childOrderIntervalSeconds = 0;
  std::optional<std::uint64_t> fillTimeoutSeconds;
  std::uint64_t sessionSafetyBufferSeconds = 0;
  // Earlier signed signals of the run's due strategies, as envelopes of five keys: the evidence
  // that lets a symbol they targeted, now outside the signed allowlist, be sold. At most one for
  // each such symbol. Absent or empty: no exits.
  std::vector<SignedExecutionAuthorizationInput> exitSignals;

  static constexpr std::string_view record_name = "IbkrExecutionRequest";
  static constexpr auto fields() {
    using S = IbkrExecutionRequest;
    return std::tuple{records::field("host", &S::host),
                      records::field("port", &S::port),
                      records::field("clientId", &S::clientId),
                      records::field("account", &S::account),
                      records::field("localAccountHash", &S::localAccountHash),
                      records::field("intentId", &S::intentId),
                      records::field("executionSession", &S::executionSession),
                      records::field("executionStrategyIds", &S::executionStrategyIds),
                      records::field("executionSymbols", &S::executionSymbols),
                      records::field("signedAuthorizations", &S::signedAuthorizations),
                      records::field("signedStrategies", &S::signedStrategies),
                      records::field("targets", &S::targets),
                      records::field("cashBufferPercent", &S::cashBufferPercent),
                      records::field("driftPercent", &S::driftPercent),
                      records::field("maxSingleOrderNotional", &S::maxSingleOrderNotional),
                      records::field("minimumRebalanceNotional", &S::minimumRebalanceNotional),
                      records::field("limitPriceBandPercent", &S::limitPriceBandPercent),
                      records::field("childOrderIntervalSeconds", &S::childOrderIntervalSeconds),
                      records::field("fillTimeoutSeconds", &S::fillTimeoutSeconds),
                      records::field("sessionSafetyBufferSeconds", &S::sessionSafetyBufferSeconds),
                      records::defaulted("exitSignals", &S::exitSignals)};
  }
};

inline constexpr std::string_view EXECUTION_SYMBOLS_INVALID = "Execution symbols are invalid";
inline constexpr std::string_view EXECUTION_RISK_SETTINGS_INVALID = "Execution risk settings are invalid";
inline constexpr std::string_view EXECUTION_TARGETS_DUPLICATE = "Execution targets contain a duplicate symbol";
inline constexpr std::string_view EXIT_SIGNALS_OUTNUMBER_EXITS = "Execution exit signals outnumber the exits they may prove";

// "{symbol} is outside the signed ETF allowlist"
std::string outside_allowlist(std::string_view symbol);
// "{symbol} has an invalid share target"
std::string invalid_share_target(std::string_view symbol);

// The fill timeout every user applies: 60 s when absent, otherwise clamped to 5..180 s.
std::uint64_t effective_fill_timeout(const IbkrExecutionRequest& request);

// The execution symbols normalised and sorted. Each must be in the signed allowlist (of the due
// strategies) or be proven by one of the exit signals (proven_exit_symbols) against the verified
// strategies; the first that is neither is "{symbol} is outside the signed ETF allowlist". A
// proven symbol may only be sold, which validate_exit_proposals and validate_allowlist_exits
// (sizing) hold it to. More exit signals than symbols outside the allowlist are refused before
// any is verified, so a request's signature work stays bounded by its symbols.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> normalize_execution_symbols(
    const std::vector<std::string>& symbols, const std::set<std::string>& signed_allowlist,
    std::span<const SignedExecutionAuthorizationInput> exit_signals,
    std::span<const VerifiedStrategyExecutionInput> verified);

// Checks the risk bounds, then returns the request's targets normalised and sorted by symbol.
[[nodiscard]] std::expected<std::vector<ExecutionTargetRequest>, std::string> normalize_execution_targets(
    const IbkrExecutionRequest& request, const std::set<std::string>& execution_symbols);

}  // namespace planning
