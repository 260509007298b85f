/*
 * Decides whether a batch of signed authorizations permits a batch of already verified signals.
 * Every envelope must pass on its own, and its strategy and signal pairs go into one shared set;
 * only then are the verified signals looked up in that set. The first failed check ends the whole
 * verification with its message, so one bad envelope refuses the request even if the others would
 * cover it.
 */
#include "planning/authorization_verification.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <set>
#include <utility>

#include "base/failure.hpp"
#include "base/records.hpp"

namespace planning {

namespace {

// An authorization issued up to this far in the future still passes (clock skew).
constexpr auto ISSUE_TIME_ALLOWANCE = std::chrono::seconds(30);

using Version = std::array<std::uint64_t, 3>;

// The plus is stripped by hand because from_chars does not accept one. The digit check then
// refuses a second sign, and a number too large for 64 bits comes back as none instead of
// wrapping.
std::optional<std::uint64_t> version_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  for (const char c : part)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

std::optional<Version> parse_version(std::string_view text) {
  text = text.substr(0, text.find('-'));
  Version version{0, 0, 0};
  std::size_t index = 0;
  while (true) {
    if (index == version.size()) return std::nullopt;
    const std::size_t dot = text.find('.');
    const auto part = version_part(text.substr(0, dot));
    if (!part) return std::nullopt;
    version[index++] = *part;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return version;
}

}  // namespace

bool version_meets_minimum(std::string_view version, std::string_view minimum) {
  const auto have = parse_version(version);
  const auto need = parse_version(minimum);
  // Arrays compare part by part as numbers, so 1.10.0 meets 1.9.5. An unreadable version on either
  // side counts as not met.
  return have && need && *have >= *need;
}

std::expected<void, std::string> verify_execution_authorizations(
    std::span<const SignedExecutionAuthorizationInput> signedAuthorizations,
    std::string_view localAccountHash, std::span<const VerifiedStrategyExecutionInput> verified,
    Instant now) {
  if (signedAuthorizations.empty()) return failure::of("Execution requires a fresh server authorization");

  std::set<std::pair<std::string, std::string>, std::less<>> authorized;
  for (const SignedExecutionAuthorizationInput& input : signedAuthorizations) {
    // The signature is checked over the payload text before that text is parsed, so no field of an
    // unverified payload is acted on.
    if (auto envelope = verify_signed_envelope(input.payload, input.payloadHash, input.signature,
                                               input.signatureAlgorithm, input.signatureKeyId,
                                               EnvelopeKind::authorization);
        !envelope)
      return failure::of(envelope.error());

    const auto object = read_payload_object(input.payload);
    if (!object) return failure::of("Execution authorization payload is malformed");
    const auto payload = records::read<SignedExecutionAuthorizationPayload>(*object);
    if (!payload) return failure::of("Execution authorization payload is malformed");

    if (payload->authorization_version != 1)
      return failure::of("Unsupported execution authorization version");
    if (payload->account_hash != localAccountHash)
      return failure::of(std::string(AUTHORIZATION_OTHER_ACCOUNT));
    const auto expires = parse_rfc3339(payload->expires_at);
    if (!expires) return failure::of("Execution authorization expiry is invalid");
    const auto issued = parse_rfc3339(payload->issued_at);
    // With now at 12:00:00, an issue time of 12:00:30 passes and 12:00:31 is refused.
    if (!issued || *issued > now + ISSUE_TIME_ALLOWANCE)
      return failure::of("Execution authorization issue time is invalid");
    if (!version_meets_minimum(DESKTOP_CLIENT_VERSION, payload->min_client_version))
      return failure::of("Desktop client is below the authorization minimum version");
    // The expiry instant itself is already too late, and expiry gets no skew allowance.
    if (now >= *expires) return failure::of("Execution authorization has expired");

    for (const AuthorizedStrategySignals& entry : payload->authorized_strategy_signals)
      for (const std::string& signal_id : entry.signal_ids)
        authorized.emplace(entry.strategy_id, signal_id);
  }

  // The pair must match as a whole: a signal id listed under another strategy does not cover this
  // one.
  for (const VerifiedStrategyExecutionInput& signal : verified)
    if (!authorized.contains(std::pair{signal.payload.strategy_id, signal.payload.signal_id}))
      return failure::of("Execution authorization does not cover every signed strategy signal");
  return {};
}

}  // namespace planning
