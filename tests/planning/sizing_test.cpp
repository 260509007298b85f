/*
 * Checks the share and cash arithmetic that turns wanted holdings into orders: rounding, the delta
 * to a target, sizing price, child size, the walk over a whole plan, session pacing, and the
 * derivation of targets from signed strategies. Many tests loop over a table of cases and compare
 * full error texts, so a changed message fails here just as a changed number does. The quote,
 * position and strategy helpers build the inputs, and fixtures hold a small account whose fields a
 * test overwrites before it calls the planner. SignedDerivation reuses the account of Derivation
 * but enters one step earlier, at the strategy weights.
 */
#include "planning/sizing.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace planning {
namespace {

// Comparisons such as less, greater and equal are false for NaN, so it can slip past a plain range
// test. That is why it appears in several tables below.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// The defaults make order_type_for_quote answer LMT, so a test that names no type gets prices
// moved by the band and not by the three percent used for market orders.
Quote quote(std::string symbol, double price, std::string type = "realtime",
            TradingSession session = TradingSession::regular) {
  Quote q;
  q.symbol = std::move(symbol);
  q.price = price;
  q.marketDataType = std::move(type);
  q.session = session;
  return q;
}

// Leaving out the available quantity is not the same as passing 0. Without it the availability
// check is skipped, while 0 means that nothing can be sold.
BrokerPosition position(std::string symbol, double quantity, std::optional<double> available = std::nullopt) {
  BrokerPosition p;
  p.symbol = std::move(symbol);
  p.quantity = quantity;
  p.availableQuantity = available;
  return p;
}

// A delta is cut toward zero, so 1.5 gives 1 and -2.7 gives -2, unless it lies very close to the
// next whole number. 0.9999996 is 4e-7 short of 1 and snaps to it; 0.999998 is 2e-6 short and
// drops to 0. Float noise therefore does not lose a share, and a real fraction does not gain one.
TEST(Roundings, HalvesGoAwayFromZeroAndDeltasSnapOnlyWithinTheShareTolerance) {
  EXPECT_EQ(rounded(2.5), 3);
  EXPECT_EQ(rounded(-2.5), -3);
  EXPECT_EQ(rounded(2.4999), 2);
  struct Case {
    double d, snapped;
  } cases[] = {{0.9999996, 1}, {-0.9999996, -1}, {0.999998, 0}, {0.5, 0}, {-0.5, 0}, {1.5, 1}, {-2.7, -2},
               {5, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d);
    EXPECT_EQ(snapped_delta(c.d), c.snapped);
  }
}

// A plain cast from double to integer is undefined when the value does not fit, so these helpers
// clamp. 9223372036854775808.0 is 2 to the power 63, one more than the largest int64, and must
// give max, while its negative is exactly min and fits. NaN gives 0.
TEST(Roundings, DoubleToIntegerConversionSaturates) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double x;
    std::int64_t i;
  } cases[] = {{NaN, 0}, {Inf, max}, {-Inf, min}, {9223372036854775808.0, max}, {1e19, max},
               {-9223372036854775808.0, min}, {-1e19, min}, {-3.9, -3}, {3.9, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(saturating_i64(c.x), c.i);
  }
  EXPECT_EQ(saturating_u64(NaN), 0u);
  // The lower bound of the unsigned form is 0. A wrapped -5 would be read as an enormous share
  // count.
  EXPECT_EQ(saturating_u64(-5), 0u);
  EXPECT_EQ(saturating_u64(1e30), std::numeric_limits<std::uint64_t>::max());
}

