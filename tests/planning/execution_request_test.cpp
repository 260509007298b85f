/*
 * Checks how an execution request is read from JSON and which rules it must then meet. The
 * builders at the top give a valid request as an array or as an object, and the tests change
 * single values in it. Reading settles shape and number types only; the risk limits are applied
 * later, when normalize_execution_targets runs, and ahead of its checks on the targets. Symbols
 * and targets come back trimmed, upper-cased and sorted, or as the text of the first failure.
 */
#include "planning/execution_request.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/json_value.hpp"
#include "support/record_text.hpp"

namespace planning {
namespace {

using test_support::JsonValue;

// The request read as the core reads its arguments' text.
std::expected<IbkrExecutionRequest, std::string> read_request(const JsonValue& value) {
  // Goes through text, so parser refusals such as a repeated key surface here as well.
  return test_support::read_record<IbkrExecutionRequest>(value.text());
}

// Reading does not look into the signed parts. The lower-case algorithm name and one-letter hash
// and signature read without error, although the envelope check would refuse them.
JsonValue strategy_json() {
  return JsonValue::object({{"allocationPercent", 50},         {"executionSession", "regular"},
                            {"payload", "{}"},                 {"payloadHash", "h"},
                            {"signature", "s"},                {"signatureAlgorithm", "ed25519"},
                            {"signatureKeyId", "k"}});
}

JsonValue authorization_json() {
  return JsonValue::object({{"payload", "{}"},
                            {"payloadHash", "h"},
                            {"signature", "s"},
                            {"signatureAlgorithm", "ed25519"},
                            {"signatureKeyId", "k"}});
}

// The twenty values in record order, without the optional exit signals.
JsonValue request_array() {
  // Position decides the field here: index 3 is the account and index 18 the fill timeout, both
  // null. Tests address values by these numbers, so adding a field in the middle shifts them.
  return JsonValue::array({"127.0.0.1", 4002, 7, nullptr, "ibkr_00", "intent-1", "regular",
                           JsonValue::array({"s1"}), JsonValue::array({"SPY"}),
                           JsonValue::array({authorization_json()}), JsonValue::array({strategy_json()}),
                           JsonValue::array({JsonValue::object({{"symbol", "SPY"}, {"targetQuantity", 10}})}), 2, 5,
                           15000, 0, 0.3, 5, nullptr, 120});
}

// Builds the object from the array's values, so both forms start out with the same content.
JsonValue request_object() {
  // Must keep the order of request_array, because key i is paired with value i.
  static constexpr const char* keys[] = {
      "host", "port", "clientId", "account", "localAccountHash", "intentId", "executionSession",
      "executionStrategyIds", "executionSymbols", "signedAuthorizations", "signedStrategies",
      "targets", "cashBufferPercent", "driftPercent", "maxSingleOrderNotional",
      "minimumRebalanceNotional", "limitPriceBandPercent", "childOrderIntervalSeconds",
      "fillTimeoutSeconds", "sessionSafetyBufferSeconds"};
  const auto values = request_array().items();
  JsonValue out = JsonValue::object();
  // The count is fixed at 20; a new field needs a key, a value and a higher limit, and at() is
  // there to catch a list of values that is too short.
  for (std::size_t i = 0; i < 20; ++i) out.set(std::string("/") + keys[i], values.at(i));
  return out;
}

// Starting point for the rule tests. It comes from the reader and not from hand-set members, so a
// reading error shows up here first.
IbkrExecutionRequest valid_request() {
  auto read = read_request(request_object());
  EXPECT_TRUE(read.has_value()) << read.error();
  return *read;
}

TEST(ExecutionRequestReading, ObjectAndArrayFormsGiveTheSameRecord) {
  JsonValue object = request_object();
  // The object and the array get the same three changes, by key and by index, so one list of
  // expectations fits both.
  object.set("/account", "U123");
  object.set("/fillTimeoutSeconds", 90);
  object.set("/exitSignals", JsonValue::array({authorization_json()}));
  JsonValue array = request_array();
  array.set("/3", "U123");
  array.set("/18", 90);
  // "/-" appends: the exit signals become element 21, after the twenty required values.
  array.set("/-", JsonValue::array({authorization_json()}));
  for (const JsonValue& form : {object, array}) {
    SCOPED_TRACE(form.text());
    auto r = read_request(form);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->host, "127.0.0.1");
    EXPECT_EQ(r->port, 4002);
    EXPECT_EQ(r->clientId, 7);
    EXPECT_EQ(r->account, "U123");
    EXPECT_EQ(r->localAccountHash, "ibkr_00");
    EXPECT_EQ(r->intentId, "intent-1");
    EXPECT_EQ(r->executionSession, TradingSession::regular);
    EXPECT_EQ(r->executionStrategyIds, std::vector<std::string>{"s1"});
    EXPECT_EQ(r->executionSymbols, std::vector<std::string>{"SPY"});
    // The size is asserted before element 0 is read, since indexing an empty list would be
    // undefined behaviour.
    ASSERT_EQ(r->signedAuthorizations.size(), 1u);
    EXPECT_EQ(r->signedAuthorizations[0].signatureAlgorithm, "ed25519");
    ASSERT_EQ(r->signedStrategies.size(), 1u);
    EXPECT_EQ(r->signedStrategies[0].allocationPercent, 50);
    ASSERT_EQ(r->targets.size(), 1u);
    EXPECT_EQ(r->targets[0].symbol, "SPY");
    EXPECT_EQ(r->targets[0].targetQuantity, 10);
    EXPECT_EQ(r->cashBufferPercent, 2);
    EXPECT_EQ(r->driftPercent, 5);
    EXPECT_EQ(r->maxSingleOrderNotional, 15000);
    EXPECT_EQ(r->minimumRebalanceNotional, 0);
    EXPECT_EQ(r->limitPriceBandPercent, 0.3);
    EXPECT_EQ(r->childOrderIntervalSeconds, 5u);
    EXPECT_EQ(r->fillTimeoutSeconds, 90u);
    EXPECT_EQ(r->sessionSafetyBufferSeconds, 120u);
    ASSERT_EQ(r->exitSignals.size(), 1u);
    EXPECT_EQ(r->exitSignals[0].signatureKeyId, "k");
  }
}

TEST(ExecutionRequestReading, OptionalKeysMayBeAbsentOrNullAndUnknownKeysAreIgnored) {
  JsonValue object = request_object();
  // The base object holds these two keys as null; removing them covers the other way of leaving a
  // value out.
  object.erase("/account");
  object.erase("/fillTimeoutSeconds");
  object.set("/somethingElse", JsonValue::array({1, 2}));
  auto r = read_request(object);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->account.has_value());
  EXPECT_FALSE(r->fillTimeoutSeconds.has_value());
  EXPECT_TRUE(r->exitSignals.empty());
  // The twenty values of the array form alone read the same way.
  auto twenty = read_request(request_array());
  ASSERT_TRUE(twenty.has_value()) << twenty.error();
  EXPECT_TRUE(twenty->exitSignals.empty());
}

