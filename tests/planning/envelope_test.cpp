/*
 * Checks the signed envelope from its single steps up to published Ed25519 vectors, together with
 * the Base64, hashing and key policy it rests on. Rows alter a valid envelope or the key table and
 * name the Step that should fail; expected_text turns that step into the message for the envelope
 * kind, so one table serves signals and authorizations alike. verify_signed_envelope runs against
 * the built-in keys, while its namesake in detail takes the table as text and lets tests supply
 * flawed keys. Rows with several faults fix the order of the steps.
 */
#include "planning/signed_envelope.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/crypto.hpp"
#include "ibkr/account.hpp"
#include "planning/build_profile.hpp"
#include "support/signing.hpp"

namespace planning {
namespace {

using crypto::decode_base64;
using crypto::hex_lowercase;
using crypto::sha256_hex;
using ibkr::account_hash;
using test_signing::PRODUCTION_KEY_ID;
using test_signing::ROTATION_KEY_ID;
using test_signing::STAGING_KEY_ID;

// Owns its texts, so a row can change one part while the others still belong to the valid
// envelope.
struct Envelope {
  std::string payload;
  std::string payloadHash;
  std::string signature;
  std::string signatureAlgorithm;
  std::string signatureKeyId;
};

// The signature and hash cover these exact bytes, not the JSON meaning, so even an added space or
// a new key order must fail.
constexpr std::string_view PAYLOAD = R"({"signal_id":"sig-1","strategy_id":"alpha"})";

// key_id is the key the envelope claims and signing_id the one that really signs. Passing two
// different trusted ids gives a well-formed envelope whose signature does not match its claimed
// key.
Envelope valid_envelope(std::string_view key_id = PRODUCTION_KEY_ID,
                        std::string_view signing_id = PRODUCTION_KEY_ID) {
  const auto key = test_signing::key_for_id(signing_id);
  return {std::string(PAYLOAD), sha256_hex(PAYLOAD), test_signing::sign_base64(PAYLOAD, key),
          "Ed25519", std::string(key_id)};
}

// Changes ASCII letters only; digits, hyphens and blanks stay as they are.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Gives well-formed Base64 for any byte count, though not a real signature. 64 bytes become 88
// characters, the last four of which carry the final byte. Index 85 holds two of its bits and four
// unused ones, so putting "B" there sets an unused bit, which one row below relies on.
std::string signature_of_size(std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0x5a);
  return test_signing::base64(bytes.data(), bytes.size());
}

// Which step of the check is expected to fail; none for a valid envelope.
enum class Step { none, algorithm, hash, unknown_key, key, key_length, signature, signature_length };

// Takes the text from the messages of the given kind, so a row names a step and not a wording.
std::string expected_text(Step step, EnvelopeKind kind) {
  const EnvelopeMessages& m = envelope_messages(kind);
  switch (step) {
    case Step::none: return "";
    case Step::algorithm: return std::string(m.unsupported_algorithm);
    case Step::hash: return std::string(m.hash_mismatch);
    case Step::unknown_key: return std::string(m.unknown_key);
    case Step::key: return std::string(m.invalid_key);
    case Step::key_length: return std::string(m.invalid_key_length);
    case Step::signature: return std::string(m.invalid_signature);
    case Step::signature_length: return std::string(m.invalid_signature_length);
  }
  // Reached only by a value outside the enum, since every named step returns above.
  return "?";
}

std::string outcome(const std::expected<void, std::string>& result) {
  return result ? "" : result.error();
}

TEST(SignedEnvelope, StepsRunInOrderAgainstTheBuiltInKeys) {
  struct Row {
    const char* what;
    void (*change)(Envelope&);
    Step step;
  };
  // The rows show the order: algorithm, hash, key id, then signature. Hash digits may be in either
  // case, but the algorithm and key id must match exactly, and blanks are not trimmed anywhere. A
  // signature that is not strict Base64 is invalid, while one that decodes to the wrong size has a
  // wrong length; empty text decodes to zero bytes and so falls under length. The flipped-bit row
  // changes a character well before the end, so the text still decodes to 64 bytes and the verify
  // itself must refuse it.
  const Row rows[] = {
      {"valid", [](Envelope&) {}, Step::none},
      {"second trusted key", [](Envelope& e) { e = valid_envelope(ROTATION_KEY_ID, ROTATION_KEY_ID); },
       Step::none},
      {"uppercase hash", [](Envelope& e) { e.payloadHash = upper(e.payloadHash); }, Step::none},
      {"lowercase algorithm", [](Envelope& e) { e.signatureAlgorithm = "ed25519"; }, Step::algorithm},
      {"algorithm with trailing blank", [](Envelope& e) { e.signatureAlgorithm = "Ed25519 "; },
       Step::algorithm},
      {"algorithm checked before everything else",
       [](Envelope& e) {
         // Algorithm, hash and key id are all wrong here, and the first of them must be the one
         // reported.
         e.signatureAlgorithm = "RSA";
         e.payloadHash = "00";
         e.signatureKeyId = "nobody";
       },
       Step::algorithm},
      {"hash with leading blank", [](Envelope& e) { e.payloadHash = " " + e.payloadHash; },
       Step::hash},
      {"hash with trailing blank", [](Envelope& e) { e.payloadHash += " "; }, Step::hash},
      {"payload re-spaced", [](Envelope& e) { e.payload = R"({"signal_id": "sig-1","strategy_id":"alpha"})"; },
       Step::hash},
      {"payload keys reordered",
       [](Envelope& e) { e.payload = R"({"strategy_id":"alpha","signal_id":"sig-1"})"; }, Step::hash},
      {"hash checked before the key",
       [](Envelope& e) {
         // The added blank breaks the hash while the key id is unknown as well, so the hash text
         // proves the order.
         e.payload += " ";
         e.signatureKeyId = "nobody";
       },
       Step::hash},
      {"key id in another case", [](Envelope& e) { e.signatureKeyId = upper(e.signatureKeyId); },
       Step::unknown_key},
      {"key id with blank", [](Envelope& e) { e.signatureKeyId = " " + e.signatureKeyId; },
       Step::unknown_key},
      {"staging key id, though the table holds it",
       [](Envelope& e) { e = valid_envelope(STAGING_KEY_ID, STAGING_KEY_ID); }, Step::unknown_key},
      {"empty key id", [](Envelope& e) { e.signatureKeyId.clear(); }, Step::unknown_key},
      {"key checked before the signature",
       [](Envelope& e) {
         // "!" is not Base64, yet it must not be reached while the key is unknown.
         e.signatureKeyId = "nobody";
         e.signature = "!";
       },
       Step::unknown_key},
      {"signature without padding",
       [](Envelope& e) { e.signature.resize(e.signature.size() - 2); }, Step::signature},
      {"signature with a line break", [](Envelope& e) { e.signature.insert(40, "\n"); },
       Step::signature},
      {"signature in URL-safe alphabet", [](Envelope& e) { e.signature = "-_" + e.signature.substr(2); },
       Step::signature},
      {"signature with non-zero unused bits",
       [](Envelope& e) { e.signature = signature_of_size(64).replace(85, 1, "B"); },
       Step::signature},
      {"empty signature", [](Envelope& e) { e.signature.clear(); }, Step::signature_length},
      {"63-byte signature", [](Envelope& e) { e.signature = signature_of_size(63); },
       Step::signature_length},
      {"65-byte signature", [](Envelope& e) { e.signature = signature_of_size(65); },
       Step::signature_length},
      {"payload changed, hash recomputed",
       [](Envelope& e) {
         // With the hash recomputed the hash step passes, which leaves the signature as the one
         // thing that notices the change.
         e.payload += " ";
         e.payloadHash = sha256_hex(e.payload);
       },
       Step::signature},
      {"signed by another trusted key",
       [](Envelope& e) { e = valid_envelope(PRODUCTION_KEY_ID, ROTATION_KEY_ID); },
       Step::signature},
      {"flipped signature bit", [](Envelope& e) { e.signature[10] = e.signature[10] == 'A' ? 'B' : 'A'; },
       Step::signature},
  };
  // Both kinds go through the same steps and differ in their texts.
  for (const auto kind : {EnvelopeKind::signal, EnvelopeKind::authorization}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      Envelope e = valid_envelope();
      row.change(e);
      EXPECT_EQ(outcome(verify_signed_envelope(e.payload, e.payloadHash, e.signature,
                                               e.signatureAlgorithm, e.signatureKeyId, kind)),
                expected_text(row.step, kind));
    }
  }
}

