/*
 * Checks orders placed through an external broker account: whether a snapshot of the account still
 * fits the plan, how it is converted for the shared sizing code, and how one target becomes one
 * order. ExternalSnapshot holds a request, a snapshot and a plan that agree with each other, and
 * the tests disturb single parts of them. Validation looks at the account, session, working orders
 * and quotes. Preparing a child adds the pacing check, and it runs these checks even when there is
 * nothing left to trade.
 */
#include "planning/external_plan.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>


namespace planning {
namespace {

// The text must be a readable RFC 3339 time, because the parse result is dereferenced without
// being tested.
Instant at(std::string_view text) { return *parse_rfc3339(text); }

class ExternalSnapshot : public ::testing::Test {
 protected:
  ExternalSnapshot() {
    request.localAccountHash = "longbridge_abc";
    request.intentId = "i-1";
    request.executionSession = TradingSession::regular;
    request.limitPriceBandPercent = 0.5;
    request.maxSingleOrderNotional = 1000;
    request.childOrderIntervalSeconds = 5;
    request.sessionSafetyBufferSeconds = 120;

    snapshot.localAccountHash = "longbridge_abc";
    snapshot.positions = {{"SPY", 10, 10}};
    // Both quotes are 30 s older than the server and fetch times below, which is the greatest age
    // still accepted. Moving those times forward makes the quotes stale.
    snapshot.quotes = {{"SPY", "2025-03-10T14:00:00Z", 100}, {"QQQ", "2025-03-10T14:00:00Z", 400}};
    snapshot.marketClock.market = "US";
    snapshot.marketClock.session = TradingSession::regular;
    snapshot.marketClock.isOpen = true;
    snapshot.marketClock.serverTime = "2025-03-10T14:00:30Z";
    // Almost six hours are left, so pacing passes until a test moves the close.
    snapshot.marketClock.sessionClose = "2025-03-10T20:00:00Z";
    snapshot.fetchedAt = at("2025-03-10T14:00:30Z");
    snapshot.netLiquidation = 100000;
    snapshot.availableCash = 5000;

    plan.intentId = "i-1";
    plan.localAccountHash = "longbridge_abc";
    plan.executionSession = TradingSession::regular;
  }

  std::expected<void, std::string> validate(std::vector<ExecutionTargetRequest> targets) {
    return validate_external_execution_snapshot(request, targets, snapshot);
  }

