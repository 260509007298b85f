/*
 * Tests how a signed rebalancing request and a Longbridge account snapshot turn into a prepared
 * plan and then into single limit orders, and which error text comes back when a step refuses.
 * ExternalSnapshot holds a request, a snapshot and a plan that agree with each other, so a test
 * changes one detail and looks at the result. ExternalPlan builds on it with signed signals and an
 * authorization, for the tests that derive target quantities instead of taking them as given. The
 * last test needs neither fixture and calls the two allowlist checks directly. Tables of cases
 * either put the shared state back or rebuild it on each round, since one fixture object serves
 * the whole loop.
 */
#include "planning/external_plan.hpp"
#include "planning/sizing.hpp"

#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "support/instants.hpp"
#include "support/record_text.hpp"
#include "support/signing.hpp"

namespace planning {
namespace {

using test_support::instant;

// GoogleTest builds a new fixture object for each test, so changes to these members never reach
// another test. Inside one test they do add up from statement to statement.
class ExternalSnapshot : public ::testing::Test {
 public:
  ExternalSnapshot() {
    request.localAccountHash = "longbridge_abc";
    request.intentId = "i-1";
    request.executionSession = TradingSession::regular;
    // The band moves the limit price away from the quote on the side that helps a fill: at a quote
    // of 100, 0.5 percent gives 99.5 for a sell and 100.5 for a buy.
    request.limitPriceBandPercent = 0.5;
    request.maxSingleOrderNotional = 1000;
    // The interval and the buffer below both enter the pacing sum. The interval counts only
    // between children, so n children need (n - 1) x 5 s plus n fill timeouts plus the 120 s
    // buffer before the session close.
    request.childOrderIntervalSeconds = 5;
    request.sessionSafetyBufferSeconds = 120;

    snapshot.localAccountHash = "longbridge_abc";
    // Ten shares held, all ten available to sell. Targets in the tests are read against this: 4 is
    // a sale of 6, 35 a buy of 25, and 10 is already reached.
    snapshot.positions = {{"SPY", 10, 10}};
    snapshot.quotes = {{"SPY", "2025-03-10T14:00:00Z", 100}, {"QQQ", "2025-03-10T14:00:00Z", 400}};
    snapshot.marketClock.market = "US";
    snapshot.marketClock.session = TradingSession::regular;
    snapshot.marketClock.isOpen = true;
    snapshot.marketClock.serverTime = "2025-03-10T14:00:30Z";
    snapshot.marketClock.sessionClose = "2025-03-10T20:00:00Z";
    // The same instant as the clock's serverTime above. Quote ages and the time left in the
    // session, as worked out in the tests, count from 14:00:30, so moving one of the two means
    // moving the other and the expected limits.
    snapshot.fetchedAt = instant("2025-03-10T14:00:30Z");
    snapshot.netLiquidation = 100000;
    snapshot.availableCash = 5000;

    // Only the ids and the session are filled in, matching the request. The child tests pass their
    // target as a separate argument, so the plan's own target list stays empty.
    plan.intentId = "i-1";
    plan.localAccountHash = "longbridge_abc";
    plan.executionSession = TradingSession::regular;
  }

  // Reads the fixture's request and snapshot at the time of the call, so a test makes its changes
  // first and then passes only the targets.
  std::expected<void, std::string> validate(std::vector<ExecutionTargetRequest> targets) {
    return validate_external_execution_snapshot(request, targets, snapshot);
  }