// Makes a table with one entry under the production id, the id valid_envelope claims. The value
// goes in unescaped, so it must not contain quotes or backslashes.
std::string key_table(std::string_view key_base64) {
  return std::string(R"({"desktop-ed25519-production-2026-07":")") + std::string(key_base64) + "\"}";
}

std::string base64_of(std::vector<std::uint8_t> bytes) {
  return test_signing::base64(bytes.data(), bytes.size());
}

// The envelope stays valid in most rows and the table carries the flaw. A bad key must be named as
// such, because reporting a bad signature would point at the sender instead of the build's own
// key.
TEST(SignedEnvelope, PinnedKeyFlawsAreReportedAsInvalidKeysNotBadSignatures) {
  const auto good = test_signing::key_for_id(PRODUCTION_KEY_ID);
  const std::string good_key = test_signing::base64(good.public_key.data(), 32);
  std::vector<std::uint8_t> off_curve(32, 0);
  // The encoding is little-endian, so byte 0 is the lowest part of y.
  off_curve[0] = 2;  // y = 2: (y^2 - 1) / (d y^2 + 1) has no square root
  std::vector<std::uint8_t> non_canonical(32, 0xff);
  non_canonical[0] = 0xee;  // y = 2^255 - 18, one above the field prime
  // Fills the top bits of y but leaves the highest bit clear, since that one is the sign of x and
  // not part of y.
  non_canonical[31] = 0x7f;
  std::vector<std::uint8_t> negative_zero(32, 0);
  negative_zero[0] = 1;  // y = 1 has x = 0, whose sign bit may not be set
  // Sets only the sign bit; y remains 1.
  negative_zero[31] = 0x80;
  struct Row {
    const char* what;
    std::string table;
    std::string signature;  // empty: the valid one
    Step step;
  };
  // A table that cannot be used as a whole, or holds an id twice, yields no key and so counts as
  // an unknown key. After that come the key's Base64 and its length, then the signature's Base64
  // and length, and last the curve point: an off-curve key with a 65-byte signature reports the
  // signature length. A 32-byte key takes 44 characters with one padding sign, so cutting it to 43
  // removes just the padding.
  const Row rows[] = {
      {"good key", key_table(good_key), "", Step::none},
      {"table does not parse", "{", "", Step::unknown_key},
      {"table is not an object", "[]", "", Step::unknown_key},
      {"table has a key id twice", key_table(good_key).insert(1, R"("desktop-ed25519-production-2026-07":"x",)"),
       "", Step::unknown_key},
      {"key value is not text", R"({"desktop-ed25519-production-2026-07":5})", "", Step::unknown_key},
      {"key is not Base64", key_table("not base64!"), "", Step::key},
      {"key without padding", key_table(good_key.substr(0, 43)), "", Step::key},
      {"key checked before the signature", key_table("###"), "!", Step::key},
      {"key of 31 bytes", key_table(base64_of(std::vector<std::uint8_t>(31, 1))), "", Step::key_length},
      {"key of 33 bytes", key_table(base64_of(std::vector<std::uint8_t>(33, 1))), "", Step::key_length},
      {"key length checked before the signature",
       key_table(base64_of(std::vector<std::uint8_t>(31, 1))), "!", Step::key_length},
      {"key off the curve", key_table(base64_of(off_curve)), "", Step::key},
      {"key above the field prime", key_table(base64_of(non_canonical)), "", Step::key},
      {"key with negative zero x", key_table(base64_of(negative_zero)), "", Step::key},
      {"signature length checked before the curve point", key_table(base64_of(off_curve)),
       signature_of_size(65), Step::signature_length},
  };
  for (const auto kind : {EnvelopeKind::signal, EnvelopeKind::authorization}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      Envelope e = valid_envelope();
      if (!row.signature.empty()) e.signature = row.signature;
      EXPECT_EQ(outcome(detail::verify_signed_envelope(row.table, e.payload, e.payloadHash,
                                                       e.signature, e.signatureAlgorithm,
                                                       e.signatureKeyId, kind)),
                expected_text(row.step, kind));
    }
  }
}

