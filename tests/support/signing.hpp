// Signing for tests: the test build trusts three keys made from fixed seeds, so signed signals
// and authorizations can be built at test time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "planning/market_clock.hpp"
#include "planning/signed_envelope.hpp"

namespace test_signing {

// Key ids of the test build's trusted key table and the byte each one's seed is filled with.
inline constexpr std::string_view PRODUCTION_KEY_ID = "desktop-ed25519-production-2026-07";  // 0x11
inline constexpr std::string_view ROTATION_KEY_ID = "desktop-ed25519-rotation-2027-01";      // 0x22
inline constexpr std::string_view STAGING_KEY_ID = "desktop-ed25519-staging-2026-07";        // 0x33

struct KeyPair {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
};

// The Ed25519 key pair of a 32-byte seed.
KeyPair key_from_seed(const std::array<std::uint8_t, 32>& seed);
// The key pair whose seed is 32 bytes of `fill`.
KeyPair key_from_fill(std::uint8_t fill);
// The key pair behind one of the three test key ids (the production key for any other id).
KeyPair key_for_id(std::string_view key_id);

std::string base64(const std::uint8_t* bytes, std::size_t size);
// Standard Base64 of a detached Ed25519 signature of `payload`.
std::string sign_base64(std::string_view payload, const KeyPair& key);

// A signal envelope over `payload`, signed with the key of `key_id`.
planning::SignedStrategyExecutionInput signed_strategy(
    std::string_view payload, double allocation_percent = 100,
    planning::TradingSession session = planning::TradingSession::regular,
    std::string_view key_id = PRODUCTION_KEY_ID);

// An authorization envelope over `payload`, signed with the key of `key_id`.
planning::SignedExecutionAuthorizationInput signed_authorization(
    std::string_view payload, std::string_view key_id = PRODUCTION_KEY_ID);

}  // namespace test_signing
