// Verification of the signed strategy signals of an execution request.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fields.hpp"
#include "planning/market_clock.hpp"
#include "planning/signed_envelope.hpp"

namespace planning {

// A JSON value whose presence matters even when it is null: absent is an empty optional, a key
// present with null holds a null value. Held by pointer (never null), so that declaring the
// record needs no more of the JSON library than its forward declarations.
struct PresentJson {
  std::shared_ptr<const nlohmann::json> value;
};

}  // namespace planning

// Present (null included) or absent; see PresentJson.
template <>
struct records::Codec<std::optional<planning::PresentJson>> {
  static std::expected<std::optional<planning::PresentJson>, std::string> read(const nlohmann::json& v);
  static nlohmann::ordered_json write(const std::optional<planning::PresentJson>& v);
};

namespace planning {

struct SignedTargetPosition {
  std::string symbol;
  double weight = 0;

  static constexpr std::string_view record_name = "SignedTargetPosition";
  static constexpr auto fields() {
    return std::tuple{records::field("symbol", &SignedTargetPosition::symbol),
                      records::field("weight", &SignedTargetPosition::weight)};
  }
};

// The content of a signal envelope's payload text. Keys not listed are ignored.
struct SignedSignalPayload {
  std::vector<std::string> allowed_instruments;
  double cash_weight = 0;
  std::optional<std::string> data_cutoff_at;
  std::string effective_at;
  std::optional<std::string> execution_profile;
  std::optional<std::string> execution_window_end;
  std::optional<std::string> execution_window_start;
  std::string expires_at;
  std::string market;
  std::optional<std::string> market_session_date;
  std::optional<std::string> market_snapshot_hash;
  std::string policy_hash;
  std::string signal_id;
  std::optional<std::string> signal_phase;
  std::uint64_t signal_version = 0;
  std::string source_updated_at;
  std::string strategy_id;
  std::optional<std::string> strategy_release_sha;
  std::optional<PresentJson> supersedes_signal_id;
  std::string target_mode;
  std::vector<SignedTargetPosition> target_positions;

  static constexpr std::string_view record_name = "SignedSignalPayload";
  static constexpr auto fields() {
    using S = SignedSignalPayload;
    return std::tuple{records::field("allowed_instruments", &S::allowed_instruments),
                      records::field("cash_weight", &S::cash_weight),
                      records::field("data_cutoff_at", &S::data_cutoff_at),
                      records::field("effective_at", &S::effective_at),
                      records::field("execution_profile", &S::execution_profile),
                      records::field("execution_window_end", &S::execution_window_end),
                      records::field("execution_window_start", &S::execution_window_start),
                      records::field("expires_at", &S::expires_at),
                      records::field("market", &S::market),
                      records::field("market_session_date", &S::market_session_date),
                      records::field("market_snapshot_hash", &S::market_snapshot_hash),
                      records::field("policy_hash", &S::policy_hash),
                      records::field("signal_id", &S::signal_id),
                      records::field("signal_phase", &S::signal_phase),
                      records::field("signal_version", &S::signal_version),
                      records::field("source_updated_at", &S::source_updated_at),
                      records::field("strategy_id", &S::strategy_id),
                      records::field("strategy_release_sha", &S::strategy_release_sha),
                      records::field("supersedes_signal_id", &S::supersedes_signal_id),
                      records::field("target_mode", &S::target_mode),
                      records::field("target_positions", &S::target_positions)};
  }
};

// One verified signal: its payload with normalised allowlist and position symbols, and the
// envelope's allocation percent. `due` is not part of the record's JSON: it tells whether the
// strategy is among the request's `executionStrategyIds`. A due strategy's signal is in force at
// the verification; another strategy's is held: it only keeps its part of the account, may have
// expired, and backs no order of its own.
struct VerifiedStrategyExecutionInput {
  SignedSignalPayload payload;
  double allocation_percent = 0;
  bool due = false;

  static constexpr std::string_view record_name = "VerifiedStrategyExecutionInput";
  static constexpr auto fields() {
    using S = VerifiedStrategyExecutionInput;
    return std::tuple{records::field("payload", &S::payload),
                      records::field("allocation_percent", &S::allocation_percent)};
  }
};

// Every check of every signal envelope, one envelope after the other; the first failure is the
// error. `executionStrategyIds`, `executionSession` and `signedStrategies` are the request's. The
// signal of a strategy that is not due is held to every check but the end of its validity (its
// expiry and a pre-close window's end): it may have expired, as long as an authorization covers it.
[[nodiscard]] std::expected<std::vector<VerifiedStrategyExecutionInput>, std::string>
verify_signed_strategies(std::span<const std::string> executionStrategyIds,
                         TradingSession executionSession,
                         std::span<const SignedStrategyExecutionInput> signedStrategies,
                         Instant now);

// The validity window of one signal: effective_at <= now < expires_at.
[[nodiscard]] std::expected<void, std::string> validate_signal_time(
    const SignedSignalPayload& payload, Instant now);

// validate_signal_time of each due verified signal in order; held ones and an empty list pass.
[[nodiscard]] std::expected<void, std::string> validate_signed_strategy_times(
    std::span<const VerifiedStrategyExecutionInput> verified, Instant time);

// The signed allowlist of a run: the union of the (normalised) allowlists of the due strategies'
// signals. A held strategy's signal backs no order, so its allowlist adds nothing.
[[nodiscard]] std::set<std::string> due_signed_allowlist(std::span<const VerifiedStrategyExecutionInput> verified);

// The symbols that earlier signals of the run's due strategies targeted: for each exit signal that
// passes the envelope check (kind signal), reads as a signal payload, belongs to a due strategy of
// `verified` and took effect before that strategy's verified signal, the symbols of its target
// positions, normalised; a symbol it only allowed is not proven. It is evidence of what the
// strategy held, not an instruction: its validity window and lifecycle fields are not looked at.
// A signal that fails any of this proves nothing and fails nothing.
[[nodiscard]] std::set<std::string> proven_exit_symbols(
    std::span<const SignedExecutionAuthorizationInput> exit_signals,
    std::span<const VerifiedStrategyExecutionInput> verified);

}  // namespace planning
