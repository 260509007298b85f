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
  static constexpr std::array<std::uint8_t, 32> base_point{
      0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  std::array<std::uint8_t, 32> sum{};
  return crypto_core_ed25519_add(sum.data(), key.data(), base_point.data()) == 0;
}

// A pinned key as its Base64 text decodes, with the first of the checks of step 4 that it fails
// (the point check, which runs after the signature's, kept apart).
struct PinnedKey {
  enum class Flaw { none, not_base64, wrong_length, not_a_point };
  Flaw flaw = Flaw::none;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> bytes{};
};

PinnedKey decode_pinned_key(std::string_view text) {
  PinnedKey key;
  const auto decoded = crypto::decode_base64(text);
  if (!decoded) key.flaw = PinnedKey::Flaw::not_base64;
  else if (decoded->size() != key.bytes.size()) key.flaw = PinnedKey::Flaw::wrong_length;
  else {
    std::copy(decoded->begin(), decoded->end(), key.bytes.begin());
    if (!is_curve_point(key.bytes)) key.flaw = PinnedKey::Flaw::not_a_point;
  }
  return key;
}

// The built-in table never changes, so each of its keys is decoded, and its point checked (a
// third of a verify), once per process. Only ids that the table holds are kept, so the ids of
// envelopes cannot grow the list.
std::optional<PinnedKey> built_in_key(std::string_view key_id) {
  static std::mutex mutex;
  static std::vector<std::pair<std::string, PinnedKey>> known;
  {
    std::lock_guard lock(mutex);
    for (const auto& [id, key] : known)
      if (id == key_id) return key;
  }
  const std::optional<std::string> text = build_profile::pinned_signal_public_key(key_id);
  if (!text) return std::nullopt;
  const PinnedKey key = decode_pinned_key(*text);
  std::lock_guard lock(mutex);
  if (std::none_of(known.begin(), known.end(), [key_id](const auto& entry) { return entry.first == key_id; }))
    known.emplace_back(key_id, key);
  return key;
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

// The check itself; `pinned_key` is the table lookup of step 3, with the key decoded.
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
  const std::optional<PinnedKey> key = pinned_key(signatureKeyId);
  if (!key) return failure::of(m.unknown_key);
  if (key->flaw == PinnedKey::Flaw::not_base64) return failure::of(m.invalid_key);
  if (key->flaw == PinnedKey::Flaw::wrong_length) return failure::of(m.invalid_key_length);
  const auto sig = crypto::decode_base64(signature);
  if (!sig) return failure::of(m.invalid_signature);
  if (sig->size() != crypto_sign_BYTES) return failure::of(m.invalid_signature_length);
  if (key->flaw == PinnedKey::Flaw::not_a_point) return failure::of(m.invalid_key);
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(payload.data()),
                                  payload.size(), key->bytes.data()) != 0)
    return failure::of(m.invalid_signature);
  return {};
}

}  // namespace

namespace detail {

std::expected<void, std::string> verify_signed_envelope(
    std::string_view key_table, std::string_view payload, std::string_view payloadHash,
    std::string_view signature, std::string_view signatureAlgorithm,
    std::string_view signatureKeyId, EnvelopeKind kind) {
  const auto lookup = [key_table](std::string_view id) -> std::optional<PinnedKey> {
    const auto text = build_profile::detail::pinned_signal_public_key(key_table, id);
    if (!text) return std::nullopt;
    return decode_pinned_key(*text);
  };
  return check_envelope(lookup, payload, payloadHash, signature, signatureAlgorithm,
                        signatureKeyId, kind);
}

}  // namespace detail

std::expected<void, std::string> verify_signed_envelope(
    std::string_view payload, std::string_view payloadHash, std::string_view signature,
    std::string_view signatureAlgorithm, std::string_view signatureKeyId, EnvelopeKind kind) {
  const auto lookup = [](std::string_view id) { return built_in_key(id); };
  return check_envelope(lookup, payload, payloadHash, signature, signatureAlgorithm,
                        signatureKeyId, kind);
}

}  // namespace planning
