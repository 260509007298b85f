#include "planning/signed_envelope.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "base/crypto.hpp"
#include "base/failure.hpp"
#include "base/records.hpp"
#include "planning/build_profile.hpp"

namespace planning {

namespace {

bool hash_matches(std::string_view payload, std::string_view claimed) {
  const std::string actual = crypto::sha256_hex(payload);
  if (claimed.size() != actual.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    char c = claimed[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != actual[i]) return false;
  }
  return true;
}

// RFC 8032 point decoding of a public key: y below the field prime, no negative zero x, and a
// y for which the curve has an x. libsodium has no bare decoder; adding the base point decodes
// both operands and fails when either is not a curve point.
bool is_curve_point(std::span<const std::uint8_t, 32> key) {
  // y >= 2^255 - 19 (sign bit ignored) is a non-canonical encoding.
  bool high_all_ones = (key[31] & 0x7f) == 0x7f;
  for (int i = 30; high_all_ones && i >= 1; --i) high_all_ones = key[i] == 0xff;
  if (high_all_ones && key[0] >= 0xed) return false;
  // y = 1 and y = -1 have x = 0, whose sign bit must be clear.
  if (key[31] & 0x80) {
    bool is_one = key[0] == 1;
    bool is_minus_one = key[0] == 0xec;
    for (int i = 1; i <= 30; ++i) {
      is_one = is_one && key[i] == 0;
      is_minus_one = is_minus_one && key[i] == 0xff;
    }
    is_one = is_one && (key[31] & 0x7f) == 0;
    is_minus_one = is_minus_one && (key[31] & 0x7f) == 0x7f;
    if (is_one || is_minus_one) return false;
  }
  // Decoding costs a field exponentiation per operand, a third of a verify; a key once found
  // valid is remembered. Only a handful of pinned keys ever pass through here.
  using Key = std::array<std::uint8_t, 32>;
  static std::mutex mutex;
  static std::vector<Key> known_points;
  Key bytes{};
  std::copy(key.begin(), key.end(), bytes.begin());
  {
    std::lock_guard lock(mutex);
    if (std::find(known_points.begin(), known_points.end(), bytes) != known_points.end())
      return true;
  }
  static constexpr std::array<std::uint8_t, 32> base_point{
      0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  std::array<std::uint8_t, 32> sum{};
  if (crypto_core_ed25519_add(sum.data(), key.data(), base_point.data()) != 0) return false;
  std::lock_guard lock(mutex);
  if (known_points.size() < 16) known_points.push_back(bytes);
  return true;
}

}  // namespace

const EnvelopeMessages& envelope_messages(EnvelopeKind kind) {
  return kind == EnvelopeKind::signal ? SIGNAL_ENVELOPE_MESSAGES : AUTHORIZATION_ENVELOPE_MESSAGES;
}

std::optional<records::Json> read_payload_object(std::string_view payload) {
  // The parser skips a leading UTF-8 byte order mark; only JSON white space may surround the value.
  if (payload.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto parsed = records::parse(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

namespace {

// The check itself; `pinned_key` is the table lookup of step 3.
template <class Lookup>
std::expected<void, std::string> check_envelope(Lookup pinned_key, std::string_view payload,
                                                std::string_view payloadHash,
                                                std::string_view signature,
                                                std::string_view signatureAlgorithm,
                                                std::string_view signatureKeyId, EnvelopeKind kind) {
  crypto::ensure_sodium();
  const EnvelopeMessages& m = envelope_messages(kind);
  if (signatureAlgorithm != "Ed25519") return failure::of(m.unsupported_algorithm);
  if (!hash_matches(payload, payloadHash)) return failure::of(m.hash_mismatch);
  const std::optional<std::string> key_text = pinned_key(signatureKeyId);
  if (!key_text) return failure::of(m.unknown_key);
  const auto key = crypto::decode_base64(*key_text);
  if (!key) return failure::of(m.invalid_key);
  if (key->size() != crypto_sign_PUBLICKEYBYTES) return failure::of(m.invalid_key_length);
  const auto sig = crypto::decode_base64(signature);
  if (!sig) return failure::of(m.invalid_signature);
  if (sig->size() != crypto_sign_BYTES) return failure::of(m.invalid_signature_length);
  if (!is_curve_point(std::span<const std::uint8_t, 32>(key->data(), 32)))
    return failure::of(m.invalid_key);
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(payload.data()),
                                  payload.size(), key->data()) != 0)
    return failure::of(m.invalid_signature);
  return {};
}

}  // namespace

namespace detail {

std::expected<void, std::string> verify_signed_envelope(
    std::string_view key_table, std::string_view payload, std::string_view payloadHash,
    std::string_view signature, std::string_view signatureAlgorithm,
    std::string_view signatureKeyId, EnvelopeKind kind) {
  const auto lookup = [key_table](std::string_view id) {
    return build_profile::detail::pinned_signal_public_key(key_table, id);
  };
  return check_envelope(lookup, payload, payloadHash, signature, signatureAlgorithm,
                        signatureKeyId, kind);
}

}  // namespace detail

std::expected<void, std::string> verify_signed_envelope(
    std::string_view payload, std::string_view payloadHash, std::string_view signature,
    std::string_view signatureAlgorithm, std::string_view signatureKeyId, EnvelopeKind kind) {
  const auto lookup = [](std::string_view id) { return build_profile::pinned_signal_public_key(id); };
  return check_envelope(lookup, payload, payloadHash, signature, signatureAlgorithm,
                        signatureKeyId, kind);
}

}  // namespace planning