  IbkrExecutionRequest request;
  ExternalExecutionSnapshot snapshot;
  PreparedExternalExecution plan;
};

// The age is cut to whole seconds in both directions, so the window in fact reaches just short of
// 31 s back and 6 s ahead. Some time ahead is allowed because the clock behind the quote and the
// one behind the snapshot need not agree.
TEST_F(ExternalSnapshot, QuoteAgeWindowRunsFromFiveSecondsAheadToThirtyOld) {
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
    auto result = validate({{"SPY", 10}});
    EXPECT_EQ(result.has_value(), c.fresh);
    if (!result) {
      EXPECT_EQ(result.error(), "SPY Longbridge quote is stale");
    }
  }
}

TEST_F(ExternalSnapshot, EachCheckHasItsOwnText) {
  using Change = void (*)(ExternalExecutionSnapshot&, IbkrExecutionRequest&);
  struct Case {
    const char* name;
    // Lambdas without captures convert to a plain function pointer, so all rows can share this
    // type. The request is passed as well because the closed case has to change both objects.
    Change change;
    std::string error;
  } cases[] = {
      {"account hash", [](auto& s, auto&) { s.localAccountHash = "longbridge_def"; },
       "Longbridge account changed after the execution plan was created"},
      {"session", [](auto& s, auto&) { s.marketClock.session = TradingSession::after_hours; },
       "Longbridge AfterHours session does not match the requested Regular session"},
      {"closed", [](auto& s, auto& r) {
         // Both sides are set to closed so that they match, and the refusal can only come from the
         // closed check.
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
    // The change works on the fixture itself, so both objects are put back after each row.
    // Otherwise the wrong account hash from the first row would still be there for the later ones.
    ExternalExecutionSnapshot saved_snapshot = snapshot;
    IbkrExecutionRequest saved_request = request;
    c.change(snapshot, request);
    auto result = validate({{"SPY", 10}});
    EXPECT_EQ(result.has_value() ? "" : result.error(), c.error);
    snapshot = saved_snapshot;
    request = saved_request;
  }
}

// The working SPY order and the empty quote list would each refuse a plan with a SPY target. With
// no targets nothing looks them up, but the session must still match.
TEST_F(ExternalSnapshot, WithoutTargetsOnlyTheAccountAndSessionAreChecked) {
  snapshot.unfinishedOrderSymbols = {"SPY"};
  snapshot.quotes.clear();
  EXPECT_TRUE(validate({}).has_value());
  snapshot.marketClock.session = TradingSession::pre_market;
  EXPECT_EQ(validate({}).error(), "Longbridge PreMarket session does not match the requested Regular session");
}

// What the external account does not supply gets a neutral value: bid and ask are null, average
// cost and contract id are 0, and the price also serves as the last price. A missing available
// quantity stays missing, because a 0 would block sells. Available cash becomes totalCashValue,
// the figure the buy check reads.
TEST_F(ExternalSnapshot, ConvertsIntoARealtimeFreshSnapshot) {
  snapshot.positions = {{"SPY", 10.5, std::nullopt}};
  snapshot.unfinishedOrderSymbols = {"TLT"};
  const FreshExecutionSnapshot fresh = external_as_fresh_snapshot(snapshot);
  ASSERT_EQ(fresh.positions.size(), 1u);
  EXPECT_EQ(records::write(fresh.positions[0]).dump(), R"({"symbol":"SPY","quantity":10.5,"averageCost":0.0})");
  ASSERT_EQ(fresh.openOrders.size(), 1u);
  // Only the symbol of a working order is carried over, so the quantity of 0 and the empty side
  // say nothing about the real order.
  EXPECT_EQ(records::write(fresh.openOrders[0]).dump(),
            R"({"orderId":0,"symbol":"TLT","side":"","quantity":0.0,"limitPrice":0.0,"status":"Open","orderRef":""})");
  ASSERT_EQ(fresh.quotes.size(), 2u);
  EXPECT_EQ(records::write(fresh.quotes[0]).dump(),
            R"({"symbol":"SPY","price":100.0,"bid":null,"ask":null,"last":100.0,"marketDataType":"realtime",)"
            R"("route":"","primaryExchange":"","contractId":0,"session":"regular","asOf":"2025-03-10T14:00:00Z"})");
  EXPECT_EQ(fresh.marketClock.sessionClose, "2025-03-10T20:00:00Z");
  EXPECT_EQ(fresh.serverTime, snapshot.fetchedAt);
  EXPECT_TRUE(fresh.resolvedContracts.empty());
  EXPECT_EQ(fresh.netLiquidation, 100000);
  EXPECT_EQ(fresh.totalCashValue, 5000);
}

// The converted positions go through the same rules as target_delta, which gives the same
// availability text: 10 - 4 = 6 to sell, with 2 available.
TEST_F(ExternalSnapshot, TargetDeltaReadsTheConvertedPositions) {
  EXPECT_EQ(external_target_delta({"SPY", 4}, snapshot), -6);
  snapshot.positions = {{"SPY", 10, 2}};
  EXPECT_EQ(external_target_delta({"SPY", 4}, snapshot).error(),
            "SPY requires selling 6 shares but only 2 are currently available");
}

// The result has two layers: the outer one says whether the checks passed, the inner one whether
// there is anything to trade. The child id joins intent, side, symbol and the index passed in, so
// two children of one target need different indexes to be told apart.
TEST_F(ExternalSnapshot, ChildIsALimitOrderSizedUnderTheSingleOrderLimit) {
  auto sell = prepare_external_child(request, plan, {"SPY", 4}, snapshot, 0);
  ASSERT_TRUE(sell.has_value()) << sell.error();
  ASSERT_TRUE(sell->has_value());
  EXPECT_EQ(records::write(**sell).dump(),
            R"({"childId":"i-1:sell:SPY:0","symbol":"SPY","side":"sell","quantity":6,"price":99.5,"session":"regular"})");

  // A buy of 25 at 100.5 fits 9 shares under 1,000.
  auto buy = prepare_external_child(request, plan, {"SPY", 35}, snapshot, 3);
  ASSERT_TRUE(buy.has_value()) << buy.error();
  ASSERT_TRUE(buy->has_value());
  EXPECT_EQ((*buy)->childId, "i-1:buy:SPY:3");
  EXPECT_EQ((*buy)->quantity, 9u);
  EXPECT_DOUBLE_EQ((*buy)->price, 100.5);

  // One share at 100.5 is over this limit. That must be an error, since an empty child would be
  // read as a target already reached.
  request.maxSingleOrderNotional = 100;
  EXPECT_EQ(prepare_external_child(request, plan, {"SPY", 35}, snapshot, 3).error(),
            "One protected share exceeds the single-order limit");
}

// An empty child tells the caller that the target is met, which is only worth knowing from current
// data. A stale quote or too little time is therefore reported even though the delta is 0 and no
// order would follow.
TEST_F(ExternalSnapshot, AReachedTargetGivesNoChildOnlyAfterTheChecksPass) {
  auto reached = prepare_external_child(request, plan, {"SPY", 10}, snapshot, 0);
  ASSERT_TRUE(reached.has_value()) << reached.error();
  EXPECT_FALSE(reached->has_value());

  snapshot.quotes[0].asOf = "2025-03-10T13:00:00Z";
  EXPECT_EQ(prepare_external_child(request, plan, {"SPY", 10}, snapshot, 0).error(), "SPY Longbridge quote is stale");

  snapshot.quotes[0].asOf = "2025-03-10T14:00:00Z";
  snapshot.marketClock.sessionClose = "2025-03-10T14:03:29Z";  // 179 s: one child needs 60 + 120
  EXPECT_EQ(prepare_external_child(request, plan, {"SPY", 10}, snapshot, 0).error(),
            "The execution batch cannot finish before the Regular session safety buffer");
}

}  // namespace
}  // namespace planning