// Reads two digits per byte, so "af82" gives 0xaf and 0x82 and empty text gives no bytes, as TEST
// 1's message needs. An odd last digit is dropped, and std::stoi throws where a pair does not
// start with a hex digit.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 8032, section 7.1, TEST 1 to 3.
TEST(SignedEnvelope, Rfc8032VectorsVerify) {
  struct Vector {
    const char* name;
    const char* secret;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Vector vectors[] = {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    const auto seed_bytes = from_hex(v.secret);
    std::array<std::uint8_t, 32> seed{};
    // The array holds 32 bytes, so each secret must be no longer than 64 hex digits or the copy
    // would run past its end.
    std::copy(seed_bytes.begin(), seed_bytes.end(), seed.begin());
    const auto key = test_signing::key_from_seed(seed);
    EXPECT_EQ(hex_lowercase(key.public_key), v.public_key);
    const auto message_bytes = from_hex(v.message);
    const std::string message(message_bytes.begin(), message_bytes.end());
    const std::string signature = test_signing::sign_base64(message, key);
    // Ed25519 signing is deterministic, so the signature can be compared byte for byte and not
    // merely verified.
    EXPECT_EQ(hex_lowercase(*decode_base64(signature)), v.signature);

    // Lists the vector's own key under its own id, which keeps this test independent of the
    // built-in keys.
    const std::string table =
        R"({"rfc8032":")" + test_signing::base64(key.public_key.data(), 32) + "\"}";
    for (const auto kind : {EnvelopeKind::signal, EnvelopeKind::authorization}) {
      EXPECT_EQ(outcome(detail::verify_signed_envelope(table, message, sha256_hex(message),
                                                       signature, "Ed25519", "rfc8032", kind)),
                "");
      // Sent with its own matching hash, so the change gets through to the signature step and has
      // to fail there.
      const std::string altered = message + "x";
      EXPECT_EQ(outcome(detail::verify_signed_envelope(table, altered, sha256_hex(altered),
                                                       signature, "Ed25519", "rfc8032", kind)),
                expected_text(Step::signature, kind));
    }
  }
}

