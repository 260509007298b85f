// The broker's trade limit (30 calls in any 30 seconds, 0.02 s apart, else HTTP 429) against the
// strict fake, through the real core: the pacer's rule on its own, then a long fill, a six-child
// rebalance whose positions show late and a reconciliation of 40 children, all inside the limit
// with their true outcomes, and refused or dropped reads during a fill wait that never leave an
// order working unfollowed. The fake's limit, its orders' steps and its positions' lag run on the
// test's monotonic clock, which the program's pacer and deadlines read too: the limit stays the
// broker's own, and the time it takes passes without the test waiting for it.
#include <gtest/gtest.h>

#include "longbridge/execution.hpp"
#include "longbridge/execution_support.hpp"
#include "longbridge/http/pacer.hpp"
#include "longbridge/rest/reconcile.hpp"
#include "longbridge/rest/rest.hpp"

namespace longbridge_execution_test {
namespace {

using fake_longbridge::Fault;
using fake_longbridge::OrderScript;
using fake_longbridge::OrderStep;
using planning::TradingSession;

TEST(Pacer, KeepsThirtyCallsInAnyThirtySecondsTwentyMillisecondsApartWithoutStalling) {
  std::chrono::milliseconds now{0};
  lb::http::Pacer pacer;
  pacer.set_clock({[&] { return std::chrono::steady_clock::time_point(now); },
                   [&](std::chrono::milliseconds d) { now += d; }});
  struct Row {
    const char* name;
    std::chrono::milliseconds call;  // how long each call takes
    std::chrono::milliseconds gap;   // how long the caller waits before asking again
  };
  for (const Row row : {Row{"calls asked back to back", 5ms, 0ms}, Row{"slow calls", 400ms, 0ms},
                        Row{"a caller that asks every second", 5ms, 1000ms}}) {
    SCOPED_TRACE(row.name);
    pacer.reset();
    now += 1h;
    std::vector<std::chrono::milliseconds> starts;
    std::vector<std::chrono::milliseconds> ends;
    for (int i = 0; i < 90; ++i) {
      now += row.gap;
      auto turn = pacer.turn();
      starts.push_back(now);
      now += row.call;
      ends.push_back(now);
    }
    for (std::size_t i = 1; i < starts.size(); ++i) {
      EXPECT_GE(starts[i] - ends[i - 1], 20ms) << i;
      // Never a stall: at most one interval of 1.25 s past what the caller itself took.
      EXPECT_LE(starts[i] - ends[i - 1], std::max(1250ms, row.gap + 20ms)) << i;
    }
    // A call starts a whole window after the end of the 30th before it.
    for (std::size_t i = 30; i < starts.size(); ++i) EXPECT_GE(starts[i] - ends[i - 30], 30s) << i;
  }
  // The burst: six calls at once, then one per 1.25 s.
  pacer.reset();
  now = 0ms;
  std::vector<std::chrono::milliseconds> starts;
  for (int i = 0; i < 8; ++i) {
    auto turn = pacer.turn();
    starts.push_back(now);
  }
  EXPECT_EQ(starts, (std::vector<std::chrono::milliseconds>{0ms, 20ms, 40ms, 60ms, 80ms, 100ms, 1250ms, 2500ms}));
}

TEST(Pacer, HoldsBackAfterARefusalDoublingUpToEightSeconds) {
  std::chrono::milliseconds now{0};
  lb::http::Pacer pacer;
  pacer.set_clock({[&] { return std::chrono::steady_clock::time_point(now); },
                   [&](std::chrono::milliseconds d) { now += d; }});
  std::vector<std::chrono::milliseconds> holds;
  std::vector<std::chrono::milliseconds> starts;
  for (int i = 0; i < 6; ++i) {
    auto turn = pacer.turn();
    starts.push_back(now);
    holds.push_back(turn.refused());
  }
  EXPECT_EQ(holds, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 8s, 8s}));
  EXPECT_EQ(starts, (std::vector<std::chrono::milliseconds>{0s, 1s, 3s, 7s, 15s, 23s}));
  // An answer that is not a refusal starts the count again.
  { auto turn = pacer.turn(); }
  auto turn = pacer.turn();
  EXPECT_EQ(turn.refused(), 1s);
}

