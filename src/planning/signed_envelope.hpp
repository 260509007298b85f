// Signed envelopes: a payload text exactly as the service signed it, its SHA-256, an Ed25519
// signature and the id of the signing key.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fields.hpp"
#include "planning/market_clock.hpp"

namespace planning {

struct SignedStrategyExecutionInput {
  double allocationPercent = 0;
  TradingSession executionSession = TradingSession::closed;
  std::string payload;
  std::string payloadHash;
  std::string signature;
  std::string signatureAlgorithm;
  std::string signatureKeyId;

  static constexpr std::string_view record_name = "SignedStrategyExecutionInput";
  static constexpr auto fields() {
    using S = SignedStrategyExecutionInput;
    return std::tuple{records::field("allocationPercent", &S::allocationPercent),
                      records::field("executionSession", &S::executionSession),
                      records::field("payload", &S::payload),
                      records::field("payloadHash", &S::payloadHash),
                      records::field("signature", &S::signature),
                      records::field("signatureAlgorithm", &S::signatureAlgorithm),
                      records::field("signatureKeyId", &S::signatureKeyId)};
  }
};

struct SignedExecutionAuthorizationInput {
  std::string payload;
  std::string payloadHash;
  std::string signature;
  std::string signatureAlgorithm;
  std::string signatureKeyId;

  static constexpr std::string_view record_name = "SignedExecutionAuthorizationInput";
  static constexpr auto fields() {
    using S = SignedExecutionAuthorizationInput;
    return std::tuple{records::field("payload", &S::payload),
                      records::field("payloadHash", &S::payloadHash),
                      records::field("signature", &S::signature),
                      records::field("signatureAlgorithm", &S::signatureAlgorithm),
                      records::field("signatureKeyId", &S::signatureKeyId)};
  }
};

enum class EnvelopeKind { signal, authorization };

// The failure texts of the envelope check, one set per kind.
struct EnvelopeMessages {
  std::string_view unsupported_algorithm;
  std::string_view hash_mismatch;
  std::string_view unknown_key;
  std::string_view invalid_key;
  std::string_view invalid_key_length;
  std::string_view invalid_signature;
  std::string_view invalid_signature_length;
};

inline constexpr EnvelopeMessages SIGNAL_ENVELOPE_MESSAGES{
    "Unsupported execution signal signature algorithm",
    "Execution signal payload hash does not match its content",
    "Execution signal was signed by an unknown key",
    "Pinned execution key is invalid",
    "Pinned execution key has an invalid length",
    "Execution signal signature is invalid",
    "Execution signal signature has an invalid length"};

inline constexpr EnvelopeMessages AUTHORIZATION_ENVELOPE_MESSAGES{
    "Unsupported execution authorization signature algorithm",
    "Execution authorization payload hash does not match its content",
    "Execution authorization was signed by an unknown key",
    "Pinned execution authorization key is invalid",
    "Pinned execution authorization key has an invalid length",
    "Execution authorization signature is invalid",
    "Execution authorization signature has an invalid length"};

const EnvelopeMessages& envelope_messages(EnvelopeKind kind);

// Checks one envelope against the built-in trusted keys: algorithm, payload hash, key, signature,
// in that order; the first failure is the error. The payload is hashed and verified exactly as
// given, byte for byte.
[[nodiscard]] std::expected<void, std::string> verify_signed_envelope(
    std::string_view payload, std::string_view payloadHash, std::string_view signature,
    std::string_view signatureAlgorithm, std::string_view signatureKeyId, EnvelopeKind kind);

namespace detail {
// The same check against another key table text.
[[nodiscard]] std::expected<void, std::string> verify_signed_envelope(
    std::string_view key_table, std::string_view payload, std::string_view payloadHash,
    std::string_view signature, std::string_view signatureAlgorithm,
    std::string_view signatureKeyId, EnvelopeKind kind);
}  // namespace detail

// A verified payload text read as one JSON object (white space around it allowed, no key given
// twice); none otherwise.
std::optional<nlohmann::json> read_payload_object(std::string_view payload);

}  // namespace planning
