/*
 * Builds signed strategy signals in memory, mostly changes one thing in them, and checks the exact
 * refusal text that verification gives, or an empty text for acceptance. The version 3 payloads
 * are derived from the version 2 one, test_signing signs the text, and verify_signed_strategies
 * judges it at a fixed instant. Later tests hand the verified list on to the time recheck, the due
 * allowlist and the exit-symbol functions, which rely on its due flags. Rows that break two rules
 * at once pin which check comes first, so reordering checks can fail a test though every rule
 * still holds.
 */
#include "planning/signal_verification.hpp"
#include "planning/execution_request.hpp"

#include "base/crypto.hpp"
#include "base/records.hpp"

#include <gtest/gtest.h>

#include "support/instants.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include "pre_order_texts.hpp"
#include "support/signing.hpp"

namespace planning {
namespace {

using records::OrderedJson;
using std::chrono::nanoseconds;
using std::chrono::seconds;

using test_support::instant;

// Friday 2026-03-20, New York on daylight time (UTC-4); the signal runs in the last 20 minutes
// before the close.
const Instant NOW = instant("2026-03-20T19:45:00Z");

// A version 2 payload that passes at NOW, with weights adding up to 0.6 + 0.3 + 0.1 = 1. Symbols
// are in mixed case and carry blanks, so the valid row passes only if "spy" and " Spy" both become
// SPY. Changing a value here shifts the arithmetic of the rows that alter only one weight.
OrderedJson v2_payload(std::string_view strategy = "alpha", std::string_view signal = "sig-a") {
  return OrderedJson{
      {"allowed_instruments", {"spy", "QQQ"}},
      {"cash_weight", 0.1},
      {"effective_at", "2026-03-20T19:00:00Z"},
      {"expires_at", "2026-03-20T20:00:00Z"},
      {"market", "US_ETF"},
      {"policy_hash", "policy-1"},
      {"signal_id", signal},
      {"signal_version", 2},
      {"source_updated_at", "2026-03-20T18:59:00Z"},
      {"strategy_id", strategy},
      {"target_mode", "positions"},
      {"target_positions", {{{"symbol", " Spy"}, {"weight", 0.6}}, {{"symbol", "qqq "}, {"weight", 0.3}}}},
  };
}

// Adds the lifecycle fields to the version 2 payload. The times depend on one another: cutoff
// 18:55, effective 19:00, window start 19:40, NOW 19:45, then window end and expiry both at 20:00.
// Moving one of them past its neighbour breaks a rule in the rows that leave it alone.
OrderedJson v3_pre_close() {
  OrderedJson p = v2_payload();
  p["signal_version"] = 3;
  p["signal_phase"] = "pre_close";
  p["execution_profile"] = "ibkr_preclose_protected_v1";
  p["market_session_date"] = "2026-03-20";
  p["market_snapshot_hash"] = "snapshot-1";
  p["data_cutoff_at"] = "2026-03-20T18:55:00Z";
  p["strategy_release_sha"] = "0a1b2c";
  // Null says that no earlier signal is replaced. The key itself must be there: a row below
  // removes it and gets the incomplete refusal.
  p["supersedes_signal_id"] = nullptr;
  p["execution_window_start"] = "2026-03-20T19:40:00Z";
  // Equal to expires_at, the earliest end that is accepted; a second less is refused as an invalid
  // window.
  p["execution_window_end"] = "2026-03-20T20:00:00Z";
  return p;
}

// After the close: the signal of the completed session, valid until the next morning.
const Instant CLOSE_FINAL_NOW = instant("2026-03-20T21:00:00Z");

// Turns the pre-close signal into one for the finished session. Its session date stays March 20,
// which must match the New York date of the data cutoff, since there is no window start to take it
// from.
OrderedJson v3_close_final() {
  OrderedJson p = v3_pre_close();
  // Both keys have to go, because a completed-close signal with text in either one is refused.
  p.erase("execution_window_start");
  p.erase("execution_window_end");
  p["signal_phase"] = "close_final";
  p["execution_profile"] = "reference_only";
  // 20:05Z is 16:05 in New York, five minutes after the close, and still before the effective time
  // of 20:10Z.
  p["data_cutoff_at"] = "2026-03-20T20:05:00Z";
  p["effective_at"] = "2026-03-20T20:10:00Z";
  p["expires_at"] = "2026-03-21T13:00:00Z";
  return p;
}

// Every refusal here comes before any order, so it must be on the page's not-sent list.
std::string outcome(const auto& result) {
  // Success becomes the empty text, so one expected column can hold either a refusal or a pass.
  if (result) return "";
  // Records a failure on the calling test even when the text is the one its row expects, so a new
  // or reworded refusal also needs its entry in the committed list.
  EXPECT_TRUE(pre_order_texts::listed(pre_order_texts::committed(), result.error())) << result.error();
  return result.error();
}

// Verifies the text as the only envelope of a request in which alpha is due in the regular
// session.
std::expected<std::vector<VerifiedStrategyExecutionInput>, std::string> verify_one(
    const std::string& payload_text, Instant now) {
  const std::vector<std::string> ids{"alpha"};
  // The text is signed as it stands, after the row's change, so a row reaches the payload rules
  // and is not stopped by the signature.
  const std::vector<SignedStrategyExecutionInput> inputs{test_signing::signed_strategy(payload_text)};
  return verify_signed_strategies(ids, TradingSession::regular, inputs, now);
}

// One case: base builds a valid payload, change breaks or varies it, and now is the instant it is
// judged at. Keeping base as a function gives each row a payload of its own, so a change cannot
// leak into the next row.
struct PayloadRow {
  const char* what;
  std::function<OrderedJson()> base;
  std::function<void(OrderedJson&)> change;
  Instant now;
  std::string_view expected;  // "" when the signal passes
};

void run_payload_rows(std::span<const PayloadRow> rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    OrderedJson payload = row.base();
    row.change(payload);
    // The payload becomes text only here, after the change, and that text is what gets signed and
    // parsed again.
    EXPECT_EQ(outcome(verify_one(payload.dump(), row.now)), row.expected);
  }
}

// A lambda is needed because default arguments are not part of a function's type, so v2_payload
// itself could not be called without arguments through std::function.
const auto V2 = [] { return v2_payload(); };
const auto PRE = [] { return v3_pre_close(); };
const auto FINAL = [] { return v3_close_final(); };
// Leaves the payload as built, for rows in which only the instant matters or the base itself must
// pass.
const auto SAME = [](OrderedJson&) {};

// Refusal texts shared by several rows and compared in full. This one means that the payload has
// the right shape but a refused value: a blank id, version 4 or a market in lower case.
constexpr std::string_view IDENTITY = "Execution signal identity or market is invalid";
// The answer when the shape is wrong: a missing key, a value of the wrong type, or text that is
// not a single JSON object.
constexpr std::string_view MALFORMED = "Execution signal payload is malformed";
constexpr std::string_view INCOMPLETE = "Execution signal v3 lifecycle fields are incomplete";
// Used both for a window that does not fit the signal's own times and for a run that comes before
// the window starts.
constexpr std::string_view WINDOW = "Execution signal v3 execution window is invalid";
constexpr std::string_view SESSION_DATE = "Execution signal v3 market session date is invalid";
constexpr std::string_view POSITIONS = "Execution signal target positions are invalid";
constexpr std::string_view MODE = "Execution signal target mode or weights are invalid";

// Shape is judged before value: version 3.0, "2" and -2 are malformed because a non-negative
// integer is needed, while 1 and 4 are read and then refused as identity. The market must match
// exactly, without trimming, whereas symbols are normalised first.
TEST(VerifySignedStrategies, VersionTwoPayloadRules) {
  // The validity rows show that the start is included and the end is not: 19:00:00Z passes, one
  // nanosecond earlier does not, and 20:00:00Z has expired. The row with the offset has 15:45 at
  // -04:00, which is 19:45Z and so equal to NOW; comparing texts instead of instants could not be
  // relied on there.
  const PayloadRow rows[] = {
      {"valid", V2, SAME, NOW, ""},
      {"signature keys inside the payload are ignored",
       V2, [](OrderedJson& p) { p["payload_hash"] = "x"; p["signature"] = "y"; }, NOW, ""},
      {"blank strategy id", V2, [](OrderedJson& p) { p["strategy_id"] = "  "; }, NOW, IDENTITY},
      {"empty signal id", V2, [](OrderedJson& p) { p["signal_id"] = ""; }, NOW, IDENTITY},
      {"policy hash of a no-break space", V2, [](OrderedJson& p) { p["policy_hash"] = "\u00a0"; },
       NOW, IDENTITY},
      {"blank source time", V2, [](OrderedJson& p) { p["source_updated_at"] = "\t"; }, NOW, IDENTITY},
      {"version 4", V2, [](OrderedJson& p) { p["signal_version"] = 4; }, NOW, IDENTITY},
      {"version 1", V2, [](OrderedJson& p) { p["signal_version"] = 1; }, NOW, IDENTITY},
      {"market US", V2, [](OrderedJson& p) { p["market"] = "US"; }, NOW, ""},
      {"market in lowercase", V2, [](OrderedJson& p) { p["market"] = "us_etf"; }, NOW, IDENTITY},
      {"market with a blank", V2, [](OrderedJson& p) { p["market"] = " US"; }, NOW, IDENTITY},
      {"version 3.0", V2, [](OrderedJson& p) { p["signal_version"] = 3.0; }, NOW, MALFORMED},
      {"version as text", V2, [](OrderedJson& p) { p["signal_version"] = "2"; }, NOW, MALFORMED},
      {"negative version", V2, [](OrderedJson& p) { p["signal_version"] = -2; }, NOW, MALFORMED},
      {"missing source time", V2, [](OrderedJson& p) { p.erase("source_updated_at"); }, NOW, MALFORMED},
      {"null market", V2, [](OrderedJson& p) { p["market"] = nullptr; }, NOW, MALFORMED},
      {"weight as text", V2, [](OrderedJson& p) { p["target_positions"][0]["weight"] = "0.6"; }, NOW,
       MALFORMED},
      {"null optional text counts as absent", V2, [](OrderedJson& p) { p["signal_phase"] = nullptr; },
       NOW, ""},
      {"optional text of the wrong type", V2, [](OrderedJson& p) { p["signal_phase"] = 5; }, NOW,
       MALFORMED},
      // Validity window.
      {"exactly at effective_at", V2, SAME, instant("2026-03-20T19:00:00Z"), ""},
      {"just before effective_at", V2, SAME, instant("2026-03-20T19:00:00Z") - nanoseconds(1),
       "Execution signal is not effective yet"},
      {"just before expires_at", V2, SAME, instant("2026-03-20T20:00:00Z") - nanoseconds(1), ""},
      {"exactly at expires_at", V2, SAME, instant("2026-03-20T20:00:00Z"), "Execution signal has expired"},
      {"offsets compare as instants",
       V2, [](OrderedJson& p) { p["effective_at"] = "2026-03-20T15:45:00-04:00"; }, NOW, ""},
      {"effective time with a space", V2,
       [](OrderedJson& p) { p["effective_at"] = "2026-03-20 19:00:00Z"; }, NOW,
       "Execution signal effective time is invalid"},
      {"effective time is not trimmed", V2,
       [](OrderedJson& p) { p["effective_at"] = " 2026-03-20T19:00:00Z"; }, NOW,
       "Execution signal effective time is invalid"},
      {"empty expiry", V2, [](OrderedJson& p) { p["expires_at"] = ""; }, NOW,
       "Execution signal expiry is invalid"},
      {"effective time checked before expiry", V2,
       [](OrderedJson& p) { p["effective_at"] = "x"; p["expires_at"] = "y"; }, NOW,
       "Execution signal effective time is invalid"},
      // Cash weight.
      {"cash weight below 0", V2, [](OrderedJson& p) { p["cash_weight"] = -0.1; }, NOW,
       "Execution signal cash weight is invalid"},
      {"cash weight above 1", V2, [](OrderedJson& p) { p["cash_weight"] = 1.1; }, NOW,
       "Execution signal cash weight is invalid"},
      // Allowlist.
      {"allowlist repeats a symbol after normalising", V2,
       [](OrderedJson& p) { p["allowed_instruments"] = {" spy", "SPY", "QQQ"}; }, NOW,
       "Execution signal allowlist is invalid"},
      {"allowlist holds a blank", V2,
       [](OrderedJson& p) { p["allowed_instruments"] = {"SPY", "QQQ", "\u3000"}; }, NOW,
       "Execution signal allowlist is invalid"},
      // Positions.
      {"weight 0", V2, [](OrderedJson& p) { p["target_positions"][1]["weight"] = 0; }, NOW, POSITIONS},
      {"weight above 1", V2, [](OrderedJson& p) { p["target_positions"][1]["weight"] = 1.5; }, NOW,
       POSITIONS},
      {"symbol outside the allowlist", V2,
       [](OrderedJson& p) { p["target_positions"][1]["symbol"] = "TLT"; }, NOW, POSITIONS},
      {"symbol twice after normalising", V2,
       [](OrderedJson& p) { p["target_positions"][1]["symbol"] = "spy"; }, NOW, POSITIONS},
      {"blank symbol", V2, [](OrderedJson& p) { p["target_positions"][1]["symbol"] = " "; }, NOW,
       POSITIONS},
      {"positions with an empty allowlist", V2, [](OrderedJson& p) { p["allowed_instruments"] = OrderedJson::array(); },
       NOW, POSITIONS},
      // Target mode and weights.
      {"cash mode, all cash, empty allowlist", V2,
       [](OrderedJson& p) {
         p["target_mode"] = "cash";
         // Cash mode needs the full weight in cash, and the integer 1 is accepted where the other
         // rows use a fraction.
         p["cash_weight"] = 1;
         // Accepted because no position has to be found in the list; the row before this group
         // shows that positions with an empty allowlist are refused.
         p["allowed_instruments"] = OrderedJson::array();
         p["target_positions"] = OrderedJson::array();
       },
       NOW, ""},
      {"cash mode with positions", V2, [](OrderedJson& p) { p["target_mode"] = "cash"; }, NOW, MODE},
      {"cash mode below 1", V2,
       [](OrderedJson& p) {
         p["target_mode"] = "cash";
         // With no positions, 0.9 leaves a tenth of the allocation unassigned.
         p["cash_weight"] = 0.9;
         p["target_positions"] = OrderedJson::array();
       },
       NOW, MODE},
      {"positions mode without positions", V2,
       [](OrderedJson& p) {
         // The weights do add up to 1 here, so what is refused is positions mode without a
         // position.
         p["cash_weight"] = 1;
         p["target_positions"] = OrderedJson::array();
       },
       NOW, MODE},
      {"mode in another case", V2, [](OrderedJson& p) { p["target_mode"] = "Positions"; }, NOW, MODE},
      {"weights within 0.000001 of 1", V2,
       [](OrderedJson& p) {
         p["cash_weight"] = 0;
         p["target_positions"][0]["weight"] = 0.6;
         // 0 + 0.6 + 0.3999995 = 0.9999995, which is 0.0000005 short of 1 and within the tolerance
         // of 0.000001. The next row's 0.399998 gives 0.999998, short by twice the tolerance.
         p["target_positions"][1]["weight"] = 0.3999995;
       },
       NOW, ""},
      {"weights 0.000002 short of 1", V2,
       [](OrderedJson& p) {
         p["cash_weight"] = 0;
         p["target_positions"][0]["weight"] = 0.6;
         p["target_positions"][1]["weight"] = 0.399998;
       },
       NOW, MODE},
  };
  run_payload_rows(rows);
}

// Works on the signed text and not on the JSON object, because a repeated key, trailing characters
// or a byte order mark cannot be expressed by changing the object.
TEST(VerifySignedStrategies, PayloadTextMustBeOneJsonObject) {
  const std::string valid = v2_payload().dump();
  std::string duplicate = valid;
  // Position 1 is just behind the opening brace, so beta comes first and the payload's own
  // strategy_id repeats the key later. Were it accepted, which strategy the signal belongs to
  // would depend on which of the two the parser keeps.
  duplicate.insert(1, R"("strategy_id":"beta",)");
  std::string huge = valid;
  // Replaces the cash weight, the only 0.1 in the text. If the base value changes, find returns
  // npos and replace throws. 1e400 is well-formed JSON but lies beyond the largest double, about
  // 1.8e308.
  huge.replace(huge.find("0.1"), 3, "1e400");
  struct Row {
    const char* what;
    std::string text;
    std::string_view expected;
  };
  // The signature matches every one of these texts, so the refusals come from reading them. Only
  // JSON's own white space may stand around the object; a no-break space may not, although the
  // trimming of fields accepts it as a blank.
  const Row rows[] = {
      {"white space around", " \t\r\n" + valid + "\n ", ""},
      {"a key given twice", duplicate, MALFORMED},
      {"trailing text", valid + "x", MALFORMED},
      {"two values", valid + valid, MALFORMED},
      {"an array", "[" + valid + "]", MALFORMED},
      {"a number past the double range", huge, MALFORMED},
      {"no-break space around", "\u00a0" + valid, MALFORMED},
      {"a byte order mark before", "\xEF\xBB\xBF" + valid, MALFORMED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(outcome(verify_one(row.text, NOW)), row.expected);
  }
}

// Lifecycle rules come after the validity window: a row without a phase, judged at 20:00Z, reports
// the expiry and not the missing field. supersedes_signal_id must be present and either null or
// text that is not blank, so 0 and false are refused along with a missing key.
TEST(VerifySignedStrategies, VersionThreePreCloseRules) {
  // The cutoff may equal effective_at but not pass it, and the window may start at effective_at
  // but not before. The window's start is included for now as well: 19:40:00Z passes and one
  // nanosecond earlier is refused.
  const PayloadRow rows[] = {
      {"valid, supersedes null", PRE, SAME, NOW, ""},
      {"supersedes a signal", PRE, [](OrderedJson& p) { p["supersedes_signal_id"] = "sig-0"; }, NOW, ""},
      {"supersedes absent", PRE, [](OrderedJson& p) { p.erase("supersedes_signal_id"); }, NOW, INCOMPLETE},
      {"supersedes blank", PRE, [](OrderedJson& p) { p["supersedes_signal_id"] = " "; }, NOW, INCOMPLETE},
      {"supersedes 0", PRE, [](OrderedJson& p) { p["supersedes_signal_id"] = 0; }, NOW, INCOMPLETE},
      {"supersedes false", PRE, [](OrderedJson& p) { p["supersedes_signal_id"] = false; }, NOW, INCOMPLETE},
      {"no phase", PRE, [](OrderedJson& p) { p.erase("signal_phase"); }, NOW, INCOMPLETE},
      {"blank snapshot hash", PRE, [](OrderedJson& p) { p["market_snapshot_hash"] = " "; }, NOW, INCOMPLETE},
      {"null release sha", PRE, [](OrderedJson& p) { p["strategy_release_sha"] = nullptr; }, NOW, INCOMPLETE},
      {"no session date", PRE, [](OrderedJson& p) { p.erase("market_session_date"); }, NOW, INCOMPLETE},
      {"validity window checked first", PRE, [](OrderedJson& p) { p.erase("signal_phase"); },
       instant("2026-03-20T20:00:00Z"), "Execution signal has expired"},
      {"lifecycle texts are trimmed", PRE,
       [](OrderedJson& p) {
         // Blanks and line ends around lifecycle texts are accepted, even around the cutoff time,
         // unlike effective_at, where a leading blank is refused.
         p["signal_phase"] = " pre_close ";
         p["execution_profile"] = "ibkr_preclose_protected_v1\n";
         p["market_session_date"] = " 2026-03-20";
         p["data_cutoff_at"] = " 2026-03-20T18:55:00Z ";
       },
       NOW, ""},
      {"cutoff at effective_at", PRE, [](OrderedJson& p) { p["data_cutoff_at"] = "2026-03-20T19:00:00Z"; },
       NOW, ""},
      {"cutoff after effective_at", PRE,
       [](OrderedJson& p) { p["data_cutoff_at"] = "2026-03-20T19:00:00.001Z"; }, NOW,
       "Execution signal v3 data cutoff is invalid"},
      {"cutoff unreadable", PRE, [](OrderedJson& p) { p["data_cutoff_at"] = "yesterday"; }, NOW,
       "Execution signal v3 data cutoff is invalid"},
      {"reconciled phase", PRE, [](OrderedJson& p) { p["signal_phase"] = "reconciled"; }, NOW,
       "Execution signal v3 phase is not executable"},
      {"phase in another case", PRE, [](OrderedJson& p) { p["signal_phase"] = "Pre_Close"; }, NOW,
       "Execution signal v3 phase is not executable"},
      {"other profile", PRE, [](OrderedJson& p) { p["execution_profile"] = "reference_only"; }, NOW,
       "Execution signal v3 profile is not approved for IBKR"},
      {"no window start", PRE, [](OrderedJson& p) { p.erase("execution_window_start"); }, NOW, INCOMPLETE},
      {"unreadable window start", PRE, [](OrderedJson& p) { p["execution_window_start"] = "15:40"; }, NOW,
       "Execution signal v3 window start is invalid"},
      {"blank window end", PRE, [](OrderedJson& p) { p["execution_window_end"] = "  "; }, NOW, INCOMPLETE},
      {"unreadable window end", PRE, [](OrderedJson& p) { p["execution_window_end"] = "16:00"; }, NOW,
       "Execution signal v3 window end is invalid"},
      {"window starts at effective_at", PRE,
       [](OrderedJson& p) { p["execution_window_start"] = "2026-03-20T19:00:00Z"; }, NOW, ""},
      {"window starts before effective_at", PRE,
       [](OrderedJson& p) { p["execution_window_start"] = "2026-03-20T18:59:59Z"; }, NOW, WINDOW},
      {"window ends before expires_at", PRE,
       [](OrderedJson& p) { p["execution_window_end"] = "2026-03-20T19:59:59Z"; }, NOW, WINDOW},
      {"window ends at its start", PRE,
       [](OrderedJson& p) {
         // The start now equals the end at 20:00Z, leaving an empty window. It also lies after
         // NOW, and either condition gives the same refusal.
         p["execution_window_start"] = "2026-03-20T20:00:00Z";
       },
       NOW, WINDOW},
      {"now at the window start", PRE, SAME, instant("2026-03-20T19:40:00Z"), ""},
      {"now just before the window", PRE, SAME, instant("2026-03-20T19:40:00Z") - nanoseconds(1), WINDOW},
      {"session date of another day", PRE, [](OrderedJson& p) { p["market_session_date"] = "2026-03-21"; },
       NOW, SESSION_DATE},
      {"session date without zero padding", PRE,
       [](OrderedJson& p) { p["market_session_date"] = "2026-3-20"; }, NOW, SESSION_DATE},
  };
  run_payload_rows(rows);
}

// The session date must be the New York date of the window start. The base keeps 2026-03-20 while
// its window moves to March 21 in UTC, so a comparison with the UTC date would swap the results of
// the two rows.
TEST(VerifySignedStrategies, WindowStartAfterUtcMidnightBelongsToThePreviousNewYorkDate) {
  const auto evening = [] {
    OrderedJson p = v3_pre_close();
    // The other times move along so that only the date rule is in question: the cutoff stays
    // before effective_at, and the window still ends at the expiry.
    p["data_cutoff_at"] = "2026-03-20T23:55:00Z";
    p["effective_at"] = "2026-03-21T00:00:00Z";
    p["execution_window_start"] = "2026-03-21T00:30:00Z";  // 20:30 in New York, March 20
    p["execution_window_end"] = "2026-03-21T01:00:00Z";
    p["expires_at"] = "2026-03-21T01:00:00Z";
    return p;
  };
  const Instant now = instant("2026-03-21T00:45:00Z");
  const PayloadRow rows[] = {
      {"New York date", evening, SAME, now, ""},
      {"UTC date", evening, [](OrderedJson& p) { p["market_session_date"] = "2026-03-21"; }, now,
       SESSION_DATE},
  };
  run_payload_rows(rows);
}

// A completed-close signal is accepted with the reference-only or the close-final profile and
// refused with the pre-close one. Null or blank window fields count as absent, but other text is
// refused even when it is no time at all, as "x" shows.
TEST(VerifySignedStrategies, VersionThreeCloseFinalRules) {
  const PayloadRow rows[] = {
      {"reference only, no window", FINAL, SAME, CLOSE_FINAL_NOW, ""},
      {"close-final profile", FINAL, [](OrderedJson& p) { p["execution_profile"] = "ibkr_close_final_v1"; },
       CLOSE_FINAL_NOW, ""},
      {"pre-close profile", FINAL,
       [](OrderedJson& p) { p["execution_profile"] = "ibkr_preclose_protected_v1"; }, CLOSE_FINAL_NOW,
       "Execution signal v3 completed-close profile is not approved for IBKR"},
      {"blank start and null end count as no window", FINAL,
       [](OrderedJson& p) {
         p["execution_window_start"] = "   ";
         p["execution_window_end"] = nullptr;
       },
       CLOSE_FINAL_NOW, ""},
      {"a window start", FINAL, [](OrderedJson& p) { p["execution_window_start"] = "2026-03-20T19:40:00Z"; },
       CLOSE_FINAL_NOW, "Execution signal v3 completed-close signal carries an execution window"},
      {"a window end", FINAL, [](OrderedJson& p) { p["execution_window_end"] = "x"; }, CLOSE_FINAL_NOW,
       "Execution signal v3 completed-close signal carries an execution window"},
      {"session date of the cutoff in New York", FINAL,
       [](OrderedJson& p) {
         // 00:30Z on March 21 is 20:30 on March 20 in New York, so the unchanged session date
         // still fits. effective_at has to follow the cutoff to 00:40Z, and the row is therefore
         // judged at 21:00Z plus four hours, 01:00Z; at 21:00Z the signal would not be effective
         // yet.
         p["data_cutoff_at"] = "2026-03-21T00:30:00Z";
         p["effective_at"] = "2026-03-21T00:40:00Z";
       },
       CLOSE_FINAL_NOW + std::chrono::hours(4), ""},
      {"session date of another day", FINAL, [](OrderedJson& p) { p["market_session_date"] = "2026-03-19"; },
       CLOSE_FINAL_NOW, SESSION_DATE},
      {"supersedes absent", FINAL, [](OrderedJson& p) { p.erase("supersedes_signal_id"); },
       CLOSE_FINAL_NOW, INCOMPLETE},
  };
  run_payload_rows(rows);
}

// A request: due ids, session and signed strategies.
struct Request {
  // The rows fill these fields by position, so their order must not change without changing the
  // rows.
  std::vector<std::string> ids{"alpha"};
  TradingSession session = TradingSession::regular;
  std::vector<SignedStrategyExecutionInput> strategies;
};

// Signs an otherwise unchanged version 2 payload under the given ids. Allocation and session
// travel beside the payload and not in it, so rows can vary them while the signed text stays
// valid.
SignedStrategyExecutionInput signed_strategy_input(std::string_view id, std::string_view signal,
                                      double allocation,
                                      TradingSession session = TradingSession::regular) {
  return test_signing::signed_strategy(v2_payload(id, signal).dump(), allocation, session);
}

SignedStrategyExecutionInput with_bad_signature(SignedStrategyExecutionInput input) {
  // A well-formed signature, but made over another text, so what fails is its match with the
  // payload and not its encoding.
  input.signature = test_signing::sign_base64("something else",
                                              test_signing::key_for_id(test_signing::PRODUCTION_KEY_ID));
  return input;
}

// Signed correctly but with a cash weight outside 0 to 1, so it passes the signature check and
// fails only in the payload rules. That makes it useful for showing how far the first envelope is
// checked before the second.
SignedStrategyExecutionInput cash_weight_broken(double allocation) {
  OrderedJson p = v2_payload();
  p["cash_weight"] = 2;
  return test_signing::signed_strategy(p.dump(), allocation);
}

// Envelopes are judged one after another in request order, and the allocation comes before the
// signature. Alpha's bad cash weight is therefore reported although beta's allocation is 0, and
// alpha's bad signature although 60 + 50 would exceed 100.
TEST(VerifySignedStrategies, RequestRulesAndTheirOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  // NaN compares false with both bounds, so a check written only as "not above 0 or above 100" in
  // the wrong form would miss it; it needs a row beside infinity.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* what;
    // Due ids are trimmed before they are compared, with each other and with the payloads, so "
    // alpha" finds alpha. The strategy id in a payload is taken as signed, so " alpha" there
    // leaves the due strategy missing.
    Request request;
    std::string_view expected;
  };
  // The total may pass 100 by 0.000001: 60 + 40.0000005 is accepted, and so is exactly 100.000001,
  // but 100.0000011 is refused. The session must match only for due strategies, so beta may be in
  // after-hours when alpha alone is due.
  const Row rows[] = {
      {"no signed strategy", {{"alpha"}, TradingSession::regular, {}},
       "Execution requires at least one signed strategy payload"},
      {"no due id", {{}, TradingSession::regular, {signed_strategy_input("alpha", "sig-a", 100)}},
       "Execution strategy IDs are invalid"},
      {"due ids equal after trimming",
       {{"alpha", " alpha"}, TradingSession::regular, {signed_strategy_input("alpha", "sig-a", 100)}},
       "Execution strategy IDs are invalid"},
      {"blank due id", {{"alpha", "\u00a0"}, TradingSession::regular, {signed_strategy_input("alpha", "sig-a", 100)}},
       "Execution strategy IDs are invalid"},
      {"due id with a blank matches the payload",
       {{" alpha"}, TradingSession::regular, {signed_strategy_input("alpha", "sig-a", 100)}}, ""},
      {"payload id with a blank does not match",
       {{"alpha"}, TradingSession::regular, {signed_strategy_input(" alpha", "sig-a", 100)}},
       "A due strategy is missing from the signed execution request"},
      {"a due strategy without a signal",
       {{"alpha", "beta"}, TradingSession::regular, {signed_strategy_input("alpha", "sig-a", 100)}},
       "A due strategy is missing from the signed execution request"},
      {"allocations total 100.0000005",
       {{"alpha"}, TradingSession::regular, {signed_strategy_input("alpha", "sig-a", 60), signed_strategy_input("beta", "sig-b", 40.0000005)}},
       ""},
      {"allocations total 100.00001",
       {{"alpha"}, TradingSession::regular, {signed_strategy_input("alpha", "sig-a", 60), signed_strategy_input("beta", "sig-b", 40.00001)}},
       "Strategy allocations exceed 100%"},
      {"allocations total exactly 100.000001",
       {{"alpha"}, TradingSession::regular, {signed_strategy_input("alpha", "sig-a", 100), signed_strategy_input("beta", "sig-b", 0.000001)}},
       ""},
      {"allocations total 100.0000011",
       {{"alpha"}, TradingSession::regular, {signed_strategy_input("alpha", "sig-a", 100), signed_strategy_input("beta", "sig-b", 0.0000011)}},
       "Strategy allocations exceed 100%"},
      {"allocation 0", {{"alpha"}, TradingSession::regular, {signed_strategy_input("alpha", "sig-a", 0)}},
       "A strategy allocation is invalid"},
      {"negative allocation", {{"alpha"}, TradingSession::regular, {signed_strategy_input("alpha", "sig-a", -5)}},
       "A strategy allocation is invalid"},
      {"allocation above 100", {{"alpha"}, TradingSession::regular, {signed_strategy_input("alpha", "sig-a", 100.5)}},
       "A strategy allocation is invalid"},
      {"infinite allocation", {{"alpha"}, TradingSession::regular, {signed_strategy_input("alpha", "sig-a", inf)}},
       "A strategy allocation is invalid"},
      {"NaN allocation", {{"alpha"}, TradingSession::regular, {signed_strategy_input("alpha", "sig-a", nan)}},
       "A strategy allocation is invalid"},
      {"allocation checked before the signature",
       {{"alpha"}, TradingSession::regular, {with_bad_signature(signed_strategy_input("alpha", "sig-a", 0))}},
       "A strategy allocation is invalid"},
      {"bad signature",
       {{"alpha"}, TradingSession::regular, {with_bad_signature(signed_strategy_input("alpha", "sig-a", 100))}},
       "Execution signal signature is invalid"},
      {"staging key",
       {{"alpha"}, TradingSession::regular,
        {test_signing::signed_strategy(v2_payload().dump(), 100, TradingSession::regular,
                                       test_signing::STAGING_KEY_ID)}},
       "Execution signal was signed by an unknown key"},
      {"first envelope fully checked before the second",
       {{"alpha"}, TradingSession::regular, {cash_weight_broken(50), signed_strategy_input("beta", "sig-b", 0)}},
       "Execution signal cash weight is invalid"},
      {"second envelope's total only after the first passed",
       {{"alpha"}, TradingSession::regular,
        {with_bad_signature(signed_strategy_input("alpha", "sig-a", 60)), signed_strategy_input("beta", "sig-b", 50)}},
       "Execution signal signature is invalid"},
      {"due strategy in another session",
       {{"alpha"}, TradingSession::regular, {signed_strategy_input("alpha", "sig-a", 100, TradingSession::overnight)}},
       "Every due strategy must use the frozen execution session"},
      {"strategy that is not due may use another session",
       {{"alpha"}, TradingSession::regular,
        {signed_strategy_input("alpha", "sig-a", 50), signed_strategy_input("beta", "sig-b", 50, TradingSession::after_hours)}},
       ""},
      {"one strategy signed twice",
       {{"alpha"}, TradingSession::regular, {signed_strategy_input("alpha", "sig-a", 50), signed_strategy_input("alpha", "sig-b", 50)}},
       "Execution request contains a duplicate signed strategy"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(outcome(verify_signed_strategies(row.request.ids, row.request.session,
                                               row.request.strategies, NOW)),
              row.expected);
  }
}

// The result follows the order of the inputs and not of the due ids: beta comes first although
// only alpha is due. Symbols come back trimmed and in upper case, in the order the payload gave
// them.
TEST(VerifySignedStrategies, ReturnsNormalisedSignalsInRequestOrder) {
  OrderedJson beta = v2_payload("beta", "sig-b");
  beta["allowed_instruments"] = {"tlt"};
  beta["cash_weight"] = 0.5;
  // The trailing no-break space has to be trimmed as well, and "Tlt" fits the allowlist's "tlt"
  // only after both are normalised. 0.5 in TLT and 0.5 in cash make the full weight, a rule that
  // holds beta too though it is not due.
  beta["target_positions"] = {{{"symbol", "Tlt\u00a0"}, {"weight", 0.5}}};
  const std::vector<std::string> ids{"alpha"};
  const std::vector<SignedStrategyExecutionInput> inputs{
      test_signing::signed_strategy(beta.dump(), 30), signed_strategy_input("alpha", "sig-a", 70)};
  const auto verified = verify_signed_strategies(ids, TradingSession::regular, inputs, NOW);
  // An ASSERT, because the lines below look into the list; on refusal it prints the reason and
  // leaves the test.
  ASSERT_TRUE(verified.has_value()) << verified.error();
  ASSERT_EQ(verified->size(), 2u);
  const auto& first = (*verified)[0];
  EXPECT_EQ(first.payload.strategy_id, "beta");
  EXPECT_EQ(first.allocation_percent, 30);
  EXPECT_EQ(first.payload.allowed_instruments, std::vector<std::string>{"TLT"});
  EXPECT_EQ(first.payload.target_positions[0].symbol, "TLT");
  const auto& second = (*verified)[1];
  EXPECT_EQ(second.payload.signal_id, "sig-a");
  // The outer parentheses keep the comma between the symbols from splitting the macro's arguments.
  EXPECT_EQ(second.payload.allowed_instruments, (std::vector<std::string>{"SPY", "QQQ"}));
  EXPECT_EQ(second.payload.target_positions[0].symbol, "SPY");
  EXPECT_EQ(second.payload.target_positions[1].symbol, "QQQ");
  // The time stays the text that was signed.
  EXPECT_EQ(second.payload.effective_at, "2026-03-20T19:00:00Z");
}

// Looks at the times again for a list that has already been verified, so a run can repeat the
// check at a later instant. One due signal out of force is enough to refuse the whole list.
TEST(ValidateSignedStrategyTimes, ChecksEachDueSignalAtTheGivenTime) {
  // An empty list has no signal that could be out of force, so it passes.
  EXPECT_EQ(outcome(validate_signed_strategy_times({}, NOW)), "");
  const std::vector<std::string> ids{"alpha", "beta"};
  OrderedJson beta = v2_payload("beta", "sig-b");
  // Beta ends ten minutes before alpha, so 19:49:59Z passes and 19:50:00Z is refused on beta's
  // account alone.
  beta["expires_at"] = "2026-03-20T19:50:00Z";
  const std::vector<SignedStrategyExecutionInput> inputs{
      signed_strategy_input("alpha", "sig-a", 50), test_signing::signed_strategy(beta.dump(), 50)};
  const auto verified = verify_signed_strategies(ids, TradingSession::regular, inputs, NOW);
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(outcome(validate_signed_strategy_times(*verified, instant("2026-03-20T19:49:59Z"))), "");
  EXPECT_EQ(outcome(validate_signed_strategy_times(*verified, instant("2026-03-20T19:50:00Z"))),
            "Execution signal has expired");
  // An hour before either signal's effective time of 19:00Z.
  EXPECT_EQ(outcome(validate_signed_strategy_times(*verified, instant("2026-03-20T18:00:00Z"))),
            "Execution signal is not effective yet");
  // Held (not due), beta's signal may end before the run's snapshot; alpha's still may not.
  auto held = *verified;
  // Set on a copy, which leaves the verified list with both strategies due.
  held[1].due = false;
  EXPECT_EQ(outcome(validate_signed_strategy_times(held, instant("2026-03-20T19:50:00Z"))), "");
  EXPECT_EQ(outcome(validate_signed_strategy_times(held, instant("2026-03-20T20:00:00Z"))),
            "Execution signal has expired");
}

// Only the due strategies' signals must be in force: a held one (another strategy of the account,
// reverified as of its last instant) may have expired, and then holds its part without backing
// any order. Every other check still holds it, and it is refused before it takes effect.
TEST(VerifySignedStrategies, OnlyTheDueStrategiesSignalsMustBeInForce) {
  // Thursday's tail signal of beta, a pre-close strategy: its window and validity ended at the
  // close, the evening before alpha's 10:05 run on Friday.
  OrderedJson tail = v3_pre_close();
  tail["strategy_id"] = "beta";
  tail["signal_id"] = "sig-beta-thu";
  tail["allowed_instruments"] = {"TLT"};
  tail["cash_weight"] = 0.5;
  tail["target_positions"] = {{{"symbol", "TLT"}, {"weight", 0.5}}};
  // The date moves back together with the times. Left at March 20, the held signal would be
  // refused for its session date, as a row below shows, and the expiry would not be what is
  // tested.
  tail["market_session_date"] = "2026-03-19";
  tail["data_cutoff_at"] = "2026-03-19T19:50:00Z";
  tail["effective_at"] = "2026-03-19T19:55:00Z";
  // Equal to effective_at, the earliest start allowed, with the end equal to the expiry, so apart
  // from being over the signal breaks no rule.
  tail["execution_window_start"] = "2026-03-19T19:55:00Z";
  tail["execution_window_end"] = "2026-03-19T20:00:00Z";
  tail["expires_at"] = "2026-03-19T20:00:00Z";
  OrderedJson v2_tail = v2_payload("beta", "sig-beta-v2");
  v2_tail["effective_at"] = "2026-03-19T19:00:00Z";
  v2_tail["expires_at"] = "2026-03-19T20:00:00Z";
  const Instant friday_1005 = instant("2026-03-20T14:05:00Z");
  OrderedJson alpha = v2_payload();
  alpha["effective_at"] = "2026-03-20T14:00:00Z";
  alpha["expires_at"] = "2026-03-20T20:00:00Z";
  OrderedJson alpha_expired = alpha;
  // Expires at the very instant of the run, and since the end is not included it no longer counts
  // as in force.
  alpha_expired["expires_at"] = "2026-03-20T14:05:00Z";
  // Takes the payload by value, so a row alters its own copy and the shared signals stay as they
  // are for the other rows.
  const auto changed = [](OrderedJson p, auto&& change) {
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    // Alpha is due in every row; beta is held unless it is named here, which alone turns the same
    // tail signal from accepted into expired.
    std::vector<std::string> due;
    OrderedJson alpha;
    OrderedJson beta;
    std::string_view expected;
  } cases[] = {
      {"beta held with yesterday's tail signal", {"alpha"}, alpha, tail, ""},
      {"beta held with an expired version-2 signal", {"alpha"}, alpha, v2_tail, ""},
      {"beta due with it", {"alpha", "beta"}, alpha, tail, "Execution signal has expired"},
      {"beta due with the version-2 one", {"alpha", "beta"}, alpha, v2_tail, "Execution signal has expired"},
      {"alpha due and expired", {"alpha"}, alpha_expired, tail, "Execution signal has expired"},
      {"beta held, not effective yet", {"alpha"}, alpha,
       changed(v2_tail, [](auto& p) { p["effective_at"] = "2026-03-20T14:06:00Z"; p["expires_at"] = "2026-03-20T15:00:00Z"; }),
       "Execution signal is not effective yet"},
      {"beta held, its window not begun", {"alpha"}, alpha,
       changed(tail, [](auto& p) { p["effective_at"] = "2026-03-20T14:00:00Z"; p["execution_window_start"] = "2026-03-20T19:55:00Z";
                                   // The signal is effective from 14:00Z and lasts until 20:00Z,
                                   // so at 14:05Z only the window start at 19:55Z is left to
                                   // refuse it. The cutoff and session date move too, or one of
                                   // them would be refused instead.
                                   p["execution_window_end"] = "2026-03-20T20:00:00Z"; p["expires_at"] = "2026-03-20T20:00:00Z";
                                   p["market_session_date"] = "2026-03-20"; p["data_cutoff_at"] = "2026-03-20T13:50:00Z"; }),
       WINDOW},
      {"beta held, its window malformed", {"alpha"}, alpha,
       changed(tail, [](auto& p) { p["execution_window_end"] = "2026-03-19T19:58:00Z"; }), WINDOW},
      {"beta held, another session date", {"alpha"}, alpha,
       changed(tail, [](auto& p) { p["market_session_date"] = "2026-03-20"; }), SESSION_DATE},
      {"beta held, an expiry that does not read", {"alpha"}, alpha,
       changed(v2_tail, [](auto& p) { p["expires_at"] = "Thursday"; }), "Execution signal expiry is invalid"},
      {"beta held, weights that do not add up", {"alpha"}, alpha,
       changed(v2_tail, [](auto& p) { p["cash_weight"] = 0.5; }), MODE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Alpha goes first, and the indices below depend on that order.
    const std::vector<SignedStrategyExecutionInput> inputs{test_signing::signed_strategy(c.alpha.dump(), 50),
                                                           test_signing::signed_strategy(c.beta.dump(), 50)};
    const auto verified = verify_signed_strategies(c.due, TradingSession::regular, inputs, friday_1005);
    EXPECT_EQ(outcome(verified), c.expected);
    // A refused request has no list to look into.
    if (!verified) continue;
    EXPECT_TRUE((*verified)[0].due);
    // The rows that get this far are the ones with alpha alone due, so beta must be marked as
    // held.
    EXPECT_FALSE((*verified)[1].due);
    // A held signal backs no order: the run's allowlist is alpha's alone.
    EXPECT_EQ(due_signed_allowlist(*verified), (std::set<std::string>{"QQQ", "SPY"}));
  }
  // A held signal with a bad signature fails as a due one does.
  auto forged = test_signing::signed_strategy(tail.dump(), 50);
  // A genuine signature, but of beta's other payload, so it does not fit the text it is attached
  // to.
  forged.signature = test_signing::signed_strategy(v2_tail.dump(), 50).signature;
  EXPECT_EQ(outcome(verify_signed_strategies(std::vector<std::string>{"alpha"}, TradingSession::regular,
                                             std::vector{test_signing::signed_strategy(alpha.dump(), 50), forged},
                                             friday_1005)),
            "Execution signal signature is invalid");
}

// An earlier signal proves the symbols it targeted for the due strategy it belongs to, when it
// took effect before that strategy's signal in force; a symbol it only allowed is not proven, a
// held strategy's earlier signal proves nothing, its window and lifecycle do not matter, and an
// envelope that does not verify proves nothing.
TEST(ProvenExitSymbols, AnEarlierSignedSignalOfADueStrategyProvesWhatItTargeted) {
  // Only SPY is allowed and targeted, 0.9 beside 0.1 in cash, so QQQ is a symbol that only an
  // earlier signal can vouch for. The effective time stays 19:00Z, the limit that earlier signals
  // are measured against.
  OrderedJson in_force = v2_payload();
  in_force["allowed_instruments"] = {"SPY"};
  in_force["target_positions"] = {{{"symbol", "SPY"}, {"weight", 0.9}}};
  // Gamma is held: its signal, and so its earlier ones, back no order of this run.
  OrderedJson held = v2_payload("gamma", "sig-g");
  const std::vector<std::string> ids{"alpha"};
  const auto verified = verify_signed_strategies(
      ids, TradingSession::regular,
      std::vector{test_signing::signed_strategy(in_force.dump(), 50), test_signing::signed_strategy(held.dump(), 50)}, NOW);
  ASSERT_TRUE(verified.has_value()) << verified.error();

  // Monday's signal of alpha, long expired: SPY and QQQ in its targets, TLT only in its allowlist.
  OrderedJson earlier = v2_payload("alpha", "sig-monday");
  // TLT is written with a blank and in lower case, so it stays unproven because it was not
  // targeted and not because of its spelling: the allowlist itself is valid.
  earlier["allowed_instruments"] = {"spy", "QQQ", " tlt"};
  earlier["effective_at"] = "2026-03-16T14:00:00Z";
  earlier["expires_at"] = "2026-03-16T20:00:00Z";
  const auto envelope = [](const OrderedJson& payload, std::string_view key = test_signing::PRODUCTION_KEY_ID) {
    return test_signing::signed_authorization(payload.dump(), key);
  };
  // Changes the payload first and signs afterwards, so the envelope verifies and the row tests
  // what the signal says.
  const auto with = [&](auto&& change) {
    OrderedJson p = earlier;
    change(p);
    return envelope(p);
  };
  // Changes the envelope after signing, so the row tests whether tampering is noticed. Mixing up
  // the two helpers would test the wrong rule while the expected empty set still matched.
  const auto altered = [&](auto&& change) {
    auto e = envelope(earlier);
    change(e);
    return e;
  };
  using Symbols = std::set<std::string>;
  struct Case {
    const char* name;
    std::vector<SignedExecutionAuthorizationInput> exits;
    // The targets of the accepted signals, including SPY although the signal in force already
    // allows it. There is no refusal text here: an envelope that fails adds nothing and does not
    // spoil a good one beside it.
    Symbols proven;
  } cases[] = {
      {"none given", {}, {}},
      {"an earlier signal of the strategy", {envelope(earlier)}, {"QQQ", "SPY"}},
      {"an incomplete version-3 lifecycle does not matter", {with([](auto& p) { p["signal_version"] = 3; })},
       {"QQQ", "SPY"}},
      {"the rotation key signs too", {envelope(earlier, test_signing::ROTATION_KEY_ID)}, {"QQQ", "SPY"}},
      {"400 days old", {with([](auto& p) { p["effective_at"] = "2025-02-13T14:00:00Z"; p["expires_at"] = "2025-02-13T20:00:00Z"; })},
       {"QQQ", "SPY"}},
      {"an earlier signal of the held strategy", {with([](auto& p) { p["strategy_id"] = "gamma"; })}, {}},
      {"a cash signal of the strategy allowed everything and targeted nothing",
       {with([](auto& p) { p["target_positions"] = OrderedJson::array(); p["target_mode"] = "cash"; p["cash_weight"] = 1; })}, {}},
      {"effective with the signal in force",
       {with([](auto& p) { p["effective_at"] = "2026-03-20T19:00:00Z"; })}, {}},
      {"the same instant at another offset",
       {with([](auto& p) { p["effective_at"] = "2026-03-20T15:00:00-04:00"; })}, {}},
      {"a second earlier", {with([](auto& p) { p["effective_at"] = "2026-03-20T18:59:59Z"; })},
       {"QQQ", "SPY"}},
      {"effective after the signal in force",
       {with([](auto& p) { p["effective_at"] = "2026-03-20T19:30:00Z"; })}, {}},
      {"an effective time that does not read", {with([](auto& p) { p["effective_at"] = "Monday"; })}, {}},
      {"another strategy's", {with([](auto& p) { p["strategy_id"] = "beta"; })}, {}},
      {"a strategy id with a blank", {with([](auto& p) { p["strategy_id"] = "alpha "; })}, {}},
      {"not a signal", {with([](auto& p) { p.erase("target_positions"); })}, {}},
      {"signed by the staging key", {envelope(earlier, test_signing::STAGING_KEY_ID)}, {}},
      {"payload altered after signing", {altered([](auto& e) { e.payload.replace(e.payload.find("QQQ"), 3, "IWM"); })}, {}},
      {"payload and hash altered after signing", {altered([](auto& e) {
         e.payload.replace(e.payload.find("QQQ"), 3, "IWM");
         // With the hash made to fit the new text again, only the signature can still give the
         // change away.
         e.payloadHash = crypto::sha256_hex(e.payload);
       })}, {}},
      {"signature of another text", {altered([&](auto& e) { e.signature = envelope(in_force).signature; })}, {}},
      {"algorithm in lower case", {altered([](auto& e) { e.signatureAlgorithm = "ed25519"; })}, {}},
      {"a bad envelope beside a good one", {altered([](auto& e) { e.signature = "AAAA"; }),
       with([](auto& p) { p["allowed_instruments"] = {"IWM"}; p["target_positions"] = {{{"symbol", "iwm"}, {"weight", 0.9}}}; })},
       {"IWM"}},
  };
  // The effective time must be strictly earlier than that of the signal in force: 18:59:59Z proves
  // its targets and 19:00:00Z does not, nor does 15:00 at -04:00, which is the same instant. Age
  // sets no limit in these rows, as the one from February 2025 shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proven_exit_symbols(c.exits, *verified), c.proven);
  }
}

// A request carries at most one exit signal for each execution symbol outside the due strategies'
// allowlist: more are refused before any is verified, so envelopes that prove nothing cost the
// run nothing but their count. Within the bound each symbol outside needs its own proof.
TEST(ExecutionSymbols, ExitSignalsAreBoundedByTheSymbolsTheyMayProve) {
  // Limits the due allowlist to SPY, so each other symbol of a row counts as an exit and raises
  // the number of envelopes allowed by one.
  OrderedJson in_force = v2_payload();
  in_force["allowed_instruments"] = {"SPY"};
  in_force["target_positions"] = {{{"symbol", "SPY"}, {"weight", 0.9}}};
  const std::vector<std::string> ids{"alpha"};
  const auto verified = verify_signed_strategies(ids, TradingSession::regular,
                                                 std::vector{test_signing::signed_strategy(in_force.dump())}, NOW);
  ASSERT_TRUE(verified.has_value()) << verified.error();
  const std::set<std::string> allowlist = due_signed_allowlist(*verified);
  OrderedJson earlier = v2_payload("alpha", "sig-monday");
  earlier["effective_at"] = "2026-03-16T14:00:00Z";
  earlier["expires_at"] = "2026-03-16T20:00:00Z";
  // The earlier payload keeps the default targets, SPY and QQQ, so this envelope vouches for QQQ.
  const auto proof = test_signing::signed_authorization(earlier.dump());
  OrderedJson other = earlier;
  other["signal_id"] = "sig-tuesday";
  other["allowed_instruments"] = {"SPY", "TLT"};
  // TLT is allowed but not targeted, so the envelope verifies and yet proves no symbol outside the
  // allowlist. That separates the count rule from the signature rules.
  other["target_positions"] = {{{"symbol", "SPY"}, {"weight", 0.9}}};
  const auto nothing_proven = test_signing::signed_authorization(other.dump());
  // Held as a std::string so that std::unexpected gets the same error type as the results it is
  // compared with.
  const std::string outnumber(EXIT_SIGNALS_OUTNUMBER_EXITS);
  using Symbols = std::vector<std::string>;
  using Exits = std::vector<SignedExecutionAuthorizationInput>;
  struct Case {
    const char* name;
    Symbols symbols;
    Exits exits;
    std::expected<Symbols, std::string> expected;
  } cases[] = {
      {"one proof for the one exit", {"QQQ", "SPY"}, {proof}, Symbols{"QQQ", "SPY"}},
      {"no exit, no proof", {"SPY"}, {}, Symbols{"SPY"}},
      {"a proof without an exit", {"SPY"}, {proof}, std::unexpected(outnumber)},
      {"two envelopes for one exit", {"QQQ", "SPY"}, {nothing_proven, proof}, std::unexpected(outnumber)},
      {"two exits, one proof of the first", {"QQQ", "SPY", "TLT"}, {proof}, std::unexpected(outside_allowlist("TLT"))},
      {"a symbol it only allowed", {"SPY", "TLT"}, {nothing_proven}, std::unexpected(outside_allowlist("TLT"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With QQQ and SPY there is one exit, so one proof passes, while two envelopes are refused
    // even though the second is the proof needed. With QQQ, SPY and TLT two would be allowed, the
    // single one given covers QQQ, and the refusal names TLT.
    const auto symbols = normalize_execution_symbols(c.symbols, allowlist, c.exits, *verified);
    EXPECT_EQ(symbols, c.expected);
    if (!symbols) {
      // These refusals also come before an order is sent, so their texts must be on the same
      // committed list that outcome checks.
      EXPECT_TRUE(pre_order_texts::listed(pre_order_texts::committed(), symbols.error())) << symbols.error();
    }
  }
  // The proof behind 10,000 envelopes that prove nothing: refused on their count alone.
  Exits flood(10'000, nothing_proven);
  // The good proof goes last, so code that verified envelopes in turn would have to get through
  // the other 10,000 before reaching it.
  flood.push_back(proof);
  // The steady clock does not jump when the system time is set, so the measured span is real
  // elapsed time.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(normalize_execution_symbols({"QQQ", "SPY"}, allowlist, flood, *verified), std::unexpected(outnumber));
  // Bounds the time as well as the answer, since verifying the envelopes first and refusing
  // afterwards would give the same text.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace planning