// Shortest means the fewest digits that still read back as the same double, so 0.1 does not show
// its long binary expansion. Very large and very small values are written out in full.
TEST(Roundings, ShortestDecimalNeverUsesExponents) {
  EXPECT_EQ(shortest_decimal(10), "10");
  EXPECT_EQ(shortest_decimal(2.5), "2.5");
  EXPECT_EQ(shortest_decimal(0.1), "0.1");
  EXPECT_EQ(shortest_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(shortest_decimal(1e-7), "0.0000001");
}

// The delta is the target minus the sum of all lots of that symbol: 3 and 4 SPY against 10 give 3,
// and the QQQ lot is ignored. A short of 0.5 is refused, since cutting 10.5 to 10 would quietly
// turn it into a purchase, but -0.0000005 counts as nothing held.
TEST(TargetDelta, SnapsTheHeldQuantityAndGuardsShortsAndAvailability) {
  struct Case {
    const char* name;
    double target;
    std::vector<BrokerPosition> positions;
    // Either a signed whole share count, positive to buy and negative to sell, or the error text.
    // Comparing the two expected objects checks which kind came back as well as its content.
    std::expected<std::int64_t, std::string> expected;
  } cases[] = {
      {"nothing held", 10, {}, 10},
      {"held within tolerance", 10, {position("SPY", 10.0000004)}, 0},
      {"half a share cut off", 10, {position("SPY", 9.5)}, 0},
      {"lots are summed", 10, {position("SPY", 3), position("QQQ", 50), position("SPY", 4)}, 3},
      {"sell", 0, {position("SPY", 7)}, -7},
      {"fractional sell cut toward zero", 0, {position("SPY", 7.5)}, -7},
      {"tiny short tolerated", 1, {position("SPY", -0.0000005)}, 1},
      {"short", 10, {position("SPY", -0.5)}, std::unexpected(
           "SPY has a managed short position that requires manual reconciliation")},
      {"NaN holding", 10, {position("SPY", NaN)}, std::unexpected("SPY has an invalid broker position")},
      {"infinite holding", 10, {position("SPY", Inf)}, std::unexpected("SPY has an invalid broker position")},
      {"sell beyond availability", 5, {position("SPY", 6, 2), position("SPY", 4, 1)},
       std::unexpected("SPY requires selling 5 shares but only 3 are currently available")},
      {"fractional availability", 0, {position("SPY", 4, 2.5)},
       std::unexpected("SPY requires selling 4 shares but only 2.5 are currently available")},
      {"availability exactly enough", 5, {position("SPY", 10, 5)}, -5},
      {"one lot without availability skips the check", 5, {position("SPY", 6, 2), position("SPY", 4)}, -5},
      {"buys ignore availability", 20, {position("SPY", 10, 0)}, 10},
      {"huge target saturates", 1e30, {}, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Availability is summed over the lots too: 2 + 1 = 3 cannot serve a sale of 5, while 5 for 5
    // is enough. If one lot has no figure the sum is unknown and the check is left out, so that
    // row sells 5 with only 2 reported.
    EXPECT_EQ(target_delta({"SPY", c.target}, c.positions), c.expected);
  }
}

// A market order needs both the exact type "delayed" and the regular session. The delayed_frozen
// row would fail if the type were matched by its prefix.
TEST(OrderType, MarketOnlyForDelayedQuotesInTheRegularSession) {
  struct Case {
    const char* type;
    TradingSession session;
    std::string_view expected;
  } cases[] = {{"delayed", TradingSession::regular, "MKT"},
               {"delayed", TradingSession::after_hours, "LMT"},
               {"delayed", TradingSession::pre_market, "LMT"},
               {"realtime", TradingSession::regular, "LMT"},
               {"delayed_frozen", TradingSession::regular, "LMT"},
               {"frozen", TradingSession::overnight, "LMT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(order_type_for_quote(quote("SPY", 100, c.type, c.session)), c.expected);
  }
}

// A market order is sized at 103 percent of the quote, raised to the next cent, whatever the side
// or band: 100.001 x 1.03 = 103.00103 gives 103.01. A limit order moves the quote by the band in
// the direction that helps it fill, so 100 with a band of 0.5 gives 100.5 for a buy and 99.5 for a
// sell.
TEST(SizingPrice, MarketOrdersTakeTheCentAboveThreePercentLimitOrdersTheBandToTheNearestCent) {
  struct Case {
    const char* name;
    Quote q;
    const char* side;
    double band;
    double price;
  } cases[] = {
      {"delayed buy", quote("SPY", 100.001, "delayed"), "buy", 0.5, 103.01},
      {"delayed sell", quote("SPY", 100.001, "delayed"), "sell", 0.5, 103.01},
      {"realtime buy", quote("SPY", 100, "realtime"), "buy", 0.5, 100.5},
      {"realtime sell", quote("SPY", 100, "realtime"), "sell", 0.5, 99.5},
      {"delayed after hours uses the band", quote("SPY", 100, "delayed", TradingSession::after_hours), "buy", 0.3,
       100.3},
      {"half a cent rounds up", quote("SPY", 0.125), "buy", 0, 0.13},
      {"only \"buy\" moves up", quote("SPY", 100), "BUY", 1, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 0.125 is exact in binary, so that row is a true tie and 12.5 cents become 13. The side is
    // compared letter for letter: "BUY" in capitals is priced like a sell, 100 less 1 percent =
    // 99.
    EXPECT_DOUBLE_EQ(execution_sizing_price(c.q, c.side, c.band), c.price);
  }
  // The page's planner computes the same products without fused multiply-add.
  EXPECT_EQ(execution_sizing_price(quote("SPY", 100.001, "delayed"), "buy", 0), std::ceil(100.001 * 1.03 * 100) / 100);
}

// A child takes the smaller of the remaining shares and the whole shares that fit the limit: 1000
// / 333 = 3.003 gives 3, or 2 when only 2 remain. If not even one share fits, the result is an
// error and not 0, because a child of 0 shares would never bring the remainder down. Prices of 0
// and NaN end in the same error.
TEST(ChildSize, IsBoundedByTheSingleOrderLimit) {
  struct Case {
    std::uint64_t remaining;
    double price, limit;
    std::expected<std::uint64_t, std::string> expected;
  } cases[] = {
      {10, 333, 1000, 3},
      {2, 333, 1000, 2},
      {10, 1000, 1000, 1},
      {10, 1000.01, 1000, std::unexpected("One protected share exceeds the single-order limit")},
      {10, 0, 1000, std::unexpected("One protected share exceeds the single-order limit")},
      {10, NaN, 1000, std::unexpected("One protected share exceeds the single-order limit")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.price);
    EXPECT_EQ(child_quantity(c.remaining, c.price, c.limit), c.expected);
  }
  // This check tolerates one cent over the limit, which child_quantity does not: a single share at
  // 1000.01 passes here but is refused in the table above. 3 x 333.33 = 999.99 passes, and 3 x
  // 333.34 = 1000.02 is two cents over.
  EXPECT_TRUE(validate_runtime_child_limits(3, 333.33, 1000).has_value());
  EXPECT_TRUE(validate_runtime_child_limits(1, 1000.01, 1000).has_value());
  EXPECT_EQ(validate_runtime_child_limits(3, 333.34, 1000).error(), "Child order exceeds the single-order limit");
}

// One buy and one sell, because the cash check depends on both. SPY is not held, so its whole
// target is bought, and TLT goes down from 20 to 10.
class PlanWalk : public ::testing::Test {
 protected:
  PlanWalk() {
    snapshot.positions = {position("TLT", 20, 20)};
    snapshot.quotes = {quote("SPY", 100), quote("TLT", 50)};
    // Together with 497.50 from the sell this does not cover the buy of 2,512.50, so a test that
    // expects the full plan to pass must set its own cash.
    snapshot.totalCashValue = 2000;
  }
  FreshExecutionSnapshot snapshot;
  // Buy 25 SPY at 100.5 (2,512.50), sell 10 TLT at 49.75 (497.50).
  std::vector<ExecutionTargetRequest> targets{{"SPY", 25}, {"TLT", 10}};
};

TEST_F(PlanWalk, BuysMustBeCoveredBySellsPlusCash) {
  snapshot.totalCashValue = 2015.01;  // 2,512.50 <= 497.50 + 2,015.01 + 0.01
  EXPECT_TRUE(validate_execution_estimate(targets, snapshot, 1000, 0.5).has_value());
  // Now 497.50 + 2,014.98 = 2,512.48, and even with the cent of tolerance the cover stays one cent
  // short. Proceeds are counted at the low end of the band, 49.75 and not 50.
  snapshot.totalCashValue = 2014.98;
  EXPECT_EQ(validate_execution_estimate(targets, snapshot, 1000, 0.5).error(),
            "Buy phase exceeds cash plus bounded sell proceeds");
}

// With NaN, "cost is greater than cash" is false, so a check written that way would let the buys
// through. They may pass only when the cover is shown to be enough.
TEST_F(PlanWalk, CashThatIsNotANumberRefusesTheBuys) {
  snapshot.totalCashValue = NaN;
  EXPECT_EQ(validate_execution_estimate(targets, snapshot, 1000, 0.5).error(),
            "Buy phase exceeds cash plus bounded sell proceeds");
}

TEST_F(PlanWalk, CountsChildrenPerTradeUnderTheLimit) {
  // SPY: 25 shares, 9 per child at 100.5 -> 3; TLT: 10 shares, 20 per child at 49.75 -> 1.
  EXPECT_EQ(estimated_execution_child_count(targets, snapshot, 1000, 0.5), 4u);
  // Only the buy side is added up, without setting the TLT proceeds against it. Neither this sum
  // nor the child count looks at the cash, as the fixture's 2,000 would not cover the plan.
  EXPECT_EQ(required_buy_cash(targets, snapshot, 0.5), 25 * 100.5);
}

// A delta of 0 must finish a target before its quote is looked up, or a completed plan would fail
// over a price it does not need. TLT already stands at 20, and IEF is neither held nor wanted.
TEST_F(PlanWalk, TargetsAlreadyReachedNeedNoQuote) {
  std::vector<ExecutionTargetRequest> reached{{"TLT", 20}, {"IEF", 0}};
  snapshot.quotes.clear();
  EXPECT_TRUE(validate_execution_estimate(reached, snapshot, 1000, 0.5).has_value());
  EXPECT_EQ(estimated_execution_child_count(reached, snapshot, 1000, 0.5), 0u);
  EXPECT_EQ(required_buy_cash(reached, snapshot, 0.5), 0);
}

// Targets are taken in plan order, so the missing QQQ quote is reported although SPY behind it
// could be sized. In the limit row the quote of 100 equals the limit, but the buy is priced at
// 100.5 and no share fits.
TEST_F(PlanWalk, TheFirstFailingTargetEndsTheWalk) {
  struct Case {
    const char* name;
    std::vector<ExecutionTargetRequest> targets;
    double limit;
    std::string error;
  } cases[] = {
      {"no quote", {{"QQQ", 1}, {"SPY", 1}}, 1000, "QQQ has no fresh IBKR quote"},
      {"one share beyond the limit", {{"SPY", 1}}, 100, "One protected share exceeds the single-order limit"},
      {"delta error passes through", {{"TLT", 0}}, 1000, ""},
  };
  // Only 5 of the 20 TLT can be sold, so the delta itself fails, and both walks must hand on its
  // text unchanged.
  snapshot.positions = {position("TLT", 20, 5)};
  cases[2].error = "TLT requires selling 20 shares but only 5 are currently available";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_execution_estimate(c.targets, snapshot, c.limit, 0.5).error(), c.error);
    EXPECT_EQ(estimated_execution_child_count(c.targets, snapshot, c.limit, 0.5).error(), c.error);
  }
  EXPECT_EQ(required_buy_cash({{"QQQ", 1}}, snapshot, 0.5).error(), "QQQ has no fresh IBKR quote");
  // Sells are not priced for the buy cash.
  snapshot.positions = {position("QQQ", 5)};
  // Going from 5 to 1 is a sell, and QQQ still has no quote. The result is 0 and not the error
  // seen above, so sells are skipped before the quote lookup.
  EXPECT_EQ(required_buy_cash({{"QQQ", 1}}, snapshot, 0.5), 0);
}

// The plan walks look each symbol up once; they must still add up every lot of a symbol, in
// order, and price it by its first quote, as the per-child functions do.
TEST_F(PlanWalk, EveryLotOfASymbolCountsAndItsFirstQuotePricesIt) {
  // The SPY lots stand on either side of TLT, so a lookup that stops at the first lot would see 3
  // and not 5. Pricing by the second quote would give 201 a share, 4 shares per child and 5
  // children in place of 3.
  snapshot.positions = {position("SPY", 3, 3), position("TLT", 20, 20), position("SPY", 2, 2)};
  snapshot.quotes = {quote("SPY", 100), quote("TLT", 50), quote("SPY", 200)};
  snapshot.totalCashValue = 0;
  // Buy 20 SPY at 100.5 (2,010), sell 10 TLT at 49.75 (497.50): not covered without cash.
  EXPECT_EQ(target_delta(targets[0], snapshot.positions), 20);
  EXPECT_EQ(required_buy_cash(targets, snapshot, 0.5), 20 * 100.5);
  EXPECT_EQ(estimated_execution_child_count(targets, snapshot, 1000, 0.5), 3u + 1u);
  EXPECT_EQ(validate_execution_estimate(targets, snapshot, 1000, 0.5).error(),
            "Buy phase exceeds cash plus bounded sell proceeds");
  // This is exactly the gap, 1,512.50, so cover that equals the cost passes.
  snapshot.totalCashValue = 2010 - 497.5;
  EXPECT_TRUE(validate_execution_estimate(targets, snapshot, 1000, 0.5).has_value());

  // Selling all five SPY needs every lot's availability; one lot without it leaves the check out.
  const std::vector<ExecutionTargetRequest> exit{{"SPY", 0}};
  snapshot.positions = {position("SPY", 3, 3), position("SPY", 2, 1)};
  const std::string short_of = "SPY requires selling 5 shares but only 4 are currently available";
  EXPECT_EQ(target_delta(exit[0], snapshot.positions).error(), short_of);
  EXPECT_EQ(estimated_execution_child_count(exit, snapshot, 1000, 0.5).error(), short_of);
  snapshot.positions = {position("SPY", 3, 3), position("SPY", 2)};
  // The sale is 5 shares at 99.5, and 1,000 / 99.5 leaves room for 10, so one child is enough.
  EXPECT_EQ(estimated_execution_child_count(exit, snapshot, 1000, 0.5), 1u);
}

// The server clock stands still at 19:54:50 and tests move the close to set the time left.
// Sequential children need (children - 1) x interval + children x fill timeout + buffer.
class Pacing : public ::testing::Test {
 protected:
  Pacing() {
    request.childOrderIntervalSeconds = 5;
    request.sessionSafetyBufferSeconds = 120;
    clock.session = TradingSession::regular;
    clock.serverTime = "2025-03-10T19:54:50Z";
  }
  IbkrExecutionRequest request;  // fill timeout absent: 60 s
  MarketClock clock;
};

// Time left is counted in whole seconds, cut down, and may equal the need: 310 s passes, 309.9 s
// does not. In single mode the batch counts as one child whatever its size, which is why three
// children pass with 180 s. A close that already lies behind the server time must fail and not
// become a large positive span.
TEST_F(Pacing, ThreeChildrenNeedIntervalsFillTimeoutsAndTheBuffer) {
  // 2 x 5 + 3 x 60 + 120 = 310 s.
  struct Case {
    const char* close;
    std::uint64_t children;
    PacingMode mode;
    bool passes;
  } cases[] = {
      {"2025-03-10T20:00:00Z", 3, PacingMode::sequential, true},       // 310 s
      {"2025-03-10T19:59:59.9Z", 3, PacingMode::sequential, false},    // 309.9 s counts 309
      {"2025-03-10T15:59:59-04:00", 3, PacingMode::sequential, false}, // offsets are instants
      {"2025-03-10T19:57:50Z", 3, PacingMode::single, true},           // 180 s: 60 + 120
      {"2025-03-10T19:57:49Z", 1, PacingMode::single, false},
      {"2025-03-10T19:57:50Z", 1, PacingMode::sequential, true},
      {"2025-03-10T19:54:00Z", 1, PacingMode::single, false},          // already past the close
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.close);
    clock.sessionClose = c.close;
    auto result = validate_session_pacing(request, clock, c.children, c.mode);
    EXPECT_EQ(result.has_value(), c.passes);
    if (!result) {
      EXPECT_EQ(result.error(), "The execution batch cannot finish before the Regular session safety buffer");
    }
  }
}

// With the default of 60 s this close would just be met, 60 + 120 = 180, so the first refusal
// shows that the timeout in the request is the one being used.
TEST_F(Pacing, UsesTheEffectiveFillTimeout) {
  clock.sessionClose = "2025-03-10T19:57:50Z";  // 180 s left
  request.fillTimeoutSeconds = 1000;            // clamped to 180: needs 300 s
  EXPECT_FALSE(validate_session_pacing(request, clock, 1, PacingMode::single).has_value());
  request.fillTimeoutSeconds = 0;  // raised to 5: needs 125 s
  EXPECT_TRUE(validate_session_pacing(request, clock, 1, PacingMode::single).has_value());
}

// With no children the check succeeds before it reads either time, so an empty plan passes even in
// a closed market. With one child an unreadable time gets an error of its own and is not treated
// as no time left. The session named in the last message follows clock.session.
TEST_F(Pacing, NeedsReadableTimesUnlessThereIsNothingToPlace) {
  clock.session = TradingSession::closed;
  clock.sessionClose = "";
  EXPECT_TRUE(validate_session_pacing(request, clock, 0, PacingMode::sequential).has_value());
  EXPECT_EQ(validate_session_pacing(request, clock, 1, PacingMode::single).error(), "IBKR session close is unavailable");
  clock.sessionClose = "2025-03-10T20:00:00Z";
  clock.serverTime = "2025-03-10 19:00";
  EXPECT_EQ(validate_session_pacing(request, clock, 1, PacingMode::single).error(), "IBKR server time is unavailable");
  clock.serverTime = "2025-03-10T19:59:00Z";
  clock.session = TradingSession::after_hours;
  EXPECT_EQ(validate_session_pacing(request, clock, 1, PacingMode::single).error(),
            "The execution batch cannot finish before the AfterHours session safety buffer");
}

// The number of children times 60 s does not fit in 64 bits. A wrapped product could look like a
// short wait and let the batch through.
TEST_F(Pacing, AHugeChildCountCannotWrapAround) {
  clock.sessionClose = "2025-03-10T20:00:00Z";
  EXPECT_FALSE(
      validate_session_pacing(request, clock, std::numeric_limits<std::uint64_t>::max(), PacingMode::sequential)
          .has_value());
}

}  // namespace
}  // namespace planning

