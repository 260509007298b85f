// The strict execution snapshot against the fake account: every gap the read-only snapshot
// tolerates is an error here.
#include <gtest/gtest.h>

#include "longbridge/fresh_snapshot.hpp"
#include "longbridge/rest/rest.hpp"
#include "longbridge/rest/rest_support.hpp"

namespace {

namespace lb = longbridge;
using fake_longbridge::Fault;
using longbridge_rest_test::LOCAL_ACCOUNT_HASH;
using longbridge_rest_test::LOCAL_ACCOUNT_ID;

class ExecutionSnapshot : public longbridge_rest_test::WithFakeAccount {
 protected:
  void SetUp() override {
    auto& broker = fake.broker();
    broker.set_cash(20'000);
    broker.add_holding({"SPY.US", 10, 7, 500});
    broker.add_holding({"TLT.US", 4, std::nullopt, 90});
    broker.seed({"9001", "QQQ.US", "Buy", "NewStatus", "4", "0", "400.00", "0", "Ventorel i-0:buy:QQQ:1"});
    broker.seed({"9002", "QQQ.US", "Buy", "PartialFilledStatus", "4", "1", "400.00", "400", "Ventorel i-0:buy:QQQ:2"});
    broker.seed({"9003", "SPY.US", "Sell", "CanceledStatus", "2", "0", "500.00", "0", "Ventorel i-0:sell:SPY:1"});
    quotes.prices = {{"SPY", 601.5}, {"AAPL", 200}};
    quotes.as_of = "2026-12-16T15:00:00.5Z";
  }

  std::expected<planning::ExternalExecutionSnapshot, std::string> read(std::vector<std::string> symbols) {
    return lb::read_execution_snapshot(LOCAL_ACCOUNT_ID, symbols, settings, session, quotes.reader(), clock);
  }

  lb::Clock clock = [] { return *planning::parse_rfc3339("2026-12-16T15:00:01.25Z"); };
};

TEST_F(ExecutionSnapshot, CarriesWhatThePlanningSizesAgainst) {
  auto s = read({"SPY", "AAPL"});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->localAccountHash, LOCAL_ACCOUNT_HASH);
  EXPECT_EQ(s->netLiquidation, 20'000 + 10 * 500 + 4 * 90);
  EXPECT_EQ(s->availableCash, 20'000 - 0);  // the fake holds no cash back for seeded orders
  ASSERT_EQ(s->positions.size(), 2u);
  EXPECT_EQ(s->positions[0].symbol, "SPY");
  EXPECT_EQ(s->positions[0].availableQuantity, 7);
  EXPECT_EQ(s->positions[1].symbol, "TLT");  // held, not quoted: a position without a quote
  EXPECT_EQ(s->positions[1].availableQuantity, 4);
  // Open orders outside the quoted symbols still count; two on one symbol give it twice.
  EXPECT_EQ(s->unfinishedOrderSymbols, (std::vector<std::string>{"QQQ", "QQQ"}));
  ASSERT_EQ(s->quotes.size(), 2u);
  EXPECT_EQ(s->quotes[0].symbol, "SPY");  // exactly as the reader returned them
  EXPECT_EQ(s->quotes[0].price, 601.5);
  EXPECT_EQ(s->quotes[0].asOf, "2026-12-16T15:00:00.5Z");
  EXPECT_EQ(s->fetchedAt, clock());
  EXPECT_EQ(s->marketClock.session, planning::TradingSession::regular);
  EXPECT_EQ(s->marketClock.serverTime, "2026-12-16T15:00:01.25Z");
  // Exactly the caller's symbols, unsorted and without the held ones.
  EXPECT_EQ(quotes.asked[0], (std::vector<std::string>{"SPY", "AAPL"}));
  EXPECT_EQ(quotes.sessions[0], planning::TradingSession::regular);
}

TEST_F(ExecutionSnapshot, EveryQuoteIssueIsNamedInOneError) {
  auto s = read({"QQQ", "SPY", "IWM"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "QQQ: Longbridge returned no usable U.S. quote; IWM: Longbridge returned no usable U.S. quote");
}

TEST_F(ExecutionSnapshot, TodaysOrdersThatCannotBeReadStopTheExecution) {
  fake.fault("GET /v1/trade/order/today", Fault::unauthorized);
  EXPECT_EQ(read({"SPY"}).error(), "Longbridge OAuth reauthorization is required");
  EXPECT_TRUE(quotes.asked.empty());
  // The read-only snapshot of the same moment succeeds and says the orders are unknown.
  fake.fault("GET /v1/trade/order/today", Fault::unauthorized);
  auto read_only = lb::read_with_session(settings, session, {"SPY"}, quotes.reader());
  ASSERT_TRUE(read_only) << read_only.error();
  EXPECT_TRUE(read_only->openOrdersUnknown);
}

TEST_F(ExecutionSnapshot, FailuresPassThroughUnchanged) {
  // Twice: a read dropped on the connection the one before it kept is sent again on a new one.
  fake.fault("GET /v1/asset/stock", Fault::drop_before_head, 2);
  EXPECT_EQ(read({"SPY"}).error(), "Longbridge positions request failed");
  fake.broker().raw_reply("GET /v1/asset/account", R"({"code":0,"data":{"list":[{"currency":"USD"}]}})");
  EXPECT_EQ(read({"SPY"}).error(), "Longbridge USD cash balance is unavailable");
  fake.broker().raw_reply("GET /v1/trade/order/today", R"({"code":1})");
  EXPECT_EQ(read({"SPY"}).error(), "Longbridge order lookup failed");
}

TEST(ExternalExecutionSnapshot, KeepsTheSnapshotsOrderAndRefusesABadTime) {
  lb::LongbridgeSnapshot s;
  s.localAccountHash = "longbridge_x";
  s.netLiquidation = 10;
  s.availableCash = 4;
  s.positions = {{"AAPL", 1.5, 0.5, 100}, {"SPY", 2, 2, 400}};
  s.openOrders = {{"1", "SPY", "buy", 1, 1, "Submitted"}, {"2", "AAPL", "sell", 1, 1, "PendingCancel"}};
  s.quotes = {{"SPY", 401, 401, "realtime", "2026-12-16T15:00:00Z"}, {"AAPL", 101, 101, "realtime", "x"}};
  s.fetchedAt = "2026-12-16T15:00:01+01:00";
  auto e = lb::external_execution_snapshot(s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->positions[0].symbol, "AAPL");
  EXPECT_EQ(e->positions[0].availableQuantity, 0.5);
  EXPECT_EQ(e->unfinishedOrderSymbols, (std::vector<std::string>{"SPY", "AAPL"}));
  EXPECT_EQ(e->quotes[1].asOf, "x");  // judged by the planning, not here
  EXPECT_EQ(e->fetchedAt, *planning::parse_rfc3339("2026-12-16T14:00:01Z"));
  for (const std::string bad : {"", "1700000000", "2026-12-16 15:00:01Z"}) {
    SCOPED_TRACE(bad);
    s.fetchedAt = bad;
    EXPECT_EQ(lb::external_execution_snapshot(s).error(), "Longbridge snapshot time is invalid");
  }
}

}  // namespace
