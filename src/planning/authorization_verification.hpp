// Verification of the signed execution authorizations of an execution request: each names one
// local account, a validity window, a minimum client version and the signals it covers.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_fields.hpp"
#include "planning/market_clock.hpp"
#include "planning/signal_verification.hpp"
#include "planning/signed_envelope.hpp"

#ifndef VRL_DESKTOP_CLIENT_VERSION
#error "VRL_DESKTOP_CLIENT_VERSION must be defined by the build"
#endif

namespace planning {

// The version of this desktop client that authorizations are checked against.
inline constexpr std::string_view DESKTOP_CLIENT_VERSION = VRL_DESKTOP_CLIENT_VERSION;

// The refusal of an authorization issued for another local account: the page shows it in its
// own languages.
inline constexpr std::string_view AUTHORIZATION_OTHER_ACCOUNT = "Execution authorization belongs to another broker account";

struct AuthorizedStrategySignals {
  std::vector<std::string> signal_ids;
  std::string strategy_id;

  static constexpr std::string_view record_name = "AuthorizedStrategySignals";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields() {
    using S = AuthorizedStrategySignals;
    return std::tuple{records::field("signal_ids", &S::signal_ids),
                      records::field("strategy_id", &S::strategy_id)};
  }
};

// The content of an authorization envelope's payload text; any other key makes it malformed.
struct SignedExecutionAuthorizationPayload {
  std::string account_hash;
  std::uint64_t authorization_version = 0;
  std::vector<AuthorizedStrategySignals> authorized_strategy_signals;
  std::string expires_at;
  std::string issued_at;
  std::string min_client_version;

  static constexpr std::string_view record_name = "SignedExecutionAuthorizationPayload";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields() {
    using S = SignedExecutionAuthorizationPayload;
    return std::tuple{records::field("account_hash", &S::account_hash),
                      records::field("authorization_version", &S::authorization_version),
                      records::field("authorized_strategy_signals", &S::authorized_strategy_signals),
                      records::field("expires_at", &S::expires_at),
                      records::field("issued_at", &S::issued_at),
                      records::field("min_client_version", &S::min_client_version)};
  }
};

// MAJOR[.MINOR[.PATCH]][-anything], each part digits with an optional single leading "+". True
// when both versions are valid and `version` is not below `minimum`.
bool version_meets_minimum(std::string_view version, std::string_view minimum);

// Checks every authorization envelope in order (signature, content, account, times, client
// version), then that together they cover every verified signal. `signedAuthorizations` and
// `localAccountHash` are the request's; `verified` is the result of verify_signed_strategies.
[[nodiscard]] std::expected<void, std::string> verify_execution_authorizations(
    std::span<const SignedExecutionAuthorizationInput> signedAuthorizations,
    std::string_view localAccountHash, std::span<const VerifiedStrategyExecutionInput> verified,
    Instant now);

}  // namespace planning
