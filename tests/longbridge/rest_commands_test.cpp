// The snapshot and reconciliation commands through the command table, against the fake broker at
// the test profile's origin.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/records.hpp"
#include "longbridge/oauth/operation_lock.hpp"
#include "longbridge/oauth/session.hpp"
#include "longbridge/rest/rest_support.hpp"
#include "shell/headless_shell.hpp"
#include "support/command_call.hpp"
#include "support/moved_wall_clock.hpp"

namespace {

namespace lb = longbridge;
using fake_longbridge::Fault;
using longbridge_rest_test::LOCAL_ACCOUNT_HASH;
using records::Json;

// The test profile's broker origin; this program runs in a network namespace of its own.
constexpr std::uint16_t PROFILE_PORT = 18795;

// Drives the commands through a headless shell, against a fake broker that reads the same movable
// clock as the program. Member order matters: the broker's clock callback reads the clock member,
// so the clock has to be declared first, which also makes it outlive the broker.
class LongbridgeCommands : public ::testing::Test {
 protected:
  // The stored session lives outside the fixture object, so it is cleared before a test as well as
  // after it. One left over from an earlier run would let the tests that expect an authorization
  // error pass the session check.
  void SetUp() override { ASSERT_TRUE(lb::session_store::clear_session()); }
  void TearDown() override { (void)lb::session_store::clear_session(); }

  // Tokens come from the fake broker itself, so it recognises them when a command sends them. The
  // stored expiry is the program's present time plus the given seconds. The assertion inside ends
  // this helper alone; the test that called it goes on.
  void store_session(std::int64_t seconds = 3600) {
    const auto issued = fake.issue(seconds);
    ASSERT_TRUE(lb::session_store::save_session({issued.access_token, issued.refresh_token, "Bearer", "6 10 11",
                                                 std::string(longbridge_rest_test::LOCAL_ACCOUNT_ID),
                                                 lb::now_epoch_seconds() + seconds}));
  }

  test_support::CommandAnswer call(std::string_view name, Json args) {
    return test_support::call_command(shell, name, test_support::JsonValue(args), std::chrono::seconds(30));
  }

