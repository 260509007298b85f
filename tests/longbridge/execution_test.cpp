// Whole Longbridge rebalances against the fake broker and the test clock: sells before buys,
// every child sized afresh, the pauses between children, the final check, and which failures
// end in a receipt and which in a plain error.
#include <gtest/gtest.h>

#include "longbridge/commands.hpp"
#include "longbridge/execution.hpp"
#include "longbridge/execution_support.hpp"
#include "pre_order_texts.hpp"

namespace longbridge_execution_test {
namespace {

using fake_longbridge::OrderScript;

// 10,000 cash, 40 SPY at 500 and 50 QQQ at 400: 50,000 in all. The signal wants a fifth in SPY
// and in QQQ and half in TLT: sell 25 QQQ, sell 20 SPY, buy 250 TLT.
class Rebalance : public WithBroker {
 protected:
  void SetUp() override {
    WithBroker::SetUp();
    auto& broker = fake.broker();
    broker.set_cash(10'000);
    broker.add_holding({"SPY.US", 40, std::nullopt, 500});
    broker.add_holding({"QQQ.US", 50, std::nullopt, 400});
    broker.set_mark("TLT.US", 100);
    quotes.prices = {{"SPY", 500}, {"QQQ", 400}, {"TLT", 100}};
  }

  std::expected<lb::LongbridgeExecutionReceipt, std::string> run() {
    return lb::execute_rebalance(request, &progress, env);
  }

  // "sequence symbol side status filled" of each progress message.
  std::vector<std::string> progress_lines() const {
    std::vector<std::string> out;
    for (const auto& text : progress.messages) {
      const auto m = test_support::JsonValue::parse(text);
      out.push_back(std::to_string(static_cast<int>(m.number("/sequence").value())) + " " +
                    m.string("/symbol").value() + " " + m.string("/side").value() + " " + m.string("/status").value() +
                    " " + std::to_string(static_cast<int>(m.number("/filledQuantity").value())));
    }
    return out;
  }

  double held(std::string_view symbol) {
    double total = 0;
    for (const auto& order : fake.broker().orders())
      if (order.symbol == symbol) total += order.side == "Buy" ? order.executed_quantity : -order.executed_quantity;
    return total;
  }

  planning::IbkrExecutionRequest request = signed_request({{"SPY", 0.2}, {"QQQ", 0.2}, {"TLT", 0.5}});
};

TEST_F(Rebalance, TwoSellsAndABuyEndOnTheFrozenTargets) {
  // Every fill reaches the positions one read late.
  fake.broker().set_lag(1, 0);
  auto receipt = run();
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->status, "filled");
  EXPECT_EQ(receipt->message, "Live Longbridge rebalance completed");
  // The targets in the plan's order, sells first.
  EXPECT_EQ(progress_lines(), (std::vector<std::string>{"1 QQQ sell Submitted 0", "1 QQQ sell Filled 25",
                                                        "2 SPY sell Submitted 0", "2 SPY sell Filled 20",
                                                        "3 TLT buy Submitted 0", "3 TLT buy Filled 250"}));
  ASSERT_EQ(receipt->sellOrders.size(), 2u);
  ASSERT_EQ(receipt->buyOrders.size(), 1u);
  EXPECT_EQ(receipt->sellOrders[0].childId, "i-25:sell:QQQ:1");
  EXPECT_EQ(receipt->sellOrders[0].limitPrice, 398);
  EXPECT_EQ(receipt->sellOrders[1].childId, "i-25:sell:SPY:1");
  EXPECT_EQ(receipt->sellOrders[1].limitPrice, 497.5);
  EXPECT_EQ(receipt->buyOrders[0].childId, "i-25:buy:TLT:1");
  EXPECT_EQ(receipt->buyOrders[0].sequence, 3u);
  EXPECT_EQ(receipt->buyOrders[0].limitPrice, 100.5);
  EXPECT_EQ(held("SPY.US"), -20);
  EXPECT_EQ(held("QQQ.US"), -25);
  EXPECT_EQ(held("TLT.US"), 250);
  // No pause before the first child; one before every later attempt, the three that found their
  // target reached included; a second for each fill the positions showed one read late.
  EXPECT_EQ(time.sleeps(), (std::vector<std::chrono::milliseconds>{1s, 5s, 5s, 1s, 5s, 5s, 1s, 5s}));
  EXPECT_EQ(receipt->accountEnvironment, "live");
  EXPECT_EQ(receipt->localAccountHash, LOCAL_ACCOUNT_HASH);
  EXPECT_EQ(receipt->startedAt, "2026-12-16T15:00:00Z");
  EXPECT_EQ(receipt->completedAt, "2026-12-16T15:00:28Z");
  // The session was fresh: no refresh was asked for.
  EXPECT_EQ(count("POST /oauth2/token"), 0u);
}

// An account of the broker's US data centre: its token begins with "us_", and the broker knows it
// only where "x-dc-region: us" sends a request. The snapshot the page reads and the whole
// rebalance go there, every request of them.
TEST_F(Rebalance, AUsDataCentreAccountSendsEveryRequestToItsOwnCentre) {
  fake.set_us_account(true);
  const auto issued = fake.issue(3600);
  ASSERT_TRUE(issued.access_token.starts_with("us_"));
  session.access_token = issued.access_token;
  ASSERT_TRUE(lb::session_store::save_session(session));

  auto snapshot = lb::read_with_session(settings, session, {"TLT"}, quotes.reader(time));
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_FALSE(snapshot->openOrdersUnknown);
  auto receipt = run();
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->status, "filled");
  EXPECT_EQ(held("TLT.US"), 250);
  const auto journal = fake.journal();
  EXPECT_GT(journal.size(), 10u);
  for (const auto& r : journal) {
    SCOPED_TRACE(r.method + " " + r.target);
    ASSERT_TRUE(r.headers.contains("x-dc-region"));
    EXPECT_EQ(r.headers.at("x-dc-region"), "us");
  }

}

// Orders another client placed today, one working on a symbol the run does not trade with an
// empty update time and one rejected with "0", stop neither the snapshots nor the run.
TEST_F(Rebalance, AnotherClientsOrdersWithoutAnUpdateTimeStopNothing) {
  fake.broker().seed({.order_id = "9001", .symbol = "TSLA.US", .status = "NewStatus", .quantity = "3",
                      .price = "180.00", .remark = "manual", .updated_at = ""});
  fake.broker().seed({.order_id = "9002", .symbol = "AAPL.US", .side = "Sell", .status = "RejectedStatus",
                      .updated_at = "0"});
  auto receipt = run();
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->status, "filled");
  EXPECT_EQ(held("TLT.US"), 250);
  for (const auto& order : receipt->sellOrders) EXPECT_FALSE(order.completedAt.starts_with("1970")) << order.completedAt;
}