  // These members have to be public: the change functions in ChecksRunInTheirOrder reach them
  // through an ExternalPlan reference, which C++ would refuse for protected members even inside a
  // derived test class.
  IbkrExecutionRequest request;
  ExternalExecutionSnapshot snapshot;
  PreparedExternalExecution plan;
};

TEST_F(ExternalSnapshot, QuoteAgeWindowRunsFromFiveSecondsAheadToThirtyOld) {
  // Ages are cut to whole seconds towards zero before they are compared, and both ends of the
  // window are included. That is why 30.5 s still passes as 30 and 5.9 s ahead passes as 5, while
  // 31 s and 6 s ahead fail.
  struct Case {
    const char* as_of;
    bool fresh;
  } cases[] = {
      {"2025-03-10T14:00:00Z", true},        // 30 s old
      {"2025-03-10T13:59:59.5Z", true},      // 30.5 s counts 30
      {"2025-03-10T13:59:59Z", false},       // 31 s
      {"2025-03-10T14:00:35Z", true},        // 5 s ahead
      {"2025-03-10T14:00:35.9Z", true},      // 5.9 s ahead counts 5
      {"2025-03-10T14:00:36Z", false},       // 6 s ahead
      {"2025-03-10T10:00:20-04:00", true},   // an offset names the same instant
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.as_of);
    snapshot.quotes[0].asOf = c.as_of;
    // The target equals the holding, so nothing would be traded, yet the quote still has to be
    // fresh: validation looks at the listed symbols, not at the size of the change.
    auto result = validate({{"SPY", 10}});
    EXPECT_EQ(result.has_value(), c.fresh);
    if (!result) {
      // A quote too far in the future gets the same text as one that is too old.
      EXPECT_EQ(result.error(), "SPY Longbridge quote is stale");
    }
  }
}

TEST_F(ExternalSnapshot, EachCheckHasItsOwnText) {
  using Change = void (*)(ExternalExecutionSnapshot&, IbkrExecutionRequest&);
  // Each row makes its change on an otherwise valid state, and an empty error means that
  // validation must succeed. The last row is the counterpart of the working order row: TLT alone
  // does not block a rebalance of SPY, while TLT together with SPY does.
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. They get the
    // snapshot and the request as arguments instead.
    Change change;
    std::string error;
  } cases[] = {
      {"account hash", [](auto& s, auto&) { s.localAccountHash = "longbridge_def"; },
       "Longbridge account changed after the execution plan was created"},
      {"session", [](auto& s, auto&) { s.marketClock.session = TradingSession::after_hours; },
       "Longbridge AfterHours session does not match the requested Regular session"},
      {"closed", [](auto& s, auto& r) {
         // Both sides are set to closed so that the two sessions match. With only the clock
         // changed, the sessions would differ, and the row above shows that a difference has its
         // own text.
         s.marketClock.session = TradingSession::closed;
         r.executionSession = TradingSession::closed;
       }, "The U.S. trading session is closed"},
      {"working order on a target", [](auto& s, auto&) { s.unfinishedOrderSymbols = {"TLT", "SPY"}; },
       "An unfinished Longbridge order overlaps this rebalance"},
      {"no quote", [](auto& s, auto&) { s.quotes.erase(s.quotes.begin()); }, "SPY has no fresh Longbridge quote"},
      {"zero price", [](auto& s, auto&) { s.quotes[0].price = 0; }, "SPY has an invalid Longbridge quote"},
      {"negative price", [](auto& s, auto&) { s.quotes[0].price = -1; }, "SPY has an invalid Longbridge quote"},
      {"NaN price", [](auto& s, auto&) { s.quotes[0].price = std::nan(""); }, "SPY has an invalid Longbridge quote"},
      {"bad time", [](auto& s, auto&) { s.quotes[0].asOf = "2025-03-10 14:00:00"; },
       "SPY Longbridge quote time is invalid"},
      {"a working order elsewhere is fine", [](auto& s, auto&) { s.unfinishedOrderSymbols = {"TLT"}; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies are taken before the change and put back after the check, otherwise a later row would
    // meet the faults of the earlier ones and might report the wrong text.
    ExternalExecutionSnapshot saved_snapshot = snapshot;
    IbkrExecutionRequest saved_request = request;
    c.change(snapshot, request);
    auto result = validate({{"SPY", 10}});
    EXPECT_EQ(result.has_value() ? "" : result.error(), c.error);
    snapshot = saved_snapshot;
    request = saved_request;
  }
}

TEST_F(ExternalSnapshot, WithoutTargetsOnlyTheAccountAndSessionAreChecked) {
  // Either of these two changes would refuse a SPY target: the working order overlaps it, and its
  // quote is gone. With an empty target list there is no symbol to hold them against.
  snapshot.unfinishedOrderSymbols = {"SPY"};
  snapshot.quotes.clear();
  EXPECT_TRUE(validate({}).has_value());
  snapshot.marketClock.session = TradingSession::pre_market;
  EXPECT_EQ(validate({}).error(), "Longbridge PreMarket session does not match the requested Regular session");
}

// The snapshot carries less than the fresh form has room for, and this test fixes what fills the
// gaps: zero for the average cost, an open order with no side, quantity or price, null bid and
// ask, and the one quoted price used as both price and last.
TEST_F(ExternalSnapshot, ConvertsIntoARealtimeFreshSnapshot) {
  snapshot.positions = {{"SPY", 10.5, std::nullopt}};
  snapshot.unfinishedOrderSymbols = {"TLT"};
  const FreshExecutionSnapshot fresh = external_as_fresh_snapshot(snapshot);
  ASSERT_EQ(fresh.positions.size(), 1u);
  EXPECT_EQ(test_support::record_text(fresh.positions[0]), R"({"symbol":"SPY","quantity":10.5,"averageCost":0.0})");
  ASSERT_EQ(fresh.openOrders.size(), 1u);
  EXPECT_EQ(test_support::record_text(fresh.openOrders[0]),
            R"({"orderId":0,"symbol":"TLT","side":"","quantity":0.0,"limitPrice":0.0,"status":"Open","orderRef":""})");
  ASSERT_EQ(fresh.quotes.size(), 2u);
  EXPECT_EQ(test_support::record_text(fresh.quotes[0]),
            R"({"symbol":"SPY","price":100.0,"bid":null,"ask":null,"last":100.0,"marketDataType":"realtime",)"
            R"("route":"","primaryExchange":"","contractId":0,"session":"regular","asOf":"2025-03-10T14:00:00Z"})");
  EXPECT_EQ(fresh.marketClock.sessionClose, "2025-03-10T20:00:00Z");
  // The time of the fetch becomes the server time, and the available cash below becomes the total
  // cash value.
  EXPECT_EQ(fresh.serverTime, snapshot.fetchedAt);
  EXPECT_TRUE(fresh.resolvedContracts.empty());
  EXPECT_EQ(fresh.netLiquidation, 100000);
  EXPECT_EQ(fresh.totalCashValue, 5000);
}

TEST_F(ExternalSnapshot, TargetDeltaReadsTheConvertedPositions) {
  // The delta is the target minus the holding, 4 - 10 = -6, so a negative number is a sale.
  EXPECT_EQ(external_target_delta({"SPY", 4}, snapshot), -6);
  // Still ten shares held but only two free to sell. A sale of 6 is refused outright and not cut
  // down to 2.
  snapshot.positions = {{"SPY", 10, 2}};
  EXPECT_EQ(external_target_delta({"SPY", 4}, snapshot).error(),
            "SPY requires selling 6 shares but only 2 are currently available");
}

TEST_F(ExternalSnapshot, ChildIsALimitOrderSizedUnderTheSingleOrderLimit) {
  // A sale of 6 at 99.5 comes to 597, under the limit of 1,000, so it goes out whole. The result
  // has two layers: the outer one holds an error or a value, and the value may be empty when there
  // is nothing to send.
  auto sell = prepare_external_child(request, plan, {"SPY", 4}, snapshot, 0);
  ASSERT_TRUE(sell.has_value()) << sell.error();
  ASSERT_TRUE(sell->has_value());
  EXPECT_EQ(test_support::record_text(**sell),
            R"({"childId":"i-1:sell:SPY:0","symbol":"SPY","side":"sell","quantity":6,"price":99.5,"session":"regular"})");

  // A buy of 25 at 100.5 fits 9 shares under 1,000.
  auto buy = prepare_external_child(request, plan, {"SPY", 35}, snapshot, 3);
  ASSERT_TRUE(buy.has_value()) << buy.error();
  ASSERT_TRUE(buy->has_value());
  // The last argument ends up as the final part of the child id, after intent, side and symbol.
  // Children of one intent and symbol differ by it.
  EXPECT_EQ((*buy)->childId, "i-1:buy:SPY:3");
  // The limit is divided by the protected price and rounded down: 1,000 / 100.5 is 9.95, so 9
  // shares for 904.50. A tenth share would bring it to 1,005.
  EXPECT_EQ((*buy)->quantity, 9u);
  EXPECT_DOUBLE_EQ((*buy)->price, 100.5);

  // One share at the quote of 100 would just fit, but the limit is held against the protected
  // price of 100.5, so not even one share is left and the call fails instead of returning a child
  // of zero shares.
  request.maxSingleOrderNotional = 100;
  EXPECT_EQ(prepare_external_child(request, plan, {"SPY", 35}, snapshot, 3).error(),
            "One protected share exceeds the single-order limit");
}

TEST_F(ExternalSnapshot, AReachedTargetGivesNoChildOnlyAfterTheChecksPass) {
  auto reached = prepare_external_child(request, plan, {"SPY", 10}, snapshot, 0);
  ASSERT_TRUE(reached.has_value()) << reached.error();
  // A reached target is a success with no child in it, which a caller has to tell apart from an
  // error.
  EXPECT_FALSE(reached->has_value());

  snapshot.quotes[0].asOf = "2025-03-10T13:00:00Z";
  EXPECT_EQ(prepare_external_child(request, plan, {"SPY", 10}, snapshot, 0).error(), "SPY Longbridge quote is stale");

  // The quote is made fresh again, so the pacing check is the only one left to fail. It counts a
  // full child even though this target needs none.
  snapshot.quotes[0].asOf = "2025-03-10T14:00:00Z";
  snapshot.marketClock.sessionClose = "2025-03-10T14:03:29Z";  // 179 s: one child needs 60 + 120
  EXPECT_EQ(prepare_external_child(request, plan, {"SPY", 10}, snapshot, 0).error(),
            "The execution batch cannot finish before the Regular session safety buffer");
}

}  // namespace
}  // namespace planning