namespace planning {
namespace {

// SPY costs 500 and TLT 100, which keeps the share counts easy to follow. derive passes money per
// symbol straight to the inner step, so the strategy weights play no part until SignedDerivation.
class Derivation : public ::testing::Test {
 protected:
  Derivation() {
    request.driftPercent = 5;
    request.minimumRebalanceNotional = 0;
    snapshot.netLiquidation = 100000;
    snapshot.quotes = {quote("SPY", 500), quote("TLT", 100)};
  }

  // The requested quantities default to 0 because only their symbols matter to the result.
  std::expected<std::vector<ExecutionTargetRequest>, std::string> derive(
      std::unordered_map<std::string, double> desired, std::vector<ExecutionTargetRequest> requested = {
                                                           {"SPY", 0}, {"TLT", 0}}) {
    return detail::targets_from_desired_values(request, desired, requested, symbols, snapshot);
  }

  // Folds targets and errors into one string so that one comparison covers both. Each target
  // leaves a space behind it, hence the space at the end of the expected texts, and an empty plan
  // gives an empty string.
  static std::string text(const std::expected<std::vector<ExecutionTargetRequest>, std::string>& targets) {
    if (!targets) return "error: " + targets.error();
    std::string out;
    for (const auto& t : targets.value()) out += t.symbol + "=" + shortest_decimal(t.targetQuantity) + " ";
    return out;
  }

