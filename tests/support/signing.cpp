/*
 * Builds signed envelopes whose signatures are the same in each run. A key id picks a fill byte,
 * the byte fills a 32-byte seed, and the seed yields the Ed25519 pair that signs the payload. Both
 * envelope kinds share signed_payload(), which hashes and signs the same bytes it stores.
 */
#include "support/signing.hpp"

#include <sodium.h>

#include <stdexcept>
#include <utility>

#include "base/crypto.hpp"

namespace test_signing {

KeyPair key_from_seed(const std::array<std::uint8_t, 32>& seed) {
  // Can run before each key: a repeated call returns 1, and only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  KeyPair key;
  crypto_sign_seed_keypair(key.public_key.data(), key.secret_key.data(), seed.data());
  return key;
}

KeyPair key_from_fill(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return key_from_seed(seed);
}

KeyPair key_for_id(std::string_view key_id) {
  if (key_id == ROTATION_KEY_ID) return key_from_fill(0x22);
  if (key_id == STAGING_KEY_ID) return key_from_fill(0x33);
  // An unknown id gets this key without an error, while the envelope still carries the id as
  // given.
  return key_from_fill(0x11);
}

std::string base64(const std::uint8_t* bytes, std::size_t size) {
  // The length macro counts the closing NUL that libsodium writes: a 64-byte signature needs 89
  // bytes, and pop_back() leaves its 88 characters.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

std::string sign_base64(std::string_view payload, const KeyPair& key) {
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  // The length output is null because a detached signature has a fixed size, crypto_sign_BYTES.
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                       key.secret_key.data());
  return base64(signature.data(), signature.size());
}

namespace {

// The payload with its hash and its Ed25519 signature by the key of the id.
template <class Input>
Input signed_payload(Input input, std::string_view payload, std::string_view key_id) {
  input.payload = std::string(payload);
  input.payloadHash = crypto::sha256_hex(payload);
  // The signature covers the payload itself, not its hash, so a test that changes the payload
  // afterwards invalidates both fields.
  input.signature = sign_base64(payload, key_for_id(key_id));
  input.signatureAlgorithm = "Ed25519";
  input.signatureKeyId = std::string(key_id);
  return input;
}

}  // namespace

planning::SignedStrategyExecutionInput signed_strategy(std::string_view payload,
                                                       double allocation_percent,
                                                       planning::TradingSession session,
                                                       std::string_view key_id) {
  planning::SignedStrategyExecutionInput input;
  // These two fields lie outside the signed bytes; changing them leaves hash and signature as they
  // were.
  input.allocationPercent = allocation_percent;
  input.executionSession = session;
  return signed_payload(std::move(input), payload, key_id);
}

planning::SignedExecutionAuthorizationInput signed_authorization(std::string_view payload,
                                                                 std::string_view key_id) {
  return signed_payload(planning::SignedExecutionAuthorizationInput{}, payload, key_id);
}

}  // namespace test_signing