namespace planning {
namespace {

using test_support::JsonValue;

// A signed signal for strategy s1 (SPY 50 %, cash 50 %) at 50 % of the account, and an
// authorization of it for the Longbridge account, both valid on 2025-03-10 from 13:00 to 21:00.
class ExternalPlan : public ExternalSnapshot {
 public:
  // Runs after the ExternalSnapshot constructor, so it replaces some of those values and keeps the
  // rest, such as the ids, the clock and the 0.5 percent band.
  ExternalPlan() {
    request.executionStrategyIds = {"s1"};
    request.executionSymbols = {" spy"};
    // The quantity is only the page's proposal. The plan derives its own from the signed weights,
    // which is why a proposal of 0 here still ends in a target of 49 shares.
    request.targets = {{"spy", 0}};
    request.cashBufferPercent = 2;
    request.driftPercent = 5;
    request.maxSingleOrderNotional = 15000;
    request.signedStrategies = {test_signing::signed_strategy(signal_payload(), 50)};
    request.signedAuthorizations = {test_signing::signed_authorization(authorization_payload("longbridge_abc"))};
    snapshot.positions.clear();
    snapshot.quotes = {{"SPY", "2025-03-10T14:00:20Z", 500}};
    snapshot.availableCash = 30000;
  }

  // The expiry is a parameter so that a case can sign a signal that ends earlier. Weights add up
  // to one, 0.5 in SPY and 0.5 in cash, and TLT is allowed without having a weight.
  static std::string signal_payload(std::string_view expires_at = "2025-03-10T21:00:00Z") {
    return JsonValue::object({{"allowed_instruments", JsonValue::array({"spy", "TLT"})},
                              {"cash_weight", 0.5},
                              {"effective_at", "2025-03-10T13:00:00Z"},
                              {"expires_at", expires_at},
                              {"market", "US_ETF"},
                              {"policy_hash", "policy"},
                              {"signal_id", "sig-1"},
                              {"signal_version", 2},
                              {"source_updated_at", "2025-03-10T12:59:00Z"},
                              {"strategy_id", "s1"},
                              {"target_mode", "positions"},
                              {"target_positions",
                               JsonValue::array({JsonValue::object({{"symbol", "SPY"}, {"weight", 0.5}})})}})
        .text();
  }