  IbkrExecutionRequest request;
  FreshExecutionSnapshot snapshot;
  std::vector<std::string> symbols{"SPY", "TLT"};
};

// Money divided by price is cut to whole shares, and the holding stays the target when the change
// is inside the drift band or under the minimum notional. With 48 SPY held the gap is 500 on
// 24,500, about 2 percent, and nothing moves. The row with 10 shares trades although 1,000 is just
// 1 percent of net liquidation, so the 5 percent band is not measured against the whole account.
TEST_F(Derivation, WholeSharesWithTheDriftBandMinimumNotionalAndFullExits) {
  using Targets = std::vector<ExecutionTargetRequest>;
  struct Case {
    const char* name;
    std::vector<BrokerPosition> positions;
    double minimum;
    std::unordered_map<std::string, double> desired;
    Targets requested;
    std::string expected;
  } cases[] = {
      // 100,000 x 50 % x (1 - 2 %) x 0.5 = 24,500 at 500 a share.
      {"nothing held", {}, 0, {{"SPY", 24500}}, Targets{{"SPY", 0}}, "SPY=49 "},
      {"inside the drift band", {position("SPY", 48)}, 0, {{"SPY", 24500}}, Targets{{"SPY", 0}}, "SPY=48 "},
      {"fractional holding inside the band rounds", {position("SPY", 48.5)}, 0, {{"SPY", 24500}},
       Targets{{"SPY", 0}}, "SPY=49 "},
      {"full exit ignores the minimum notional", {position("TLT", 3)}, 1000, {{"SPY", 24500}},
       Targets{{"SPY", 0}, {"TLT", 0}}, "SPY=49 TLT=0 "},
      {"9 shares: 900.01 < 1,000", {position("TLT", 1)}, 1000, {{"TLT", 1099}}, Targets{{"TLT", 0}}, "TLT=1 "},
      {"10 shares: 1,000.01 >= 1,000", {position("TLT", 1)}, 1000, {{"TLT", 1100}}, Targets{{"TLT", 0}},
       "TLT=11 "},
      {"neither held nor wanted", {position("TLT", 0.0000005)}, 0, {{"SPY", 24500}}, Targets{{"SPY", 0}},
       "SPY=49 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snapshot.positions = c.positions;
    request.minimumRebalanceNotional = c.minimum;
    // 1099 / 100 is cut to 10 shares, 9 more than held, and that stays under the minimum; 1100
    // gives 11 and a change of 10, which reaches it. Closing 3 TLT is worth only 300 yet goes
    // through, otherwise small remainders could not be sold. The dust of 0.0000005 TLT needs no
    // target, so its absence from the request is no error.
    EXPECT_EQ(text(derive(c.desired, c.requested)), c.expected);
  }
}

// The quantity comes from the desired value, so a request for 7 still gives 49. The symbols must
// match in both directions: an extra one is called inactive, and one that is needed but not
// requested is called missing.
TEST_F(Derivation, RequestTargetsOnlyCrossCheckSymbols) {
  EXPECT_EQ(text(derive({{"SPY", 24500}}, {{"SPY", 7}})), "SPY=49 ");
  EXPECT_EQ(text(derive({{"SPY", 24500}}, {{"SPY", 49}, {"TLT", 0}})),
            "error: Renderer execution plan contains an inactive signed target");
  EXPECT_EQ(text(derive({}, {{"SPY", 0}})), "error: Renderer execution plan contains an inactive signed target");
  EXPECT_EQ(text(derive({}, {})), "");
  // A symbol that needs a target fails before its quote is looked at.
  snapshot.quotes.clear();
  // This request is wrong both ways, with SPY missing and TLT inactive, and the missing target is
  // the one reported.
  EXPECT_EQ(text(derive({{"SPY", 24500}}, {{"TLT", 0}})),
            "error: SPY: renderer target is missing from the signed execution plan");
  EXPECT_EQ(text(derive({{"SPY", 24500}}, {{"SPY", 0}})), "error: SPY has no fresh IBKR quote");
}

// The plan walks do the opposite and take the first quote. At 250 the result would be 98 shares,
// so 49 shows that the later price replaced the earlier one.
TEST_F(Derivation, TheLastQuoteOfASymbolPricesIt) {
  snapshot.quotes = {quote("SPY", 250), quote("SPY", 500)};
  EXPECT_EQ(text(derive({{"SPY", 24500}}, {{"SPY", 0}})), "SPY=49 ");
}

// The desired value arrives ready-made here, so 24,500 / 500 could be worked out without net
// liquidation. The refusal has to come from a check of its own.
TEST_F(Derivation, RefusesWithoutAUsableNetLiquidation) {
  snapshot.positions = {position("SPY", 48)};
  for (double net : {0.0, -100000.0, NaN, Inf}) {
    SCOPED_TRACE(net);
    snapshot.netLiquidation = net;
    EXPECT_EQ(text(derive({{"SPY", 24500}}, {{"SPY", 0}})), "error: IBKR net liquidation is unavailable");
  }
}

TEST_F(Derivation, RefusesTargetsThatAreNotShareCounts) {
  // A short holding left alone below the minimum notional would be a negative target.
  snapshot.positions = {position("TLT", -5)};
  // Five short TLT are worth 500, which is under this minimum, so the rule against small trades
  // alone would return -5 as the target.
  request.minimumRebalanceNotional = 1000;
  EXPECT_EQ(text(derive({}, {{"TLT", 0}})),
            "error: TLT has a managed short position that requires manual reconciliation");
  // A price of zero or not a number gives no share count.
  snapshot.positions.clear();
  request.minimumRebalanceNotional = 0;
  // Dividing by 0 gives infinity and dividing by NaN gives NaN. Forced into an integer, these
  // would become a huge target or a full exit.
  for (double price : {0.0, NaN}) {
    SCOPED_TRACE(price);
    snapshot.quotes = {quote("SPY", price)};
    EXPECT_EQ(text(derive({{"SPY", 24500}}, {{"SPY", 0}})), "error: SPY has an invalid share target");
  }
}

}  // namespace
}  // namespace planning

namespace planning {
namespace {

// The mode is set from the positions, so the two fields cannot contradict each other in a test.
VerifiedStrategyExecutionInput strategy(double allocation, std::vector<SignedTargetPosition> positions) {
  VerifiedStrategyExecutionInput v;
  v.allocation_percent = allocation;
  v.payload.target_positions = std::move(positions);
  v.payload.target_mode = v.payload.target_positions.empty() ? "cash" : "positions";
  return v;
}

class SignedDerivation : public Derivation {};

TEST_F(SignedDerivation, DesiredValuesComeFromAllocationBufferAndWeights) {
  request.cashBufferPercent = 2;
  // 100,000 x 50 % x 98 % x 0.5 = 24,500 at 500 a share.
  const std::vector<VerifiedStrategyExecutionInput> one{strategy(50, {{"SPY", 0.5}})};
  auto targets = derive_signed_execution_targets(request, one, {{"SPY", 0}}, symbols, snapshot);
  EXPECT_EQ(text(targets), "SPY=49 ");
  snapshot.positions = {position("SPY", 48)};
  targets = derive_signed_execution_targets(request, one, {{"SPY", 0}}, symbols, snapshot);
  EXPECT_EQ(text(targets), "SPY=48 ");

  // Strategies add up per symbol; a cash strategy and positions outside the execution symbols
  // add nothing. SPY: (24,500 + 100,000 x 20 % x 98 % x 0.25 = 4,900) / 500 = 58.8 -> 58;
  // TLT: 100,000 x 20 % x 98 % x 0.75 = 14,700 / 100 = 147.
  snapshot.positions.clear();
  // QQQ is not among the execution symbols. Its half of the first strategy is dropped and is not
  // spread over SPY or TLT.
  const std::vector<VerifiedStrategyExecutionInput> three{
      strategy(50, {{"SPY", 0.5}, {"QQQ", 0.5}}), strategy(10, {}), strategy(20, {{"SPY", 0.25}, {"TLT", 0.75}})};
  targets = derive_signed_execution_targets(request, three, {{"SPY", 0}, {"TLT", 0}}, symbols, snapshot);
  EXPECT_EQ(text(targets), "SPY=58 TLT=147 ");
}

// With a net liquidation of 0 each desired value would be 0 as well, which looks like a signed
// plan to hold nothing and would sell all 48 SPY. The error keeps a failed account reading from
// becoming that sale.
TEST_F(SignedDerivation, AMissingNetLiquidationIsNotAFullExit) {
  snapshot.positions = {position("SPY", 48)};
  snapshot.netLiquidation = 0;
  const std::vector<VerifiedStrategyExecutionInput> one{strategy(50, {{"SPY", 0.5}})};
  EXPECT_EQ(text(derive_signed_execution_targets(request, one, {{"SPY", 0}}, symbols, snapshot)),
            "error: IBKR net liquidation is unavailable");
}

}  // namespace
}  // namespace planning