TEST(ExecutionRequestReading, WrongShapesAreRefused) {
  JsonValue short_array = request_array();
  // Removes the last of the twenty values, leaving 19, one short of what the array form needs.
  short_array.erase("/" + std::to_string(short_array.size() - 1));
  JsonValue long_array = request_array();
  // The first append fills the optional exit signals and still makes a valid length of 21; the
  // second makes 22, one too many.
  long_array.set("/-", JsonValue::array());
  long_array.set("/-", 1);
  JsonValue missing = request_object();
  missing.erase("/targets");
  JsonValue nested_short = request_object();
  // A target may itself be given as an array, which then needs both its symbol and its quantity.
  nested_short.set("/targets", JsonValue::array({JsonValue::array({"SPY"})}));
  JsonValue target_missing_quantity = request_object();
  target_missing_quantity.set("/targets", JsonValue::array({JsonValue::object({{"symbol", "SPY"}})}));
  JsonValue list_not_array = request_object();
  list_not_array.set("/executionSymbols", "SPY");
  struct Case {
    const char* name;
    JsonValue value;
    // Matched as a part of the message, so the wording around it may change without failing the
    // row.
    std::string error_part;
  } cases[] = {
      {"19 elements", short_array, "struct IbkrExecutionRequest with 20 to 21 elements"},
      {"22 elements", long_array, "invalid length 22"},
      {"string", JsonValue("request"), "struct IbkrExecutionRequest"},
      {"number", JsonValue(5), "struct IbkrExecutionRequest"},
      {"missing targets", missing, "targets"},
      {"target as 1-array", nested_short, "struct ExecutionTargetRequest with 2 elements"},
      {"target without quantity", target_missing_quantity, "targetQuantity"},
      {"list given as text", list_not_array, "sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_request(c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

TEST(ExecutionRequestReading, DuplicateKeyIsRefusedByTheParser) {
  std::string text = request_object().text();
  // Placed right after the opening brace, so the text holds port 4001 and later port 4002. Neither
  // may silently win.
  text.insert(1, "\"port\":4001,");
  EXPECT_THROW(JsonValue::parse(text), std::invalid_argument);
  EXPECT_FALSE(test_support::read_record<IbkrExecutionRequest>(text).has_value());
}

TEST(ExecutionRequestReading, NumbersAreHeldToTheirTypes) {
  // Each row is a value at or just past the edge of its field's type. The port takes 0 to 65535,
  // so 65536 and -1 fail. The client id is a signed 32-bit number: -2147483648 is its lowest
  // value, and 2147483648 is one above its highest. The second counts refuse fractions and
  // negative numbers, while percentages accept whole numbers but not text.
  struct Case {
    const char* key;
    JsonValue value;
    bool accepted;
  } cases[] = {
      {"childOrderIntervalSeconds", 1.5, false},
      {"childOrderIntervalSeconds", -1, false},
      {"childOrderIntervalSeconds", 0, true},  // a bound, checked later, not a reading error
      {"fillTimeoutSeconds", 2.5, false},
      {"sessionSafetyBufferSeconds", -30, false},
      {"port", 65535, true},
      {"port", 65536, false},
      {"port", -1, false},
      {"clientId", -2147483648LL, true},
      {"clientId", 2147483648LL, false},
      {"cashBufferPercent", 3, true},  // an integer converts to f64
      {"cashBufferPercent", "3", false},
      {"executionSession", "lunch", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value.text());
    JsonValue object = request_object();
    object.set(std::string("/") + c.key, c.value);
    // Compares just acceptance; the wording of a refusal is not checked here.
    EXPECT_EQ(read_request(object).has_value(), c.accepted);
  }
}

TEST(EffectiveFillTimeout, AbsentIsSixtyOtherwiseClampedToFiveThroughOneHundredEighty) {
  // No value and zero differ: none gives the default of 60, while 0 is a given value and is raised
  // to 5. Likewise 3 becomes 5 and 1000 becomes 180, and the largest 64-bit number also comes down
  // to 180 without wrapping.
  struct Case {
    std::optional<std::uint64_t> raw;
    std::uint64_t effective;
  } cases[] = {{std::nullopt, 60}, {0, 5}, {3, 5}, {5, 5}, {120, 120}, {180, 180}, {1000, 180},
               {std::numeric_limits<std::uint64_t>::max(), 180}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw ? std::to_string(*c.raw) : "none");
    IbkrExecutionRequest request;
    request.fillTimeoutSeconds = c.raw;
    EXPECT_EQ(effective_fill_timeout(request), c.effective);
  }
}

TEST(RiskBounds, EveryBoundHoldsAtItsEdgeAndFailsPastIt) {
  using Setter = void (*)(IbkrExecutionRequest&);
  // The allowed ranges are closed at both ends, except that the largest order must be finite and
  // above zero. Infinity and NaN are refused, and NaN needs care because every ordered comparison
  // with it is false. A drift of -0.0 equals zero and passes. A fill timeout of 100000 is no
  // fault, since effective_fill_timeout brings it down to 180.
  struct Case {
    const char* name;
    Setter set;
    bool passes;
  } cases[] = {
      {"max order 0.01", [](auto& r) { r.maxSingleOrderNotional = 0.01; }, true},
      {"max order 0", [](auto& r) { r.maxSingleOrderNotional = 0; }, false},
      {"max order -1", [](auto& r) { r.maxSingleOrderNotional = -1; }, false},
      {"max order inf", [](auto& r) { r.maxSingleOrderNotional = std::numeric_limits<double>::infinity(); }, false},
      {"minimum notional 0", [](auto& r) { r.minimumRebalanceNotional = 0; }, true},
      {"minimum notional 1e6", [](auto& r) { r.minimumRebalanceNotional = 1'000'000; }, true},
      {"minimum notional 1e6+0.01", [](auto& r) { r.minimumRebalanceNotional = 1'000'000.01; }, false},
      {"minimum notional -0.01", [](auto& r) { r.minimumRebalanceNotional = -0.01; }, false},
      {"band 5", [](auto& r) { r.limitPriceBandPercent = 5; }, true},
      {"band 5.1", [](auto& r) { r.limitPriceBandPercent = 5.1; }, false},
      {"band -0.1", [](auto& r) { r.limitPriceBandPercent = -0.1; }, false},
      {"band NaN", [](auto& r) { r.limitPriceBandPercent = std::numeric_limits<double>::quiet_NaN(); }, false},
      {"cash buffer 50", [](auto& r) { r.cashBufferPercent = 50; }, true},
      {"cash buffer 50.01", [](auto& r) { r.cashBufferPercent = 50.01; }, false},
      {"cash buffer -1", [](auto& r) { r.cashBufferPercent = -1; }, false},
      {"drift 25", [](auto& r) { r.driftPercent = 25; }, true},
      {"drift 25.5", [](auto& r) { r.driftPercent = 25.5; }, false},
      {"drift -0.5", [](auto& r) { r.driftPercent = -0.5; }, false},
      {"drift -0", [](auto& r) { r.driftPercent = -0.0; }, true},
      {"interval 1", [](auto& r) { r.childOrderIntervalSeconds = 1; }, true},
      {"interval 60", [](auto& r) { r.childOrderIntervalSeconds = 60; }, true},
      {"interval 0", [](auto& r) { r.childOrderIntervalSeconds = 0; }, false},
      {"interval 61", [](auto& r) { r.childOrderIntervalSeconds = 61; }, false},
      {"safety 30", [](auto& r) { r.sessionSafetyBufferSeconds = 30; }, true},
      {"safety 900", [](auto& r) { r.sessionSafetyBufferSeconds = 900; }, true},
      {"safety 29", [](auto& r) { r.sessionSafetyBufferSeconds = 29; }, false},
      {"safety 901", [](auto& r) { r.sessionSafetyBufferSeconds = 901; }, false},
      {"fill timeout is not bounded", [](auto& r) { r.fillTimeoutSeconds = 100000; }, true},
  };
  const std::set<std::string> symbols{"SPY"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh valid request per row, with its one target among the symbols, so a refusal can come
    // only from the value just set.
    IbkrExecutionRequest request = valid_request();
    c.set(request);
    auto result = normalize_execution_targets(request, symbols);
    if (c.passes) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      // The bounds share one text, so a failure does not say which setting was wrong; the trace
      // name does.
      EXPECT_EQ(result.error(), "Execution risk settings are invalid");
    }
  }
}

TEST(RiskBounds, AreCheckedBeforeTheTargets) {
  IbkrExecutionRequest request = valid_request();
  request.driftPercent = 30;
  // This target has two faults of its own, a symbol outside the set and a fractional quantity, yet
  // the risk text must win over both.
  request.targets = {{"QQQ", 1.5}};
  auto result = normalize_execution_targets(request, {"SPY"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Execution risk settings are invalid");
}

TEST(ExecutionSymbols, AreTrimmedUpperCasedAndSorted) {
  struct Case {
    // Normalising comes before the checks, so "spy" and "SPY" count as a repeat, and a symbol of
    // blanks alone is invalid. In the last row the sorted list is IWM, QQQ, SPY, TLT; IWM and TLT
    // are both outside the allowlist and IWM is named because it sorts first.
    const char* name;
    std::vector<std::string> symbols;
    std::expected<std::vector<std::string>, std::string> expected;
  } cases[] = {
      {"trimmed and sorted", {" spy", "QQQ "}, std::vector<std::string>{"QQQ", "SPY"}},
      {"unicode blanks", {"\u00a0spy\u3000", "\tqqq\n"}, std::vector<std::string>{"QQQ", "SPY"}},
      {"byte order", {"spy", "BRK.B", "aaa"}, std::vector<std::string>{"AAA", "BRK.B", "SPY"}},
      {"only ASCII is upper-cased", {"\u00e9tf"}, std::vector<std::string>{"\u00e9TF"}},
      {"repeat after normalising", {"spy", "SPY"}, std::unexpected("Execution symbols are invalid")},
      {"empty list", {}, std::unexpected("Execution symbols are invalid")},
      {"blank symbol", {"SPY", "   "}, std::unexpected("Execution symbols are invalid")},
      // Without an exit signal's proof (signal verification) a symbol outside is refused; the
      // first in sorted order names the failure.
      {"outside the allowlist", {"TLT", "qqq", "SPY", "IWM"}, std::unexpected("IWM is outside the signed ETF allowlist")},
  };
  const std::set<std::string> allowlist{"AAA", "BRK.B", "QQQ", "SPY", "\u00e9TF"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last two arguments are left empty, so no exit signal can vouch for a symbol outside the
    // allowlist.
    EXPECT_EQ(normalize_execution_symbols(c.symbols, allowlist, {}, {}), c.expected);
  }
}

TEST(ExecutionTargets, AreNormalisedSortedAndChecked) {
  using Targets = std::vector<ExecutionTargetRequest>;
  // Compares symbol and quantity by value, which makes -0.0 equal to 0. NaN would never match
  // itself, but the NaN row expects an error and does not get this far.
  const auto same = [](const Targets& a, const Targets& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].symbol != b[i].symbol || a[i].targetQuantity != b[i].targetQuantity) return false;
    return true;
  };
  // A quantity must be a finite whole number of shares, zero or more, and zero is a proper target.
  // An empty list passes here, unlike an empty list of symbols. Targets are checked one by one
  // before repeats are looked for, so SPY 1 with SPY 1.5 reports the bad quantity and not the
  // duplicate.
  struct Case {
    const char* name;
    Targets targets;
    std::expected<Targets, std::string> expected;
  } cases[] = {
      {"trimmed symbol", {{" spy ", 10}}, Targets{{"SPY", 10}}},
      {"sorted", {{"TLT", 3}, {"SPY", 0}}, Targets{{"SPY", 0}, {"TLT", 3}}},
      {"empty list passes", {}, Targets{}},
      {"negative zero passes", {{"SPY", -0.0}}, Targets{{"SPY", -0.0}}},
      {"fraction", {{"spy", 10.5}}, std::unexpected("SPY has an invalid share target")},
      {"negative", {{"SPY", -1}}, std::unexpected("SPY has an invalid share target")},
      {"NaN", {{"SPY", std::nan("")}}, std::unexpected("SPY has an invalid share target")},
      {"infinite", {{"SPY", std::numeric_limits<double>::infinity()}},
       std::unexpected("SPY has an invalid share target")},
      {"not an execution symbol", {{"QQQ", 1}}, std::unexpected("QQQ is outside the signed ETF allowlist")},
      {"duplicate", {{"spy", 1}, {"TLT", 1}, {"SPY", 2}},
       std::unexpected("Execution targets contain a duplicate symbol")},
      {"per-target check before duplicates", {{"SPY", 1}, {"SPY", 1.5}},
       std::unexpected("SPY has an invalid share target")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IbkrExecutionRequest request = valid_request();
    request.targets = c.targets;
    auto result = normalize_execution_targets(request, {"SPY", "TLT"});
    // Stops when one side succeeded and the other did not; otherwise the next lines would read a
    // value or an error that is not there.
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result) EXPECT_TRUE(same(*result, *c.expected));
    else EXPECT_EQ(result.error(), c.expected.error());
  }
}

TEST(ExecutionTargets, WholeMeansWithinOneMachineEpsilonOfTheIntegerPart) {
  const double eps = std::numeric_limits<double>::epsilon();
  IbkrExecutionRequest request = valid_request();
  // The next double after 1. It differs from the integer part by exactly one epsilon, and that is
  // still accepted.
  request.targets = {{"SPY", 1 + eps}};
  EXPECT_TRUE(normalize_execution_targets(request, {"SPY"}).has_value());
  // One step further the difference is two epsilons, so the quantity counts as a fraction. Because
  // the tolerance is absolute, it covers rounding noise and not real fractions.
  request.targets = {{"SPY", 1 + 2 * eps}};
  EXPECT_FALSE(normalize_execution_targets(request, {"SPY"}).has_value());
}

}  // namespace
}  // namespace planning