  // The program's clock, and the broker's with it, as a test that moves time moves them.
  test_support::MovedWallClock clock;
  // The port is fixed because the commands go to the profile's origin and are told no other
  // address. The clock is handed over as a callback, not as a value, so a move made in the middle
  // of a test also reaches the broker.
  fake_longbridge::FakeLongbridge fake{[this] {
    fake_longbridge::FakeLongbridge::Options options{PROFILE_PORT, std::string(longbridge_test::CLIENT_ID), std::nullopt};
    options.clock = [this] { return clock.unix_seconds(); };
    return options;
  }()};
  shell::HeadlessShell shell{std::filesystem::temp_directory_path()};
};

// The empty journal is the second half of the check: the command stopped on the missing session
// before it sent the broker any request, a token request included.
TEST_F(LongbridgeCommands, SnapshotNeedsASessionAndNeverAuthorizes) {
  const auto answer = call("longbridge_read_snapshot", {{"quoteSymbols", {"AAPL"}}});
  EXPECT_EQ(answer.error, "Longbridge OAuth authorization is required");
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(LongbridgeCommands, SnapshotAnswersTheAccountWithQuoteIssuesWhileQuotesCannotBeRead) {
  store_session();
  // Net liquidation below is 1'000 in cash plus 2 shares at their cost of 500, which makes 2'000.
  fake.broker().set_cash(1'000);
  fake.broker().add_holding({"SPY.US", 2, 2, 500});
  // Failing the read of today's orders must not fail the snapshot. It still answers, and marks the
  // open orders as unknown so that they are not taken for none.
  fake.fault("GET /v1/trade/order/today", Fault::unauthorized);
  // The three entries come down to one symbol: the first two are both QQQ once trimmed and
  // upper-cased, and the empty one is dropped. The held SPY makes the second issue.
  const auto answer = call("longbridge_read_snapshot", {{"quoteSymbols", {" qqq", "QQQ", ""}}});
  ASSERT_TRUE(answer.ok) << answer.error;
  const auto& v = answer.value;
  EXPECT_EQ(v.at("/localAccountHash"), LOCAL_ACCOUNT_HASH);
  EXPECT_EQ(v.at("/netLiquidation"), 2'000.0);
  EXPECT_EQ(v.at("/openOrdersUnknown"), true);
  EXPECT_EQ(v.at("/positions").text(), R"([{"symbol":"SPY","quantity":2.0,"availableQuantity":2.0,"averageCost":500.0}])");
  // The asked symbols normalised and joined with the held ones; each without a price yet.
  ASSERT_EQ(v.at("/quoteIssues").size(), 2u);
  EXPECT_EQ(v.at("/quoteIssues/0/symbol"), "QQQ");
  EXPECT_EQ(v.at("/quoteIssues/1/symbol"), "SPY");
  // Compared as text because -0.0 and 0.0 are equal as numbers; the sign would go unnoticed in a
  // numeric comparison.
  EXPECT_EQ(v.at("/grossPositionValue").text(), "-0.0");
}

// With 100 seconds left the token has not expired yet, but that is too close to the end for the
// command to use it. The refresh must therefore be the first request in the journal.
TEST_F(LongbridgeCommands, SnapshotRefreshesAnExpiringSessionFirst) {
  store_session(100);
  const auto answer = call("longbridge_read_snapshot", {{"quoteSymbols", Json::array()}});
  ASSERT_TRUE(answer.ok) << answer.error;
  const auto journal = fake.journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal[0].route(), "POST /oauth2/token");
}

// A token stored one day is dead by the next, whichever way the day came: the session is judged
// by the program's one clock, which the test moved, never by the machine's.
TEST_F(LongbridgeCommands, TheNextDaysSnapshotRefreshesTheTokenThatDiedOvernight) {
  store_session(3600);
  // Twenty hours on, a token stored for one hour is long dead by the moved clock, though hardly a
  // moment has passed on the machine's.
  clock.move_to(std::chrono::hours(20));
  const auto answer = call("longbridge_read_snapshot", {{"quoteSymbols", Json::array()}});
  ASSERT_TRUE(answer.ok) << answer.error;
  const auto journal = fake.journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal[0].route(), "POST /oauth2/token");
  const auto refreshed = lb::session_store::load_session();
  // Two checks in one: the store could be read, and it held a session.
  ASSERT_TRUE(refreshed && *refreshed);
  // The new expiry must be an hour from the moved time. Counted from the machine's clock it would
  // be about twenty hours short, far outside the tolerance of 5 seconds.
  EXPECT_NEAR(static_cast<double>((*refreshed)->access_token_expires_at), static_cast<double>(clock.unix_seconds() + 3600), 5);
}

// An empty list is answered at once, even for an account hash that matches nothing. One order in
// the list is enough to make the session necessary.
TEST_F(LongbridgeCommands, ReconciliationOfNothingNeedsNoSession) {
  const auto answer = call("longbridge_reconcile_orders", {{"request", {{"localAccountHash", "x"}, {"orders", Json::array()}}}});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value.text(), "[]");
  EXPECT_EQ(call("longbridge_reconcile_orders",
                 {{"request", {{"localAccountHash", LOCAL_ACCOUNT_HASH}, {"orders", {{"c", nullptr, 1}}}}}})
                .error,
            "Longbridge OAuth authorization is required");
}

// No order id is given in either request, so the remark is what links the order to the child. The
// first form names its fields, out of order and with an unknown one that is ignored; the second
// gives the same values by position.
TEST_F(LongbridgeCommands, ReconciliationFindsAChildByItsRemarkInEitherForm) {
  store_session();
  fake_longbridge::SeededOrder order;
  order.order_id = "8100";
  order.status = "FilledStatus";
  order.quantity = "2";
  order.executed_quantity = "2";
  order.executed_price = "187.5";
  order.remark = "Ventorel i-7:buy:AAPL:1";
  fake.broker().seed(order);
  const Json expected = Json::parse(
      R"([{"childId":"i-7:buy:AAPL:1","orderId":"8100","status":"Filled","filledQuantity":2.0,)"
      R"("averageFillPrice":187.5,"completedAt":"2023-11-14T22:13:20Z","evidence":"order_detail"}])");
  const auto by_keys = call("longbridge_reconcile_orders",
                            {{"request", {{"orders", {{{"requestedQuantity", 2}, {"childId", "i-7:buy:AAPL:1"}}}},
                                          {"localAccountHash", LOCAL_ACCOUNT_HASH},
                                          {"ignored", true}}}});
  ASSERT_TRUE(by_keys.ok) << by_keys.error;
  EXPECT_EQ(Json::parse(by_keys.value.text()), expected);
  const auto by_position = call("longbridge_reconcile_orders",
                                {{"request", {LOCAL_ACCOUNT_HASH, {{"i-7:buy:AAPL:1", nullptr, 2}}}}});
  ASSERT_TRUE(by_position.ok) << by_position.error;
  EXPECT_EQ(Json::parse(by_position.value.text()), expected);
}

TEST_F(LongbridgeCommands, UnreadableReconciliationRequestsFailBeforeTheLockIsTaken) {
  lb::operation_lock::Guard held;  // were the lock taken, the calls would wait for ever
  struct Row {
    Json request;
    std::string reason;
  };
  // The positional rows spell out their arrays because a braced pair that begins with a string
  // would be read as an object entry. There {"c", nullptr} would become a key with a null value
  // instead of a target with two elements.
  const std::vector<Row> rows = {
      {{{"localAccountHash", "h"}, {"orders", {{{"childId", "c"}, {"orderId", 123}, {"requestedQuantity", 1}}}}},
       "invalid type: integer `123`, expected a string"},
      {{{"localAccountHash", "h"}, {"orders", {{{"childId", "c"}}}}}, "missing field `requestedQuantity`"},
      {{{"orders", Json::array()}}, "missing field `localAccountHash`"},
      {Json::array({"h", Json::array({Json::array({"c", nullptr})})}), "invalid length 2, expected struct LongbridgeOrderReconciliationTarget with 3 to 4 elements"},
      {Json::array({"h"}), "invalid length 1, expected struct LongbridgeOrderReconciliationRequest with 2 elements"},
      {{{"localAccountHash", "h"}, {"orders", {{{"childId", "c"}, {"requestedQuantity", "1"}}}}},
       "invalid type: string \"1\", expected f64"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request.dump());
    const auto answer = call("longbridge_reconcile_orders", {{"request", row.request}});
    // The whole text is compared, so the prefix that names the argument and the command is fixed
    // along with the reason.
    EXPECT_EQ(answer.error, "invalid args `request` for command `longbridge_reconcile_orders`: " + row.reason);
  }
}

}  // namespace