TEST(Base64, OnlyCanonicalPaddedStandardTextDecodes) {
  struct Row {
    const char* text;
    const char* hex;  // nullptr: refused
  };
  // In "+/8=" the characters stand for 62, 63 and 60, which are the bits 111110 111111 111100; the
  // first sixteen are fb ff and the two left over are zero. "AB==" would give the same byte as
  // "AA==" if its unused bits were ignored, so refusing it leaves one accepted text per value.
  const Row rows[] = {
      {"", ""},
      {"AA==", "00"},
      {"AAA=", "0000"},
      {"AAAA", "000000"},
      {"+/8=", "fbff"},
      {"AB==", nullptr},    // unused bits set
      {"AAB=", nullptr},    // unused bits set
      {"AA=", nullptr},     // short padding
      {"AA", nullptr},      // no padding
      {"AA===", nullptr},   // surplus padding
      {"AAAA=", nullptr},   // surplus padding
      {"AAAA====", nullptr},
      {"A===", nullptr},
      {"A", nullptr},
      {"=AAA", nullptr},
      {"AA==AAAA", nullptr},
      {" AAAA", nullptr},
      {"AAAA ", nullptr},
      {"AA AA", nullptr},
      {"AAAA\n", nullptr},
      {"-_8=", nullptr},    // URL-safe alphabet
      {"AA*=", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto decoded = decode_base64(row.text);
    if (row.hex == nullptr) {
      EXPECT_FALSE(decoded.has_value());
    } else {
      // ASSERT stops the test here, because the next line reads the decoded bytes.
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(hex_lowercase(*decoded), row.hex);
    }
  }
}

// Case and blanks in the id change the hash, so callers must pass the account id in one fixed
// form.
TEST(AccountHash, HashesTheIdExactlyAsGiven) {
  EXPECT_EQ(account_hash("DU1234567"), "ibkr_706de7b67a5ce1b15545d566");
  EXPECT_NE(account_hash("DU1234567 "), account_hash("DU1234567"));
  EXPECT_NE(account_hash("du1234567"), account_hash("DU1234567"));
  for (const char* id : {"", "DU1234567 ", "U9"}) {
    SCOPED_TRACE(id);
    // The length is constant whatever the id: 5 characters of prefix and 24 hex digits.
    EXPECT_EQ(account_hash(id).size(), 29u);
    EXPECT_TRUE(account_hash(id).starts_with("ibkr_"));
  }
  // Small bytes keep their leading zero, so 0x0f is written as 0f.
  EXPECT_EQ(hex_lowercase(std::vector<std::uint8_t>{0x00, 0x0f, 0xab, 0xff}), "000fabff");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BuildProfile, KeyIdPolicyAndPinnedKeys) {
  // The policy refuses an id containing "staging" in lower case; a capital S or a missing last
  // letter lets the id through. Passing it does not mean a key exists for that id, which is what
  // the pinned lookup below answers.
  EXPECT_FALSE(build_profile::accepts_signal_key_id("desktop-ed25519-staging-2026-07"));
  EXPECT_FALSE(build_profile::accepts_signal_key_id("staging"));
  EXPECT_TRUE(build_profile::accepts_signal_key_id("desktop-ed25519-Staging-2026-07"));
  EXPECT_TRUE(build_profile::accepts_signal_key_id("stagin"));

  const auto production = test_signing::key_for_id(PRODUCTION_KEY_ID);
  // The lookup returns the key as Base64 text, so the raw test key is encoded before comparing.
  EXPECT_EQ(build_profile::pinned_signal_public_key(PRODUCTION_KEY_ID),
            test_signing::base64(production.public_key.data(), 32));
  const auto rotation = test_signing::key_for_id(ROTATION_KEY_ID);
  EXPECT_EQ(build_profile::pinned_signal_public_key(ROTATION_KEY_ID),
            test_signing::base64(rotation.public_key.data(), 32));
  EXPECT_EQ(build_profile::pinned_signal_public_key(STAGING_KEY_ID), std::nullopt);
  // The id has to match exactly; a trailing blank finds nothing.
  EXPECT_EQ(build_profile::pinned_signal_public_key("desktop-ed25519-production-2026-07 "),
            std::nullopt);
  EXPECT_EQ(build_profile::pinned_signal_public_key("unknown"), std::nullopt);
}

}  // namespace
}  // namespace planning