  // The strategy's signal of the Friday before, which still held QQQ.
  static std::string earlier_signal_payload() {
    auto payload = JsonValue::parse(signal_payload());
    payload.set("/allowed_instruments", JsonValue::array({"SPY", "QQQ"}));
    payload.set("/target_positions", JsonValue::array({JsonValue::object({{"symbol", "SPY"}, {"weight", 0.2}}),
                                                       JsonValue::object({{"symbol", "QQQ"}, {"weight", 0.3}})}));
    payload.set("/signal_id", "sig-0");
    payload.set("/effective_at", "2025-03-07T13:00:00Z");
    payload.set("/expires_at", "2025-03-07T21:00:00Z");
    return payload.text();
  }

  // Lists sig-1 under s1, the same ids that signal_payload writes, so a change to one belongs in
  // the other too. The earlier signal sig-0 is not listed here.
  static std::string authorization_payload(std::string_view account_hash) {
    return JsonValue::object(
               {{"account_hash", account_hash},
                {"authorization_version", 1},
                {"authorized_strategy_signals",
                 JsonValue::array(
                     {JsonValue::object({{"signal_ids", JsonValue::array({"sig-1"})}, {"strategy_id", "s1"}})})},
                {"expires_at", "2025-03-10T21:00:00Z"},
                {"issued_at", "2025-03-10T13:00:00Z"},
                {"min_client_version", "0.2.45"}})
        .text();
  }