TEST_F(Rebalance, ARefusedVerificationStopsBeforeAnyRequestReachesTheBroker) {
  struct Row {
    const char* name;
    planning::IbkrExecutionRequest request;
    std::string error;
  };
  auto tampered = request;
  tampered.signedStrategies[0].signature = test_signing::sign_base64("other", test_signing::key_from_fill(0x11));
  auto outside = request;
  outside.executionSymbols.push_back("IWM");
  outside.targets.push_back({"IWM", 5});
  auto other_account = request;
  other_account.localAccountHash = "longbridge_" + std::string(64, 'a');
  const std::vector<Row> rows = {
      {"expired signal", signed_request({{"SPY", 0.2}}, "2026-12-16T14:30:00Z"), "Execution signal has expired"},
      {"bad signature", tampered, "Execution signal signature is invalid"},
      {"a buy outside the allowlist", outside, "IWM is outside the signed ETF allowlist"},
      {"an authorization for another account", other_account, "Execution authorization belongs to another broker account"},
  };
  const auto nothing_sent = pre_order_texts::committed();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    request = row.request;
    const auto error = run().error();
    EXPECT_EQ(error, row.error);
    // The page settles each of these as not sent, so the account is not blocked.
    EXPECT_TRUE(pre_order_texts::listed(nothing_sent, error));
  }
  EXPECT_TRUE(fake.journal().empty());
  EXPECT_TRUE(quotes.asked.empty());
  EXPECT_TRUE(progress.messages.empty());
}

TEST_F(Rebalance, TargetsAlreadyHeldReadTheFinalSnapshotAndSendNothing) {
  request = signed_request({{"SPY", 0.4}, {"QQQ", 0.4}});
  auto receipt = run();
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->status, "filled");
  EXPECT_TRUE(receipt->sellOrders.empty());
  EXPECT_TRUE(receipt->buyOrders.empty());
  EXPECT_EQ(count("POST /v1/trade/order"), 0u);
  EXPECT_EQ(count("GET /v1/asset/stock"), 2u);  // the initial snapshot and the final one
  EXPECT_TRUE(time.sleeps().empty());
}