lb::LongbridgeChildOrder buy(std::string id, std::uint64_t quantity) {
  return {std::move(id), "SPY", "buy", quantity, 100, TradingSession::regular};
}

// The broker's clock follows the test's monotonic clock, so its orders fill and its positions
// show on time as the program's waits and the pacer's waits make it pass.
class AtTheLimit : public WithBroker {
 protected:
  void SetUp() override {
    WithBroker::SetUp();
    fake.broker().set_clock(
        [this] { return START_UNIX + std::chrono::duration_cast<std::chrono::seconds>(time.monotonic()).count(); });
  }

  // 10 SPY at 100 and cash to buy more, for one child at a time.
  void child_account() {
    fake.broker().set_cash(50'000);
    fake.broker().add_holding({"SPY.US", 10, std::nullopt, 100});
    quotes.prices = {{"SPY", 100}};
  }

  std::string run_child(const lb::LongbridgeChildOrder& c, std::int64_t delta_before) {
    lb::ChildContext context{settings, session, prepared, &progress, env};
    auto stop = lb::submit_and_wait(context, prepared.targets[0], c, delta_before, submitted, receipts);
    return stop ? *stop : "ok";
  }

  std::size_t working_orders() {
    std::size_t n = 0;
    for (const auto& order : fake.broker().orders())
      n += order.status != "FilledStatus" && order.status != "CanceledStatus" && order.status != "RejectedStatus";
    return n;
  }

  planning::PreparedExternalExecution prepared = one_target_run(60);
  std::uint64_t submitted = 0;
  std::vector<lb::LongbridgeOrderReceipt> receipts;
};

TEST_F(AtTheLimit, AFillThatTakesFortySecondsIsFollowedToItsFillInsideTheLimit) {
  // Before pacing, a read a second and the calls around it met a 429 some 22 s in, and the
  // order was left working.
  child_account();
  fake.broker().script("SPY.US",
                       {{{"NewStatus", 0, std::nullopt}, {"FilledStatus", 12, std::nullopt}}, {}, false, false, 40});
  EXPECT_EQ(run_child(buy("i-25:buy:SPY:1", 12), 12), "ok");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].status, "Filled");
  EXPECT_EQ(receipts[0].filledQuantity, 12);
  EXPECT_EQ(working_orders(), 0u);
  EXPECT_EQ(fake.limit().refused(), 0u);
  EXPECT_LE(fake.limit().peak_in_window(), 30u);
  EXPECT_GE(fake.limit().least_spacing(), 20ms);
  // The reads did wait for the limit, and the fill was seen within a second or two of it.
  EXPECT_GT(time.paced(), 500ms);
  EXPECT_GE(time.monotonic(), 40s);
  EXPECT_LT(time.monotonic(), 44s);
  EXPECT_EQ(count("DELETE /v1/trade/order"), 0u);
}

TEST_F(AtTheLimit, ASixChildRebalanceWhosePositionsShowLateEndsOnItsTargets) {
  auto& broker = fake.broker();
  broker.set_cash(10'000);
  broker.add_holding({"SPY.US", 40, std::nullopt, 500});
  broker.add_holding({"QQQ.US", 50, std::nullopt, 400});
  broker.set_mark("TLT.US", 100);
  // Every fill reaches the positions four seconds after it happened. Before pacing, the second
  // child's wait for its position met a 429 and the run left it working.
  broker.set_lag_seconds(4);
  quotes.prices = {{"SPY", 500}, {"QQQ", 400}, {"TLT", 100}};
  // Sell 14 SPY and 17 QQQ, buy 225 TLT in children of at most 69, a second apart.
  auto request = signed_request({{"SPY", 0.26}, {"QQQ", 0.27}, {"TLT", 0.45}});
  request.maxSingleOrderNotional = 7'000;
  request.childOrderIntervalSeconds = 1;
  auto receipt = lb::execute_rebalance(request, &progress, env);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->status, "filled") << receipt->message;
  EXPECT_EQ(receipt->sellOrders.size(), 2u);
  EXPECT_EQ(receipt->buyOrders.size(), 4u);
  double tlt = 0;
  for (const auto& order : broker.orders())
    if (order.symbol == "TLT.US") tlt += order.executed_quantity;
  EXPECT_EQ(tlt, 225);
  EXPECT_EQ(working_orders(), 0u);
  EXPECT_EQ(fake.limit().refused(), 0u);
  EXPECT_LE(fake.limit().peak_in_window(), 30u);
}

