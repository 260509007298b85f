/*
 * Builds the JSON document of signed test signals together with the answer expected from the page
 * and from the core. Each row of cases() starts from a payload text; fixture() signs that text,
 * applies the row's edits and records the result, and text() prints the whole list. The signature
 * helpers bend a genuine signature or make one by hand. Order matters inside fixture(): text edits
 * come before hashing, envelope edits after signing. No clock or random source is read here, since
 * the output is compared byte for byte with a committed file.
 */
#include "signal_fixtures.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include <sodium.h>

#include "base/crypto.hpp"
#include "base/records.hpp"
#include "planning/signed_envelope.hpp"
#include "support/signing.hpp"

namespace signal_fixtures {
namespace {

using records::OrderedJson;

// Payload texts written the way the service signs them: compact, keys in code order.
constexpr std::string_view V2 =
    R"({"allowed_instruments":["QQQ","SPY"],"cash_weight":0.1,"effective_at":"2026-03-20T19:00:00Z",)"
    R"("expires_at":"2026-03-20T20:00:00Z","market":"US_ETF","policy_hash":"policy-1","signal_id":"sig-v2",)"
    R"("signal_version":2,"source_updated_at":"2026-03-20T18:59:00Z","strategy_id":"alpha",)"
    R"("target_mode":"positions","target_positions":[{"symbol":"SPY","weight":0.6},{"symbol":"QQQ","weight":0.3}]})";

// NOW, 19:45, lies inside the execution window of 19:40 to 20:00. TLT stands before SPY in the
// positions: array order is signed as it is, and sorting applies to keys alone.
constexpr std::string_view V3_PRE_CLOSE =
    R"({"allowed_instruments":["SPY","TLT"],"cash_weight":0,"data_cutoff_at":"2026-03-20T18:55:00Z",)"
    R"("effective_at":"2026-03-20T19:00:00Z","execution_profile":"ibkr_preclose_protected_v1",)"
    R"("execution_window_end":"2026-03-20T20:00:00Z","execution_window_start":"2026-03-20T19:40:00Z",)"
    R"("expires_at":"2026-03-20T20:00:00Z","market":"US","market_session_date":"2026-03-20",)"
    R"("market_snapshot_hash":"snapshot-7","policy_hash":"policy-3","signal_id":"sig-pre","signal_phase":"pre_close",)"
    R"("signal_version":3,"source_updated_at":"2026-03-20T18:56:00Z","strategy_id":"beta",)"
    R"("strategy_release_sha":"0a1b2c3d","supersedes_signal_id":null,"target_mode":"positions",)"
    R"("target_positions":[{"symbol":"TLT","weight":0.25},{"symbol":"SPY","weight":0.75}]})";

// v3_reconciled() rewrites three fragments of this text, so a change to the id, the phase or the
// superseded id has to be made there too.
constexpr std::string_view V3_CLOSE_FINAL =
    R"({"allowed_instruments":["QQQ"],"cash_weight":0.5,"data_cutoff_at":"2026-03-20T20:05:00Z",)"
    R"("effective_at":"2026-03-20T20:10:00Z","execution_profile":"reference_only","execution_window_end":null,)"
    R"("execution_window_start":null,"expires_at":"2026-03-21T13:00:00Z","market":"US_ETF",)"
    R"("market_session_date":"2026-03-20","market_snapshot_hash":"snapshot-8","policy_hash":"policy-3",)"
    R"("signal_id":"sig-final","signal_phase":"close_final","signal_version":3,)"
    R"("source_updated_at":"2026-03-20T20:06:00Z","strategy_id":"gamma","strategy_release_sha":"0a1b2c3d",)"
    R"("supersedes_signal_id":"sig-pre","target_mode":"positions","target_positions":[{"symbol":"QQQ","weight":0.5}]})";

// Offsets are signed as written. The expiry of 16:30:00.250-04:00 is 20:30:00.250Z, so CASH_NOW,
// 20:15Z, is still in time, whereas reading 16:30 without its offset would make the signal
// expired.
constexpr std::string_view CASH =
    R"({"allowed_instruments":["SPY"],"cash_weight":1,"effective_at":"2026-03-20T15:00:00-04:00",)"
    R"("expires_at":"2026-03-20T16:30:00.250-04:00","market":"US","policy_hash":"policy-1","signal_id":"sig-cash",)"
    R"("signal_version":2,"source_updated_at":"2026-03-20T18:59:00Z","strategy_id":"delta",)"
    R"("target_mode":"cash","target_positions":[]})";

// Non-ASCII ids and names, every kind of escape, an exponent, weights that total one only within
// the tolerance, and keys inside target positions that only the service knows.
constexpr std::string_view TEXT_AND_NUMBERS =
    "{\"allowed_instruments\":[\"GLD\",\"IWM\",\"QQQ\",\"SPY\",\"TLT\"],\"cash_weight\":0,"
    "\"effective_at\":\"2026-03-20T19:00:00Z\",\"expires_at\":\"2026-03-20T20:00:00Z\",\"market\":\"US_ETF\","
    "\"policy_hash\":\"policy \\\"q\\\" \\\\ \\u001f\\n\\t/\xc3\xa9\xe2\x80\xa8\xf0\x9f\x93\x88\","
    "\"signal_id\":\"sig-\xe5\x8a\xa8\xe9\x87\x8f\",\"signal_version\":2,"
    "\"source_updated_at\":\"2026-03-20T18:59:00Z\",\"strategy_id\":\"\xe5\x8a\xa8\xe9\x87\x8f-etf\","
    "\"target_mode\":\"positions\",\"target_positions\":["
    "{\"name\":\"SPDR \xe6\xa0\x87\xe6\x99\xae 500\",\"symbol\":\"SPY\",\"weight\":0.45},"
    "{\"Name\":\"Invesco\",\"symbol\":\"QQQ\",\"weight\":0.35},"
    "{\"symbol\":\"IWM\",\"tags\":[\"small\",{\"a\":2.5e-8,\"z\":1}],\"weight\":0.15},"
    "{\"symbol\":\"TLT\",\"weight\":0.0499999},{\"symbol\":\"GLD\",\"weight\":1e-7}]}";

// Falls within 19:00 to 20:00, the validity of V2 and TEXT_AND_NUMBERS, and within the narrower
// window of V3_PRE_CLOSE.
constexpr std::string_view NOW = "2026-03-20T19:45:00Z";
constexpr std::string_view AFTER_CLOSE = "2026-03-20T21:00:00Z";
constexpr std::string_view CASH_NOW = "2026-03-20T20:15:00Z";

// Keys in the reverse of their signed order at every depth, as a service may send them.
OrderedJson reversed(const OrderedJson& value) {
  if (value.is_array()) {
    // Elements keep their places and are reversed inside, because the order of an array is
    // content: [{"a":1,"b":2},3] becomes [{"b":2,"a":1},3].
    OrderedJson out = OrderedJson::array();
    for (const auto& item : value) out.push_back(reversed(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string, OrderedJson>> items;
  for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(it.key(), reversed(it.value()));
  std::reverse(items.begin(), items.end());
  OrderedJson out = OrderedJson::object();
  for (auto& [key, item] : items) out[key] = std::move(item);
  return out;
}

// Changes the first occurrence alone. If `from` is absent, find gives npos and replace throws
// std::out_of_range, so an edit that no longer fits its payload stops the run and does not yield
// an unedited fixture.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// The close-final signal's successor once the session was reconciled.
std::string_view v3_reconciled() {
  // Static, because the function hands out a view: the text has to outlive the Case that holds it.
  // The initializer runs once.
  static const std::string text = [] {
    std::string t = replaced(std::string(V3_CLOSE_FINAL), "\"signal_id\":\"sig-final\"", "\"signal_id\":\"sig-reconciled\"");
    t = replaced(t, "\"signal_phase\":\"close_final\"", "\"signal_phase\":\"reconciled\"");
    return replaced(t, "\"supersedes_signal_id\":\"sig-pre\"", "\"supersedes_signal_id\":\"sig-final\"");
  }();
  return text;
}

// Precondition: the text is well-formed Base64, since the result is dereferenced without a check.
std::vector<std::uint8_t> decoded(const std::string& base64) { return *crypto::decode_base64(base64); }

std::string encoded(const std::vector<std::uint8_t>& bytes) { return test_signing::base64(bytes.data(), bytes.size()); }

// The same signature with S + L in place of S: the same point equation, not the canonical scalar.
std::string scalar_plus_order(const std::string& signature) {
  static constexpr std::array<std::uint8_t, 32> L{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                  0, 0, 0, 0, 0x10};
  std::vector<std::uint8_t> bytes = decoded(signature);
  // Adds with a carry into bytes 32 to 63, the S half; R in front stays as it is. For example 0x20
  // + 0xed = 0x10d leaves 0x0d and carries 1. A reduced S is below L, so the sum is below 2L and
  // fits in 32 bytes.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = bytes[32 + i] + L[i] + carry;
    bytes[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return encoded(bytes);
}

// The last Base64 digit before "==" carries four unused bits; setting one keeps the bytes but
// makes the text a non-canonical encoding.
std::string unused_bits_set(std::string signature) {
  static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char& last = signature[signature.size() - 3];
  // With its four low bits clear the digit's value is a multiple of 16, so setting the lowest one
  // changes it: Q, 16, becomes R, 17.
  last = ALPHABET[ALPHABET.find(last) | 1];
  return signature;
}

using Scalar = std::array<std::uint8_t, crypto_core_ed25519_SCALARBYTES>;

Scalar reduced(const std::uint8_t* wide) {  // 64 bytes, little-endian, modulo the group order
  // All 64 bytes are read, so a 32-byte scalar has to be widened with zeros first, as secret_wide
  // is below.
  std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> copy{};
  std::copy(wide, wide + copy.size(), copy.begin());
  Scalar out{};
  crypto_core_ed25519_scalar_reduce(out.data(), copy.data());
  return out;
}

// Hashes the parts as one run of bytes, without separators, so their order decides the result.
// Ed25519 derives both r and k this way.
Scalar sha512_scalar(std::initializer_list<std::string_view> parts) {
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  for (auto part : parts)
    crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(part.data()), part.size());
  std::array<std::uint8_t, crypto_hash_sha512_BYTES> digest{};
  crypto_hash_sha512_final(&state, digest.data());
  return reduced(digest.data());
}

std::string_view bytes_view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A signature by the production key whose equation holds only once multiplied by the cofactor 8:
// R is the identity point, or [r]B with a point of order 8 added. Verifiers that follow ZIP 215
// accept both; libsodium refuses the first for its small-order R and the second because
// [S]B - [k]A is not R.
std::string cofactored_only_signature(std::string_view payload, bool identity_r) {
  static constexpr std::array<std::uint8_t, 32> ORDER_EIGHT{
      0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
      0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a};
  const test_signing::KeyPair key = test_signing::key_for_id(test_signing::PRODUCTION_KEY_ID);
  std::array<std::uint8_t, crypto_hash_sha512_BYTES> expanded{};
  // libsodium keeps the seed in the first 32 bytes of the secret key. The first half of its hash
  // becomes the secret scalar, the second goes into r.
  crypto_hash_sha512(expanded.data(), key.secret_key.data(), 32);  // the seed
  // Ed25519's clamping: the three low bits and the top bit are cleared and bit 254 is set. Without
  // it `a` would not belong to the public key, and the signature would fail for a reason other
  // than R.
  expanded[0] &= 248;
  expanded[31] &= 127;
  expanded[31] |= 64;
  std::array<std::uint8_t, 64> secret_wide{};
  std::copy(expanded.begin(), expanded.begin() + 32, secret_wide.begin());
  const Scalar a = reduced(secret_wide.data());

  std::array<std::uint8_t, 32> r_point{};
  Scalar r{};
  if (identity_r) {
    // The encoding of the identity: y = 1, little-endian, with the sign bit of x clear. r stays
    // zero to match, which makes S simply k times a.
    r_point[0] = 1;
  } else {
    r = sha512_scalar({bytes_view(expanded.data() + 32, 32), payload});
    std::array<std::uint8_t, 32> rb{};
    // The variant without clamping is needed: a clamped r would give a point that no longer
    // matches the r added into S below. A nonzero result from either call means failure.
    if (crypto_scalarmult_ed25519_base_noclamp(rb.data(), r.data()) != 0 ||
        crypto_core_ed25519_add(r_point.data(), rb.data(), ORDER_EIGHT.data()) != 0)
      throw std::runtime_error("could not build the mixed-order R");
  }
  // Hashed over R as it goes into the signature, the added point included, so a verifier computes
  // the same k. In the mixed case [S]B - [k]A then comes to [r]B, which differs from R by exactly
  // the order-8 point.
  const Scalar k = sha512_scalar({bytes_view(r_point.data(), 32), bytes_view(key.public_key.data(), 32), payload});
  Scalar ka{};
  crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
  Scalar s{};
  crypto_core_ed25519_scalar_add(s.data(), r.data(), ka.data());
  std::vector<std::uint8_t> signature(r_point.begin(), r_point.end());
  signature.insert(signature.end(), s.begin(), s.end());
  return encoded(signature);
}

// One row of the table. The defaults describe a genuine signal: an empty function skips its step
// and a null answer means acceptance, so a row names what departs from that. The text members are
// views, and their text has to outlive the row.
struct Case {
  std::string_view name;
  std::string_view payload;  // the text the service signed
  std::string_view now;
  std::function<void(std::string& text)> edit_text = {};   // what a tamperer changed after signing
  bool rehash = false;  // the payload hash recomputed over the changed text
  std::function<void(OrderedJson& signal)> edit_signal = {};  // changes to the envelope keys
  // Receives the payload as it was before edit_text. Its presence also marks the fixture
  // valid_with_cofactor, so set it just for signatures that hold under the cofactored equation.
  std::function<std::string(std::string_view signed_text)> sign = {};  // a signature made another way
  std::string_view signing_key = test_signing::PRODUCTION_KEY_ID;
  OrderedJson page = nullptr;        // null: verified; else the page's message
  OrderedJson executable = nullptr;  // null: executable now; else the page's reason (verified ones only)
  OrderedJson core = nullptr;        // null: accepted; else the core's message
};

// Answers are recorded per side because they can differ: the reconciled signal verifies on the
// page and is refused by the core, and the 65-byte signature has a message of its own in the core.
std::vector<Case> cases() {
  const auto unsigned_extras = [](OrderedJson& s) {
    // Version 3 keys on a version 2 signal, and keys the page does not read, are not signed.
    s["signal_phase"] = "pre_close";
    s["supersedes_signal_id"] = nullptr;
    s["strategy_name"] = "Alpha rotation";
  };
  return {
      {.name = "version 2 with keys outside its signed set", .payload = V2, .now = NOW, .edit_signal = unsigned_extras},
      {.name = "version 3 pre-close signed with the rotation key", .payload = V3_PRE_CLOSE, .now = NOW,
       .signing_key = test_signing::ROTATION_KEY_ID},
      {.name = "version 3 close-final with null windows", .payload = V3_CLOSE_FINAL, .now = AFTER_CLOSE},
      {.name = "version 3 reconciled verifies but is not executable", .payload = v3_reconciled(), .now = AFTER_CLOSE,
       .executable = "v3 signal phase is not executable", .core = "Execution signal v3 phase is not executable"},
      {.name = "cash signal with offsets and a fraction", .payload = CASH, .now = CASH_NOW},
      {.name = "non-ASCII text, escapes, an exponent and unread keys in positions", .payload = TEXT_AND_NUMBERS,
       .now = NOW},
      {.name = "payload hash in upper case", .payload = V2, .now = NOW,
       .edit_signal = [](OrderedJson& s) {
         // Expected to be accepted, so the hash is compared without regard to letter case; the row
         // with a trailing blank shows that blanks are not ignored.
         std::string hash = s["payload_hash"];
         std::transform(hash.begin(), hash.end(), hash.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
         s["payload_hash"] = hash;
       }},
      {.name = "one byte of the payload changed", .payload = V2, .now = NOW,
       .edit_text = [](std::string& t) { t = replaced(t, "policy-1", "policy-2"); },
       .page = "Execution signal payload hash does not match its content.",
       .core = "Execution signal payload hash does not match its content"},
      {.name = "one byte of the payload changed and the hash recomputed", .payload = V2, .now = NOW,
       .edit_text = [](std::string& t) { t = replaced(t, "\"weight\":0.6", "\"weight\":0.7"); },
       .rehash = true,
       .page = "Execution signal signature is invalid.", .core = "Execution signal signature is invalid"},
      {.name = "non-ASCII byte changed", .payload = TEXT_AND_NUMBERS, .now = NOW,
       .edit_text = [](std::string& t) { t = replaced(t, "\xe5\x8a\xa8\xe9\x87\x8f-etf", "\xe5\x8a\xa8\xe9\x87\x8e-etf"); },
       .page = "Execution signal payload hash does not match its content.",
       .core = "Execution signal payload hash does not match its content"},
      {.name = "payload hash with a trailing blank", .payload = V2, .now = NOW,
       .edit_signal = [](OrderedJson& s) { s["payload_hash"] = s["payload_hash"].get<std::string>() + " "; },
       .page = "Execution signal payload hash does not match its content.",
       .core = "Execution signal payload hash does not match its content"},
      {.name = "key id with a leading blank", .payload = V2, .now = NOW,
       .edit_signal = [](OrderedJson& s) { s["signature"]["key_id"] = " desktop-ed25519-production-2026-07"; },
       .page = "Execution signal was signed by an unknown key.", .core = "Execution signal was signed by an unknown key"},
      {.name = "key id with a trailing blank", .payload = V2, .now = NOW,
       .edit_signal = [](OrderedJson& s) { s["signature"]["key_id"] = "desktop-ed25519-production-2026-07 "; },
       .page = "Execution signal was signed by an unknown key.", .core = "Execution signal was signed by an unknown key"},
      {.name = "key id in upper case", .payload = V2, .now = NOW,
       .edit_signal = [](OrderedJson& s) { s["signature"]["key_id"] = "DESKTOP-ED25519-PRODUCTION-2026-07"; },
       .page = "Execution signal was signed by an unknown key.", .core = "Execution signal was signed by an unknown key"},
      {.name = "signed with the staging key the table holds", .payload = V2, .now = NOW,
       .signing_key = test_signing::STAGING_KEY_ID,
       .page = "Execution signal was signed by an unknown key.", .core = "Execution signal was signed by an unknown key"},
      {.name = "algorithm in lower case", .payload = V2, .now = NOW,
       .edit_signal = [](OrderedJson& s) { s["signature"]["algorithm"] = "ed25519"; },
       .page = "Unsupported execution signal signature algorithm.",
       .core = "Unsupported execution signal signature algorithm"},
      {.name = "signature without its padding", .payload = V2, .now = NOW,
       .edit_signal = [](OrderedJson& s) {
         // Drops the "==", leaving 86 of 88 characters. The digits still hold all 64 bytes, so a
         // decoder that tolerates absent padding would accept the value.
         std::string value = s["signature"]["value"];
         s["signature"]["value"] = value.substr(0, value.size() - 2);
       },
       .page = "Execution signal signature is invalid.", .core = "Execution signal signature is invalid"},
      {.name = "signature with unused bits set", .payload = V2, .now = NOW,
       .edit_signal = [](OrderedJson& s) { s["signature"]["value"] = unused_bits_set(s["signature"]["value"]); },
       .page = "Execution signal signature is invalid.", .core = "Execution signal signature is invalid"},
      {.name = "signature scalar not reduced", .payload = V2, .now = NOW,
       .edit_signal = [](OrderedJson& s) { s["signature"]["value"] = scalar_plus_order(s["signature"]["value"]); },
       .page = "Execution signal signature is invalid.", .core = "Execution signal signature is invalid"},
      {.name = "signature of 65 bytes", .payload = V2, .now = NOW,
       .edit_signal = [](OrderedJson& s) {
         // 65 bytes also encode to 88 characters, now with a single "=", so the length of the text
         // does not give the extra byte away; the decoded size does.
         std::vector<std::uint8_t> bytes = decoded(s["signature"]["value"]);
         bytes.push_back(0);
         s["signature"]["value"] = encoded(bytes);
       },
       .page = "Execution signal signature is invalid.", .core = "Execution signal signature has an invalid length"},
      {.name = "signed by the rotation key under the production id", .payload = V2, .now = NOW,
       .edit_signal = [](OrderedJson& s) { s["signature"]["key_id"] = test_signing::PRODUCTION_KEY_ID; },
       .signing_key = test_signing::ROTATION_KEY_ID,
       .page = "Execution signal signature is invalid.", .core = "Execution signal signature is invalid"},
      {.name = "identity point as R, valid only with the cofactor", .payload = V2, .now = NOW,
       .sign = [](std::string_view text) { return cofactored_only_signature(text, true); },
       .page = "Execution signal signature is invalid.", .core = "Execution signal signature is invalid"},
      {.name = "order-8 point mixed into R, valid only with the cofactor", .payload = V2, .now = NOW,
       .sign = [](std::string_view text) { return cofactored_only_signature(text, false); },
       .page = "Execution signal signature is invalid.", .core = "Execution signal signature is invalid"},
  };
}

OrderedJson fixture(const Case& c) {
  const std::string signed_text(c.payload);
  std::string text = signed_text;
  if (c.edit_text) c.edit_text(text);
  OrderedJson signal = reversed(OrderedJson::parse(text));
  // Without rehash the hash belongs to the signed text, so policy-1 turned into policy-2 fails at
  // the hash. With it the hash fits the changed text, and the weight raised from 0.6 to 0.7 is
  // caught by the signature instead.
  signal["payload_hash"] = crypto::sha256_hex(c.rehash ? text : signed_text);
  signal["signature"] = {{"algorithm", "Ed25519"},
                         {"key_id", c.signing_key},
                         {"value", c.sign ? c.sign(signed_text)
                                           : test_signing::sign_base64(signed_text, test_signing::key_for_id(c.signing_key))}};
  // Last, so that it can overwrite the hash and signature set above; scalar_plus_order and
  // unused_bits_set start from the finished value.
  if (c.edit_signal) c.edit_signal(signal);
  // `payload` is the edited text, which is what the page rebuilds from the signal. `executable` is
  // forced to null when the page refuses, since the question does not arise then.
  OrderedJson out = {{"name", c.name}, {"now", c.now}, {"signal", signal}, {"payload", text},
                     {"page", c.page}, {"executable", c.page.is_null() ? c.executable : OrderedJson(nullptr)},
                     {"core", c.core}};
  // Tells the page's test to prove the case is one a ZIP 215 verifier would pass.
  if (c.sign) out["valid_with_cofactor"] = true;
  return out;
}

OrderedJson fixtures_document() {
  OrderedJson fixtures = OrderedJson::array();
  for (const auto& c : cases()) fixtures.push_back(fixture(c));
  return {{"signer", "test build keys from seeds of 0x11 (production), 0x22 (rotation), 0x33 (staging)"},
          {"fixtures", fixtures}};
}

}  // namespace

// dump writes non-ASCII text as UTF-8 and throws on bytes that are not valid UTF-8. The row that
// changes a non-ASCII byte, 0x8f to 0x8e, therefore stays within a valid sequence.
std::string text() { return fixtures_document().dump(2) + "\n"; }

}  // namespace signal_fixtures