TEST_F(Rebalance, AFreshSnapshotThatFailsAfterTwoFillsStillReturnsTheirReceipts) {
  // Quote reads: the initial snapshot, then for each sell its child's snapshot, its position
  // wait and the snapshot that finds it reached. The seventh is the first after both sells.
  quotes.fail_from = 7;
  auto receipt = run();
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->status, "failed");
  EXPECT_EQ(receipt->message,
            "QQQ: Longbridge returned no usable U.S. quote; SPY: Longbridge returned no usable U.S. quote; "
            "TLT: Longbridge returned no usable U.S. quote");
  ASSERT_EQ(receipt->sellOrders.size(), 2u);
  EXPECT_EQ(receipt->sellOrders[0].status, "Filled");
  EXPECT_EQ(receipt->sellOrders[1].status, "Filled");
  EXPECT_TRUE(receipt->buyOrders.empty());
  EXPECT_EQ(fake.broker().orders().size(), 2u);
  EXPECT_EQ(progress.messages.size(), 4u);
}

TEST_F(Rebalance, ASellThatDoesNotFillEndsTheRunBeforeAnyBuy) {
  fake.broker().script("SPY.US", {{{"NewStatus", 0, std::nullopt}}, {}, false});
  auto receipt = run();
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->status, "failed");
  EXPECT_EQ(receipt->message, "A Longbridge sell child did not fill completely; no buy orders were submitted");
  ASSERT_EQ(receipt->sellOrders.size(), 2u);
  EXPECT_EQ(receipt->sellOrders[0].status, "Filled");
  EXPECT_EQ(receipt->sellOrders[1].status, "Cancelled");
  EXPECT_TRUE(receipt->buyOrders.empty());
  EXPECT_EQ(fake.broker().orders().size(), 2u);
}

TEST_F(Rebalance, TheFirstChildsRefusalIsAFailedReceiptWithNothingFiled) {
  fake.broker().refuse_submissions(602001);
  auto receipt = run();
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->status, "failed");
  EXPECT_EQ(receipt->message, "Longbridge rejected the order submission");
  EXPECT_TRUE(receipt->sellOrders.empty());
  EXPECT_TRUE(progress.messages.empty());
}

TEST_F(Rebalance, ATargetThatReversedSinceTheInitialSnapshotIsNeverSent) {
  // The initial reading shows 80 SPY, so SPY is a sell; the account really holds 40 and the
  // fresh reading before its child asks for a buy.
  fake.broker().raw_reply(
      "GET /v1/asset/stock",
      R"({"code":0,"data":{"list":[{"account_channel":"lb","stock_info":[)"
      R"({"symbol":"SPY.US","symbol_name":"SPY","currency":"USD","quantity":"80","available_quantity":"80",)"
      R"("market":"US","cost_price":"500"},)"
      R"({"symbol":"QQQ.US","symbol_name":"QQQ","currency":"USD","quantity":"50","available_quantity":"50",)"
      R"("market":"US","cost_price":"400"}]}]}})");
  request = signed_request({{"SPY", 0.5}, {"QQQ", 0.4}});
  auto receipt = run();
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->status, "failed");
  EXPECT_EQ(receipt->message, "A Longbridge target reversed direction after broker positions changed");
  EXPECT_EQ(count("POST /v1/trade/order"), 0u);
}

// The signal no longer allows QQQ: with the strategy's earlier signal that named it the run sells
// all 50 QQQ and still trades the rest.
TEST_F(Rebalance, ASymbolDroppedFromTheAllowlistIsSoldToZeroWithAnEarlierSignalNamingIt) {
  request = signed_request({{"SPY", 0.2}, {"TLT", 0.5}});
  request.executionSymbols.push_back("QQQ");
  request.targets.push_back({"QQQ", 0});
  auto without = run();
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "QQQ is outside the signed ETF allowlist");
  EXPECT_EQ(count("POST /v1/trade/order"), 0u);
  auto earlier = test_support::JsonValue::parse(signed_request({{"SPY", 0.2}, {"QQQ", 0.5}}).signedStrategies[0].payload);
  earlier.set("/signal_id", "sig-0");
  earlier.set("/effective_at", "2026-12-15T13:00:00Z");
  request.exitSignals = {test_signing::signed_authorization(earlier.text())};
  auto receipt = run();
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->status, "filled");
  ASSERT_EQ(receipt->sellOrders.size(), 2u);
  EXPECT_EQ(receipt->sellOrders[0].childId, "i-25:sell:QQQ:1");
  EXPECT_EQ(receipt->sellOrders[0].requestedQuantity, 50);
  EXPECT_EQ(held("QQQ.US"), -50);
  EXPECT_EQ(held("TLT.US"), 250);
}

TEST_F(Rebalance, TheCommandWritesTheReceiptAndWithoutASessionAsksNothing) {
  ASSERT_TRUE(lb::session_store::clear_session());
  const auto error = lb::execute_plan(request, progress).error();
  EXPECT_EQ(error, "Longbridge OAuth authorization is required");
  EXPECT_TRUE(pre_order_texts::listed(pre_order_texts::committed(), error));
  EXPECT_TRUE(fake.journal().empty());
}

}  // namespace
}  // namespace longbridge_execution_test
