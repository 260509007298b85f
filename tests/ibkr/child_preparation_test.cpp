// The same accounts through both brokers' preparation of the next child: the sizing they share
// must give the same quantity, price and child id at Interactive Brokers and at Longbridge.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ibkr/execution.hpp"
#include "planning/external_plan.hpp"
#include "planning/sizing.hpp"
#include "support/instants.hpp"

namespace {

using planning::TradingSession;

// Both snapshots and their market clocks carry this one instant, so a difference in outcome can't
// come from time. It lies almost six hours before the session close in regular_clock(), far
// outside the 120-second buffer.
constexpr const char* FETCHED_AT = "2025-03-10T14:00:30Z";

struct Row {
  const char* name;
  double held;
  double target;
  double price;
  // The cap is measured against the protected limit price, not the quote: at 100 a buy is limited
  // to 100.5, and 1000 / 100.5 leaves 9 whole shares, not 10.
  double max_single_order_notional;
  // Ends the expected child id, so number 3 gives "i-1:buy:SPY:3".
  std::uint64_t number;
  std::string outcome;  // "{childId} x{quantity} @{price}", "none", or the error
};

// Intent id, account hash and session must stay equal to those at_longbridge() puts into its plan
// and snapshot.
planning::IbkrExecutionRequest request_for(const Row& row) {
  planning::IbkrExecutionRequest request;
  request.intentId = "i-1";
  request.localAccountHash = "acct";
  request.executionSession = TradingSession::regular;
  // Half a percent against the order's side: a price of 100 gives a buy limit of 100.5 and a sell
  // limit of 99.5.
  request.limitPriceBandPercent = 0.5;
  request.maxSingleOrderNotional = row.max_single_order_notional;
  request.sessionSafetyBufferSeconds = 120;
  return request;
}

planning::MarketClock regular_clock() {
  planning::MarketClock clock;
  clock.market = "US";
  clock.isOpen = true;
  clock.session = TradingSession::regular;
  clock.serverTime = FETCHED_AT;
  clock.sessionClose = "2025-03-10T20:00:00Z";
  return clock;
}

// std::to_string would print a double with six decimals, so the price goes through
// shortest_decimal to read "100.5".
std::string described(const std::string& id, std::uint64_t quantity, double price) {
  return id + " x" + std::to_string(quantity) + " @" + planning::shortest_decimal(price);
}

// Interactive Brokers: a realtime quote routed like its contract, and cash for any buy.
std::string at_ibkr(const Row& row) {
  planning::FreshExecutionSnapshot s;
  s.positions = {{.symbol = "SPY", .quantity = row.held, .availableQuantity = row.held}};
  planning::Quote quote;
  quote.symbol = "SPY";
  quote.price = row.price;
  quote.bid = row.price;
  quote.ask = row.price;
  quote.last = row.price;
  quote.marketDataType = "realtime";
  quote.route = "SMART";
  quote.primaryExchange = "ARCA";
  quote.contractId = 756733;
  quote.session = TradingSession::regular;
  s.quotes = {quote};
  s.resolvedContracts["SPY"] = {"SPY", "SMART", "ARCA", 756733, "USD"};
  s.marketClock = regular_clock();
  s.serverTime = test_support::instant(FETCHED_AT);
  s.netLiquidation = 1e6;
  s.totalCashValue = 1e6;
  // A reached target falls to "sell" here, so that row also checks that prepare_child itself
  // answers with no child.
  const std::string side = row.target > row.held ? "buy" : "sell";
  auto child = ibkr::prepare_child(request_for(row), side, {"SPY", row.target}, s, row.number);
  // Two layers: the outer result holds an error, the inner one is empty when nothing is left to
  // trade.
  if (!child) return child.error();
  if (!*child) return "none";
  EXPECT_EQ((*child)->order.orderType, "LMT");
  EXPECT_EQ((*child)->order.side, side);
  return described((*child)->order.childId, (*child)->quantity, (*child)->order.limitPrice);
}

std::string at_longbridge(const Row& row) {
  planning::ExternalExecutionSnapshot s;
  s.localAccountHash = "acct";
  s.positions = {{"SPY", row.held, row.held}};
  s.quotes = {{"SPY", FETCHED_AT, row.price}};
  s.marketClock = regular_clock();
  s.fetchedAt = test_support::instant(FETCHED_AT);
  s.netLiquidation = 1e6;
  s.availableCash = 1e6;
  planning::PreparedExternalExecution plan;
  plan.intentId = "i-1";
  plan.localAccountHash = "acct";
  plan.executionSession = TradingSession::regular;
  // Unlike prepare_child, this call is handed no side; the "buy" or "sell" in the returned id
  // shows which way it went.
  auto child = planning::prepare_external_child(request_for(row), plan, {"SPY", row.target}, s, row.number);
  if (!child) return child.error();
  if (!*child) return "none";
  return described((*child)->childId, (*child)->quantity, (*child)->price);
}

TEST(ChildPreparation, BothBrokersSizeTheSameChildFromTheSameAccount) {
  // At a price of 1000 one share is limited to 1005, above the cap of 1000, so the last row
  // expects an error and not "none".
  const Row rows[] = {
      {"a first buy capped by the single-order limit", 0, 10, 100, 1000, 1, "i-1:buy:SPY:1 x9 @100.5"},
      {"a whole sell under the limit", 10, 0, 100, 1000, 1, "i-1:sell:SPY:1 x10 @99.5"},
      {"the third child of a buy takes what is left", 20, 23, 100, 1000, 3, "i-1:buy:SPY:3 x3 @100.5"},
      {"half a share held is not sold", 10.5, 0, 50, 2000, 2, "i-1:sell:SPY:2 x10 @49.75"},
      {"a reached target needs no child", 10, 10, 100, 1000, 1, "none"},
      {"one share above the limit", 0, 5, 1000, 1000, 1, "One protected share exceeds the single-order limit"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both brokers are held to the same string, so even the error text must agree.
    EXPECT_EQ(at_ibkr(row), row.outcome);
    EXPECT_EQ(at_longbridge(row), row.outcome);
  }
}

}  // namespace