TEST_F(AtTheLimit, AReconciliationOfFortyChildrenReadsEveryOneInsideTheLimit) {
  lb::LongbridgeOrderReconciliationRequest request;
  request.localAccountHash = std::string(LOCAL_ACCOUNT_HASH);
  for (int i = 0; i < 40; ++i) {
    const std::string id = std::to_string(702'000'000'000'000'000 + i);
    const std::string child_id = "i-9:buy:SPY:" + std::to_string(i + 1);
    fake_longbridge::SeededOrder order;
    order.order_id = id;
    order.symbol = "SPY.US";
    order.status = i % 4 == 3 ? "CanceledStatus" : "FilledStatus";
    order.quantity = "10";
    order.executed_quantity = i % 4 == 3 ? "3" : "10";
    order.executed_price = "100";
    order.remark = "Ventorel " + child_id;
    order.updated_at = std::to_string(START_UNIX);
    fake.broker().seed(order);
    lb::LongbridgeOrderReconciliationTarget target;
    target.childId = child_id;
    if (i % 2 == 0) target.orderId = id;  // the rest are found by their remark
    target.requestedQuantity = 10;
    request.orders.push_back(target);
  }
  // Before pacing, the 27th read met a 429 and the whole reconciliation failed.
  auto answers = lb::reconcile_with_session(settings, session, request, env.clock);
  ASSERT_TRUE(answers) << answers.error();
  ASSERT_EQ(answers->size(), 40u);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const auto& answer = (*answers)[i];
    EXPECT_EQ(answer.orderId, std::to_string(702'000'000'000'000'000 + i));
    EXPECT_EQ(answer.status, i % 4 == 3 ? "Cancelled" : "Filled");
    EXPECT_EQ(answer.filledQuantity, i % 4 == 3 ? 3 : 10);
    EXPECT_EQ(answer.evidence, "order_detail");
  }
  // Today's orders once and forty details: more than one window holds.
  EXPECT_EQ(fake.journal().size(), 41u);
  EXPECT_EQ(fake.limit().refused(), 0u);
  EXPECT_LE(fake.limit().peak_in_window(), 30u);
  EXPECT_GE(time.monotonic(), 30s);
}

TEST_F(AtTheLimit, RefusedOrDroppedReadsDuringTheFillWaitNeverAbandonTheOrder) {
  struct Row {
    const char* name;
    Fault fault;
    int times;
    OrderScript script;
    std::string outcome;
    std::string status;  // of the receipt
  };
  const OrderScript fills_later{
      {{"NewStatus", 0, std::nullopt}, {"FilledStatus", 12, std::nullopt}}, {}, false, false, 3};
  const OrderScript never_fills{{{"NewStatus", 0, std::nullopt}}, {}};
  const std::vector<Row> rows = {
      {"two reads refused for the rate limit", Fault::rate_limited, 2, fills_later, "ok", "Filled"},
      {"a read whose connection drops", Fault::drop_before_head, 1, fills_later, "ok", "Filled"},
      {"a read answered 500", Fault::server_error, 1, fills_later, "ok", "Filled"},
      // Not one read gets through before the fill timeout: the order is cancelled there all the
      // same, and the cancel confirmed.
      {"every read refused to the timeout", Fault::rate_limited, 1000, never_fills,
       "A Longbridge buy child did not fill completely; remaining buy orders were stopped", "Cancelled"},
      {"every read dropped to the timeout", Fault::drop_before_head, 1000, never_fills,
       "A Longbridge buy child did not fill completely; remaining buy orders were stopped", "Cancelled"},
  };
  child_account();
  prepared.fillTimeoutSeconds = 8;
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake.broker().script("SPY.US", row.script);
    fake.fault("GET /v1/trade/order", row.fault, row.times);
    const auto cancels = count("DELETE /v1/trade/order");
    // The broker is readable again once the cancel went through, so the cancel can be confirmed.
    fake.after("DELETE /v1/trade/order", cancels + 1, [this] { fake.clear_faults("GET /v1/trade/order"); });
    const auto filed = receipts.size();
    const auto next = buy("i-25:buy:SPY:" + std::to_string(++n), 12);
    EXPECT_EQ(run_child(next, 12), row.outcome);
    ASSERT_EQ(receipts.size(), filed + 1);
    EXPECT_EQ(receipts.back().status, row.status);
    EXPECT_EQ(count("DELETE /v1/trade/order"), cancels + (row.status == "Cancelled" ? 1 : 0));
    EXPECT_EQ(working_orders(), 0u);
    fake.clear_faults("GET /v1/trade/order");
    prepared.targets[0].targetQuantity += row.status == "Filled" ? 12 : 0;
  }
}

TEST_F(AtTheLimit, ABrokerThatCannotBeReadAtAllLeavesTheChildUnresolvedNotFailed) {
  child_account();
  fake.broker().script("SPY.US", {{{"NewStatus", 0, std::nullopt}}, {}});
  // From the first read on nothing is answered, the cancel included.
  fake.after("POST /v1/trade/order", 1, [this] { fake.set_down(true); });
  prepared.fillTimeoutSeconds = 5;
  const auto outcome = run_child(buy("i-25:buy:SPY:1", 12), 12);
  EXPECT_EQ(outcome, "Longbridge cancel request failed");
  // No receipt: the page settles nothing for the child and reconciles it; its order id went out
  // in the first message.
  EXPECT_TRUE(receipts.empty());
  ASSERT_EQ(progress.messages.size(), 1u);
  EXPECT_EQ(submitted, 1u);
  // The cancel was tried once and never sent again.
  EXPECT_EQ(count("DELETE /v1/trade/order"), 1u);
}

TEST_F(AtTheLimit, AnOrderRefusedForTheLimitIsSentAgainWithItsClientRequestId) {
  fake.fault("POST /v1/trade/order", Fault::rate_limited, 2);
  auto body = lb::build_submit_order_request("i-25", buy("i-25:buy:SPY:1", 12));
  auto id = lb::submit_order(settings, session, *body, env);
  ASSERT_TRUE(id) << id.error();
  std::vector<std::string> posted;
  for (const auto& r : fake.journal())
    if (r.route() == "POST /v1/trade/order") posted.push_back(r.body);
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0], posted[2]);
  EXPECT_EQ(fake.broker().orders().size(), 1u);
  // The pacer's holds, not the resubmission pause of an ambiguous answer.
  EXPECT_TRUE(time.sleeps().empty());
  EXPECT_GE(time.paced(), 3s);
}

TEST_F(AtTheLimit, ARequestStillRefusedAfterAWindowFailsNamingIt) {
  fake.fault("GET /v1/trade/order", Fault::rate_limited, 100);
  auto read = lb::read_order_detail(settings, session.access_token, "701000000000000001");
  EXPECT_EQ(read.error(), "Longbridge order detail request returned HTTP 429");
  // Sent again for one window of the broker's and no longer.
  EXPECT_LE(time.paced(), 31s);
  EXPECT_GE(time.paced(), 23s);
}

TEST_F(AtTheLimit, TheBrokerForgetsAClientRequestIdAfterTenMinutes) {
  auto body = lb::build_submit_order_request("i-25", buy("i-25:buy:SPY:1", 12));
  auto first = lb::submit_order(settings, session, *body, env);
  time.sleep(599s);
  auto within = lb::submit_order(settings, session, *body, env);
  time.sleep(2s);
  auto after = lb::submit_order(settings, session, *body, env);
  ASSERT_TRUE(first && within && after);
  EXPECT_EQ(*within, *first);
  EXPECT_NE(*after, *first);
  EXPECT_EQ(fake.broker().orders().size(), 2u);
}

}  // namespace
}  // namespace longbridge_execution_test
