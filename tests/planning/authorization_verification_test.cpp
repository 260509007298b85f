/*
 * Checks when execution authorizations are accepted and, if they are refused, which text comes
 * back. The payload tests start from a JSON payload that would pass, change it, sign the result
 * and hand it to verify_execution_authorizations with the account hash, the verified signals and a
 * chosen time. Because signing follows the change, those payloads get past the signature check and
 * reach the rule under test. The envelope test does the reverse and alters the input after it was
 * signed. Rows that break two rules at once fix the order of the checks through the text they
 * expect.
 */
#include "planning/authorization_verification.hpp"

#include "base/records.hpp"

#include <gtest/gtest.h>

#include "support/instants.hpp"

#include <functional>

#include "base/crypto.hpp"
#include "ibkr/account.hpp"
#include "pre_order_texts.hpp"
#include "support/signing.hpp"

namespace planning {
namespace {

using records::OrderedJson;
using std::chrono::nanoseconds;
using std::chrono::seconds;

using test_support::instant;

// Five minutes after the issue time and fifteen before the expiry that authorization() writes, so
// an unchanged payload lies inside its time window.
const Instant AUTHORIZED_NOW = instant("2026-03-20T19:45:00Z");
const std::string ACCOUNT = ibkr::account_hash("DU1234567");

// Builds a payload that passes at AUTHORIZED_NOW against ALPHA: the default covers strategy alpha
// with signal sig-a, the same pair ALPHA holds. Changing a value here moves the starting point of
// the rows below, whose expected texts rely on everything except their own change being valid.
OrderedJson authorization(std::vector<std::pair<std::string, std::vector<std::string>>> covered = {
                              {"alpha", {"sig-a"}}}) {
  OrderedJson signals = OrderedJson::array();
  for (const auto& [strategy, ids] : covered)
    signals.push_back(OrderedJson{{"signal_ids", ids}, {"strategy_id", strategy}});
  return OrderedJson{{"account_hash", ACCOUNT},
                     {"authorization_version", 1},
                     {"authorized_strategy_signals", signals},
                     {"expires_at", "2026-03-20T20:00:00Z"},
                     {"issued_at", "2026-03-20T19:40:00Z"},
                     {"min_client_version", "0.2.40"}};
}

// Sets the two ids that coverage is matched on, plus an allocation; the other members keep their
// defaults.
VerifiedStrategyExecutionInput verified_signal(std::string strategy, std::string signal) {
  VerifiedStrategyExecutionInput v;
  v.payload.strategy_id = std::move(strategy);
  v.payload.signal_id = std::move(signal);
  v.allocation_percent = 50;
  return v;
}

// Every refusal here comes before any order, so it must be on the page's not-sent list.
std::string authorization_outcome(const std::expected<void, std::string>& result) {
  // An empty text stands for acceptance, which is why the passing rows expect "".
  if (result) return "";
  // A new or reworded refusal fails here until the committed list has it too. This is an EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  EXPECT_TRUE(pre_order_texts::listed(pre_order_texts::committed(), result.error())) << result.error();
  return result.error();
}

// Signs each payload as it stands at the moment of the call, so callers must finish their changes
// first. An empty payload list gives an empty input list, which is a case of its own in the
// coverage test.
std::string verify(const std::vector<OrderedJson>& payloads,
                   const std::vector<VerifiedStrategyExecutionInput>& verified, Instant now) {
  std::vector<SignedExecutionAuthorizationInput> inputs;
  for (const auto& p : payloads) inputs.push_back(test_signing::signed_authorization(p.dump()));
  return authorization_outcome(verify_execution_authorizations(inputs, ACCOUNT, verified, now));
}

const std::vector<VerifiedStrategyExecutionInput> ALPHA{verified_signal("alpha", "sig-a")};

// The rows compare these texts in full, so rewording a refusal means changing it here as well.
constexpr std::string_view MALFORMED_AUTHORIZATION = "Execution authorization payload is malformed";
constexpr std::string_view ISSUE_TIME = "Execution authorization issue time is invalid";
constexpr std::string_view MINIMUM = "Desktop client is below the authorization minimum version";
constexpr std::string_view NOT_COVERED =
    "Execution authorization does not cover every signed strategy signal";

TEST(VerifyExecutionAuthorizations, PayloadRulesInOrder) {
  struct Row {
    const char* what;
    std::function<void(OrderedJson&)> change;
    Instant now;
    std::string_view expected;
  };
  // The time rows sit on the edges. With the clock at 19:45:00, an issue time of 19:45:30 passes
  // and 19:45:31 fails, so 30 seconds ahead is the limit, while an old issue time is no fault.
  // Expiry is exclusive: one nanosecond before 20:00:00 passes and 20:00:00 itself fails. The
  // offset row's 15:45:00.000000001-04:00 is 19:45:00.000000001Z, one nanosecond after the clock,
  // so it passes although its local hour looks earlier.
  const Row rows[] = {
      {"valid", [](OrderedJson&) {}, AUTHORIZED_NOW, ""},
      {"a signature copied into the payload", [](OrderedJson& p) { p["signature"] = "x"; }, AUTHORIZED_NOW,
       MALFORMED_AUTHORIZATION},
      {"an extra key in the covered signals",
       [](OrderedJson& p) { p["authorized_strategy_signals"][0]["note"] = "x"; }, AUTHORIZED_NOW, MALFORMED_AUTHORIZATION},
      {"no minimum version", [](OrderedJson& p) { p.erase("min_client_version"); }, AUTHORIZED_NOW, MALFORMED_AUTHORIZATION},
      {"version as text", [](OrderedJson& p) { p["authorization_version"] = "1"; }, AUTHORIZED_NOW, MALFORMED_AUTHORIZATION},
      {"null account hash", [](OrderedJson& p) { p["account_hash"] = nullptr; }, AUTHORIZED_NOW, MALFORMED_AUTHORIZATION},
      {"version 2", [](OrderedJson& p) { p["authorization_version"] = 2; }, AUTHORIZED_NOW,
       "Unsupported execution authorization version"},
      {"version checked before the account",
       [](OrderedJson& p) { p["authorization_version"] = 0; p["account_hash"] = "x"; }, AUTHORIZED_NOW,
       "Unsupported execution authorization version"},
      {"account hash in uppercase",
       [](OrderedJson& p) { p["account_hash"] = "ibkr_706DE7B67A5CE1B15545D566"; }, AUTHORIZED_NOW,
       "Execution authorization belongs to another broker account"},
      {"account hash with a trailing blank", [](OrderedJson& p) { p["account_hash"] = ACCOUNT + " "; },
       AUTHORIZED_NOW, "Execution authorization belongs to another broker account"},
      {"unreadable expiry", [](OrderedJson& p) { p["expires_at"] = "2026-03-20T20:00"; }, AUTHORIZED_NOW,
       "Execution authorization expiry is invalid"},
      {"expiry checked before issue time",
       [](OrderedJson& p) { p["expires_at"] = "x"; p["issued_at"] = "y"; }, AUTHORIZED_NOW,
       "Execution authorization expiry is invalid"},
      {"unreadable issue time", [](OrderedJson& p) { p["issued_at"] = " 2026-03-20T19:40:00Z"; }, AUTHORIZED_NOW,
       ISSUE_TIME},
      {"issued 30 s in the future", [](OrderedJson& p) { p["issued_at"] = "2026-03-20T19:45:30Z"; },
       AUTHORIZED_NOW, ""},
      {"issued 31 s in the future", [](OrderedJson& p) { p["issued_at"] = "2026-03-20T19:45:31Z"; },
       AUTHORIZED_NOW, ISSUE_TIME},
      {"issued a week ago", [](OrderedJson& p) { p["issued_at"] = "2026-03-13T19:45:00Z"; }, AUTHORIZED_NOW, ""},
      {"issue time checked before the client version",
       [](OrderedJson& p) {
         // A minute ahead is past the 30-second limit, and minimum version 9 would fail too;
         // getting the issue time text shows which check comes first.
         p["issued_at"] = "2026-03-20T19:46:00Z";
         p["min_client_version"] = "9";
       },
       AUTHORIZED_NOW, ISSUE_TIME},
      {"client version checked before expiry", [](OrderedJson& p) { p["min_client_version"] = "0.3"; },
       instant("2026-03-20T20:00:00Z"), MINIMUM},
      {"just before expiry", [](OrderedJson&) {}, instant("2026-03-20T20:00:00Z") - nanoseconds(1), ""},
      {"at expiry", [](OrderedJson&) {}, instant("2026-03-20T20:00:00Z"), "Execution authorization has expired"},
      {"offsets compare as instants",
       [](OrderedJson& p) { p["expires_at"] = "2026-03-20T15:45:00.000000001-04:00"; }, AUTHORIZED_NOW, ""},
      {"empty signal list authorizes nothing",
       [](OrderedJson& p) { p["authorized_strategy_signals"][0]["signal_ids"] = OrderedJson::array(); },
       AUTHORIZED_NOW, NOT_COVERED},
      {"signal listed under another strategy",
       [](OrderedJson& p) { p["authorized_strategy_signals"][0]["strategy_id"] = "beta"; }, AUTHORIZED_NOW,
       NOT_COVERED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new payload for every row keeps one row's change from leaking into the next.
    OrderedJson p = authorization();
    row.change(p);
    EXPECT_EQ(verify({p}, ALPHA, row.now), row.expected);
  }
}

TEST(VerifyExecutionAuthorizations, MinimumVersions) {
  struct Row {
    const char* minimum;
    std::string_view expected;
  };
  // The rows fit a client at 0.2.45: that minimum passes and 0.2.46 does not. Left-out parts count
  // as zero, so 0.2 means 0.2.0, and one leading plus or a suffix such as -beta is tolerated. Text
  // that cannot be read as a version gets the same refusal as one that is too high; v0.2 would
  // pass if its letter were ignored. The long number is 2^64, one more than an unsigned 64-bit
  // part can hold.
  const Row rows[] = {
      {"0.2.45", ""},  {"0.2", ""},     {"0", ""},          {"0.2.45-beta", ""},
      {"+0.2.44", ""}, {"0.1.99", ""},  {"0.2.46", MINIMUM}, {"0.3", MINIMUM},
      {"1", MINIMUM},  {"v0.2", MINIMUM}, {"0.2.45.1", MINIMUM}, {"0..2", MINIMUM},
      {" 0.2", MINIMUM}, {"", MINIMUM}, {"1.", MINIMUM},    {"+", MINIMUM},
      {"++0.2", MINIMUM}, {"-beta", MINIMUM}, {"18446744073709551616", MINIMUM},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.minimum);
    OrderedJson p = authorization();
    p["min_client_version"] = row.minimum;
    EXPECT_EQ(verify({p}, ALPHA, AUTHORIZED_NOW), row.expected);
  }
}

// The client version is the first argument and the minimum the second. The major part decides
// before the minor, and equal versions meet the minimum.
TEST(VersionMeetsMinimum, ComparesMajorMinorPatch) {
  EXPECT_TRUE(version_meets_minimum("0.2.45", "0.2.45"));
  EXPECT_TRUE(version_meets_minimum("1.0.0", "0.99.99"));
  EXPECT_TRUE(version_meets_minimum("0.10", "0.9"));  // numbers, not text
  // The suffix is ignored, so a release candidate counts as the release it is named after.
  EXPECT_TRUE(version_meets_minimum("0.2.45-rc1", "0.2.45"));
  EXPECT_FALSE(version_meets_minimum("0.2.44", "0.2.45"));
  EXPECT_FALSE(version_meets_minimum("x", "0"));  // an invalid client version meets nothing
  // The largest unsigned 64-bit number still compares exactly, and the missing minor and patch
  // equal the written zeros.
  EXPECT_TRUE(version_meets_minimum("18446744073709551615", "18446744073709551615.0.0"));
}

TEST(VerifyExecutionAuthorizations, CoverageAcrossAuthorizations) {
  const std::vector<VerifiedStrategyExecutionInput> both{verified_signal("alpha", "sig-a"),
                                                         verified_signal("beta", "sig-b")};
  // Covers sig-b correctly but ended one second before AUTHORIZED_NOW, so its expiry is the sole
  // reason for refusal.
  OrderedJson expired_beta = authorization({{"beta", {"sig-b"}}});
  expired_beta["expires_at"] = "2026-03-20T19:44:59Z";
  struct Row {
    const char* what;
    std::vector<OrderedJson> payloads;
    std::string_view expected;
  };
  // Coverage is the union over the authorizations, so two may share the signals between them, and
  // an unneeded id such as sig-x does no harm. Validity is not shared: an expired authorization
  // refuses the whole set even when another one covers everything.
  const Row rows[] = {
      {"none", {}, "Execution requires a fresh server authorization"},
      {"one covering both", {authorization({{"alpha", {"sig-a"}}, {"beta", {"sig-x", "sig-b"}}})}, ""},
      {"two sharing the coverage",
       {authorization({{"alpha", {"sig-a"}}}), authorization({{"beta", {"sig-b"}}})}, ""},
      {"one signal not covered", {authorization({{"alpha", {"sig-a"}}})}, NOT_COVERED},
      {"the second has expired though the first covers all",
       {authorization({{"alpha", {"sig-a"}}, {"beta", {"sig-b"}}}), expired_beta},
       "Execution authorization has expired"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(verify(row.payloads, both, AUTHORIZED_NOW), row.expected);
  }
}

TEST(VerifyExecutionAuthorizations, EnvelopeFailuresUseTheAuthorizationTexts) {
  const std::string payload = authorization().dump();
  auto input = test_signing::signed_authorization(payload);
  struct Row {
    const char* what;
    std::function<void(SignedExecutionAuthorizationInput&)> change;
    std::string_view expected;
  };
  // The signature length row keeps the Base64 valid so that the length is what fails: the first 84
  // characters hold 63 bytes and "AAA=" adds two, giving 65 instead of 64. The staging row is
  // signed correctly with its own key and is refused because that key is not accepted.
  const Row rows[] = {
      {"algorithm", [](auto& e) { e.signatureAlgorithm = "EdDSA"; },
       "Unsupported execution authorization signature algorithm"},
      {"hash", [](auto& e) { e.payloadHash = crypto::sha256_hex("other"); },
       "Execution authorization payload hash does not match its content"},
      {"staging key", [&](auto& e) { e = test_signing::signed_authorization(payload, test_signing::STAGING_KEY_ID); },
       "Execution authorization was signed by an unknown key"},
      {"signature", [](auto& e) { e.signature = test_signing::sign_base64("other", test_signing::key_from_fill(0x11)); },
       "Execution authorization signature is invalid"},
      {"signature length", [](auto& e) { e.signature = e.signature.substr(0, 84) + "AAA="; },
       "Execution authorization signature has an invalid length"},
      {"signed with the second key", [&](auto& e) { e = test_signing::signed_authorization(payload, test_signing::ROTATION_KEY_ID); },
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row alters its own copy, so the shared input stays valid.
    auto e = input;
    row.change(e);
    // Calls the check directly, since verify() would sign again and undo the row's change.
    EXPECT_EQ(authorization_outcome(verify_execution_authorizations(std::span(&e, 1), ACCOUNT, ALPHA, AUTHORIZED_NOW)),
              row.expected);
  }
}

}  // namespace
}  // namespace planning