  // Gives an empty text on success, so a table can use "" for the rows that must be prepared.
  std::string error_of_prepare() {
    auto prepared = prepare_external_execution(request, snapshot);
    return prepared ? "" : prepared.error();
  }
};

TEST_F(ExternalPlan, PreparesTheSignedTargetsWithTheEffectiveTimings) {
  // 100,000 x 50 % x 98 % x 0.5 = 24,500 at 500: 49 shares, two children of at most 29 at 502.50.
  auto prepared = prepare_external_execution(request, snapshot);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(test_support::record_text(*prepared),
            R"({"intentId":"i-1","localAccountHash":"longbridge_abc","targets":[{"symbol":"SPY","targetQuantity":49.0}],)"
            R"("childOrderIntervalSeconds":5,"fillTimeoutSeconds":60,"executionSession":"regular"})");
  // Timeouts are held between 5 and 180 s: 2 is raised to 5, 500 is lowered to 180, and 90 passes
  // as it is. Even at 180 s the two children need only 485 s, far less than the time to the close,
  // so pacing does not interfere.
  for (auto [raw, effective] : {std::pair<std::uint64_t, std::uint64_t>{2, 5}, {500, 180}, {90, 90}}) {
    SCOPED_TRACE(raw);
    request.fillTimeoutSeconds = raw;
    auto timed = prepare_external_execution(request, snapshot);
    ASSERT_TRUE(timed.has_value()) << timed.error();
    EXPECT_EQ(timed->fillTimeoutSeconds, effective);
  }
}

TEST_F(ExternalPlan, VerifiedSymbolsAreTheNormalisedExecutionSymbols) {
  // The symbols come back trimmed, in upper case and in alphabetical order, whatever the order and
  // spelling of the request.
  request.executionSymbols = {"tlt ", " spy"};
  EXPECT_EQ(verified_external_execution_symbols(request, instant("2025-03-10T14:00:00Z")),
            (std::vector<std::string>{"SPY", "TLT"}));
  // A symbol the signals no longer allow is refused unless an earlier signal of the strategy
  // named it; then it is kept, to be quoted: it may still be sold down to zero.
  request.executionSymbols = {"QQQ", "spy"};
  EXPECT_EQ(verified_external_execution_symbols(request, instant("2025-03-10T14:00:00Z")).error(),
            "QQQ is outside the signed ETF allowlist");
  // This signal ended on 7 March, and that does not count against it: it serves as proof that the
  // strategy once named QQQ, not as permission to trade now.
  request.exitSignals = {test_signing::signed_authorization(earlier_signal_payload())};
  EXPECT_EQ(verified_external_execution_symbols(request, instant("2025-03-10T14:00:00Z")),
            (std::vector<std::string>{"QQQ", "SPY"}));
  // Verified at the instant given, not at some later snapshot.
  EXPECT_EQ(verified_external_execution_symbols(request, instant("2025-03-10T21:00:00Z")).error(),
            "Execution signal has expired");
}

TEST_F(ExternalPlan, RefusesAnUnusableNetLiquidationBeforeDeriving) {
  // With 48 SPY held a net liquidation of 0 would otherwise plan a full exit.
  snapshot.positions = {{"SPY", 48, 48}};
  // NaN and infinity need their own test: NaN compares false with everything, so a check for zero
  // or less would let it through, and infinity is greater than zero.
  for (double net : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(net);
    snapshot.netLiquidation = net;
    EXPECT_EQ(error_of_prepare(), "Longbridge net liquidation is unavailable");
  }
}

TEST_F(ExternalPlan, ChecksRunInTheirOrder) {
  using Change = void (*)(ExternalPlan&);
  // Rows with two faults at once show which check comes first by the text that wins. The cash row
  // is two cents short of the cost at the protected price; at the plain quote of 500 the 49 shares
  // would cost 24,500 and fit.
  struct Case {
    const char* name;
    Change change;
    std::string error;
  } cases[] = {
      {"authorization for another account, risk bounds out too",
       [](ExternalPlan& t) {
         t.request.signedAuthorizations = {test_signing::signed_authorization(authorization_payload("longbridge_x"))};
         // The second fault of this row. Its own text must not appear, which shows that the
         // authorization is checked before the risk settings.
         t.request.driftPercent = 30;
       },
       "Execution authorization belongs to another broker account"},
      {"verified at the snapshot time",
       [](ExternalPlan& t) { t.request.signedStrategies = {test_signing::signed_strategy(signal_payload("2025-03-10T14:00:30Z"), 50)}; },
       "Execution signal has expired"},
      {"risk bounds", [](ExternalPlan& t) { t.request.driftPercent = 30; }, "Execution risk settings are invalid"},
      {"request target outside the symbols", [](ExternalPlan& t) { t.request.targets = {{"TLT", 0}}; },
       "TLT is outside the signed ETF allowlist"},
      {"derivation before the snapshot checks",
       [](ExternalPlan& t) {
         t.request.targets.clear();
         // On its own this change gives the account text, as the next row shows. Here the missing
         // SPY target must be reported first.
         t.snapshot.localAccountHash = "longbridge_other";
       },
       "SPY: renderer target is missing from the signed execution plan"},
      {"account changed", [](ExternalPlan& t) { t.snapshot.localAccountHash = "longbridge_other"; },
       "Longbridge account changed after the execution plan was created"},
      {"stale quote", [](ExternalPlan& t) { t.snapshot.quotes[0].asOf = "2025-03-10T13:59:00Z"; },
       "SPY Longbridge quote is stale"},
      {"cash", [](ExternalPlan& t) { t.snapshot.availableCash = 24622.48; },  // 49 x 502.50 = 24,622.50
       "Buy phase exceeds cash plus bounded sell proceeds"},
      {"pacing", [](ExternalPlan& t) { t.snapshot.marketClock.sessionClose = "2025-03-10T14:04:34Z"; },
       // two children need 5 + 2 x 60 + 120 = 245 s; 244 remain
       "The execution batch cannot finish before the Regular session safety buffer"},
      {"pacing just fits", [](ExternalPlan& t) { t.snapshot.marketClock.sessionClose = "2025-03-10T14:04:35Z"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The change functions work on the fixture itself, so both members are saved and put back for
    // the next row.
    const IbkrExecutionRequest saved_request = request;
    const ExternalExecutionSnapshot saved_snapshot = snapshot;
    c.change(*this);
    EXPECT_EQ(error_of_prepare(), c.error);
    request = saved_request;
    snapshot = saved_snapshot;
  }
}

// A strategy that dropped QQQ from its allowlist leaves it by selling every share no other
// strategy targets, once its earlier signal proves it held QQQ; the signals never allow anything
// else outside their allowlists, a buy above all.
TEST_F(ExternalPlan, ASymbolOutsideTheAllowlistIsOnlyEverSold) {
  struct Case {
    const char* name;
    double held;                // QQQ shares held
    double proposed;            // the page's target for QQQ
    std::string error;          // "" when the plan is prepared
    double derived = 0;         // QQQ's derived target then
    bool traded = true;         // whether QQQ is a target at all
    bool evidence = true;       // whether the strategy's earlier signal that named QQQ is given
  } cases[] = {
      {"a full exit", 30, 0, ""},
      {"a full exit without an earlier signal naming it", 30, 0, "QQQ is outside the signed ETF allowlist", 0, true, false},
      {"nothing held: nothing to trade", 0, 0, "", 0, false},
      {"a proposed target above the holding", 30, 31, "QQQ is outside the signed ETF allowlist"},
      {"a proposed part sale, no other strategy keeping any: every share is sold", 30, 10, ""},
      {"a short holding would be bought back", -5, 0, "QQQ has a managed short position that requires manual reconciliation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    request.executionSymbols = {"spy", "QQQ"};
    request.targets = {{"spy", 0}, {"QQQ", c.proposed}};
    // A holding of zero is given as no position at all, and a short one as a negative quantity
    // with nothing available to sell.
    snapshot.positions = {};
    if (c.held != 0) snapshot.positions.push_back({"QQQ", c.held, c.held > 0 ? c.held : 0});
    snapshot.quotes = {{"SPY", "2025-03-10T14:00:20Z", 500}, {"QQQ", "2025-03-10T14:00:20Z", 400}};
    // QQQ stays among the execution symbols and keeps its quote, but has no proposal. With nothing
    // held that is accepted, and QQQ is left out of the plan.
    if (!c.traded) request.targets = {{"spy", 0}};
    request.exitSignals.clear();
    if (c.evidence) request.exitSignals = {test_signing::signed_authorization(earlier_signal_payload())};
    auto prepared = prepare_external_execution(request, snapshot);
    // ASSERT leaves the whole test at the first mismatch, so the rows after a failing one do not
    // run. Rows that expect an error stop at the next line, having no targets to look at.
    ASSERT_EQ(prepared ? "" : prepared.error(), c.error);
    if (!prepared) continue;
    std::vector<std::string> symbols;
    for (const auto& t : prepared->targets) {
      symbols.push_back(t.symbol);
      if (t.symbol == "QQQ") {
        EXPECT_EQ(t.targetQuantity, c.derived);
      }
    }
    // The order counts in this comparison: QQQ stands first although the request lists spy first.
    const std::vector<std::string> expected =
        c.traded ? std::vector<std::string>{"QQQ", "SPY"} : std::vector<std::string>{"SPY"};
    EXPECT_EQ(symbols, expected);
  }
}

// A symbol outside the due strategies' allowlists is only ever sold: down to zero, or down to the
// part a held strategy's signal gives it. A proposal or a derived target above the holding is a
// buy and is refused; the check stands on its own.
TEST(AllowlistExits, RefuseEveryBuyOutsideTheAllowlist) {
  const std::set<std::string> allowlist{"SPY"};
  // IWM is in neither the allowlist nor the positions, so its holding counts as zero and a target
  // of one share is already a buy.
  const std::vector<BrokerPosition> positions{{"QQQ", 30, 30}, {"TLT", 2, 2}};
  // In the refused rows only one of the two lists is at fault, so each check is shown to refuse
  // without the other. A proposal of 30 QQQ passes while the derived 31 fails, and a proposed 31
  // fails while the derived 0 would pass. A target equal to the holding is no buy.
  struct Case {
    const char* name;
    std::vector<ExecutionTargetRequest> proposed;
    std::vector<ExecutionTargetRequest> derived;
    std::string error;
  } cases[] = {
      {"sells to zero", {{"QQQ", 0}, {"SPY", 5}}, {{"QQQ", 0}, {"SPY", 5}}, ""},
      {"a buy inside the allowlist", {{"SPY", 50}}, {{"SPY", 50}}, ""},
      {"a sale down to a held strategy's part", {{"QQQ", 10}}, {{"QQQ", 10}}, ""},
      {"held as it is", {{"TLT", 2}}, {{"TLT", 2}}, ""},
      {"a proposal in lower case with a blank", {{" qqq", 30}}, {{"QQQ", 30}}, ""},
      {"a derived buy above the holding", {{"QQQ", 30}}, {{"QQQ", 31}}, "QQQ is outside the signed ETF allowlist"},
      {"a buy from nothing", {{"IWM", 0}}, {{"IWM", 1}}, "IWM is outside the signed ETF allowlist"},
      {"a proposed buy", {{"IWM", 3}}, {}, "IWM is outside the signed ETF allowlist"},
      {"a proposal above the holding", {{"qqq", 31}}, {{"QQQ", 0}}, "QQQ is outside the signed ETF allowlist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proposals = validate_exit_proposals(c.proposed, positions, allowlist);
    auto exits = validate_allowlist_exits(c.derived, positions, allowlist);
    // Both checks run for each row, and the error of the proposals is taken first if there is one.
    const std::string error = !proposals ? proposals.error() : !exits ? exits.error() : "";
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace planning
