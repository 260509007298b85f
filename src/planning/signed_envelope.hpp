// Signed envelopes: a payload text exactly as the service signed it, its SHA-256, an Ed25519
// signature and the id of the signing key.
#pragma once

#include <string>

#include "lib/records.hpp"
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

}  // namespace planning
