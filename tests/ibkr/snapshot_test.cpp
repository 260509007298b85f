// The read-only account snapshot against the fake gateway: the record the page reads, the
// account-value rules, valuations, open orders, the retry and the gateway operation lock.
#include "ibkr/snapshot.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ibkr/connection.hpp"
#include "ibkr/snapshot_support.hpp"
#include "managed_gateway/managed_gateway.hpp"
#include "planning/signed_envelope.hpp"
#include "support/record_text.hpp"

using namespace std::chrono_literals;

namespace {

// The fake records requests under these message numbers, so a test can count one kind with
// requests(), or silence or break it with ignore_request() and drop_on_request().
constexpr int REQ_MKT_DATA = 1;
constexpr int REQ_ACCOUNT_UPDATES = 6;
constexpr int REQ_CONTRACT_DETAILS = 9;
constexpr int REQ_ALL_OPEN_ORDERS = 16;
constexpr int REQ_MARKET_DATA_TYPE = 59;
constexpr int REQ_ACCOUNT_UPDATES_MULTI = 76;
constexpr int START_API = 71;

// The id's shape matters: its DU start yields the paper environment and its last four characters,
// 4567, end up in the account alias.
const std::string ACCOUNT = "DU1234567";

// With the default id of 0 only the symbol identifies the stock. That is enough for positions and
// portfolio rows, which the tests expect to be joined by symbol.
fake_ib::Contract stock(std::string symbol, std::int64_t id = 0) {
  fake_ib::Contract c;
  c.symbol = std::move(symbol);
  c.con_id = id;
  return c;
}

// Fixture for one snapshot reader against one fake gateway. Tests script the gateway first and
// then call snapshot(), because the whole exchange runs inside that call. The table-driven tests
// build their own gateway per row instead, so values of one row cannot leak into the next.
class Snapshot : public ::testing::Test {
 protected:
  // The timing profile outlives a test, so it is set again before each one. Otherwise the
  // one-second hold of TwoSnapshotsAtOnceAreSerialised would slow whatever ran after it.
  void SetUp() override { ibkr::set_timing(snapshot_test::fast_profile()); }

  // Adds the two values a snapshot cannot do without. A test that expects success needs them,
  // since a missing one fails both attempts, as IncompleteAccountValuesFailBothAttempts shows.
  void add_required_values(const std::string& account = ACCOUNT) {
    gateway.add_account_value({"NetLiquidationByCurrency", "100000.5", "BASE", account});
    gateway.add_account_value({"TotalCashBalance", "25000.25", "BASE", account});
  }

  // Runs one blocking read with client id 7. Leaving out the account lets the reader pick the
  // first managed one; leaving out the symbols means no quotes are asked for.
  std::expected<ibkr::IbkrSnapshot, std::string> snapshot(const std::vector<std::string>& symbols = {},
                                                          std::optional<std::string> account = std::nullopt) {
    return ibkr::read_snapshot("127.0.0.1", gateway.port(), 7, account, symbols);
  }

  // GoogleTest builds a new fixture for each test, so recorded requests and the connection count
  // start from nothing every time.
  fake_ib::FakeIbGateway gateway;
};

}  // namespace

TEST_F(Snapshot, RecordOfAPaperAccount) {
  add_required_values();
  // Sent with the ledger prefix on purpose: the value must still arrive as accruedCash, 12.5.
  gateway.add_account_value({"$LEDGER-AccruedCash", "12.5", "BASE", ACCOUNT});
  gateway.add_account_value({"StockMarketValue", "2000", "USD", ACCOUNT});
  // Added before AAPL although the expected record lists AAPL first, so the result must be ordered
  // by symbol and not by arrival.
  gateway.add_position({ACCOUNT, stock("MSFT"), -5, 300});
  gateway.add_position({ACCOUNT, stock("AAPL"), 10, 150.5});
  // A quantity this close to zero counts as no position, and the row must not appear in the
  // record.
  gateway.add_position({ACCOUNT, stock("DUST"), 1e-17, 1});
  // Belongs to another account and must be filtered out, even though the gateway sends it in the
  // same list.
  gateway.add_position({"DU999", stock("OTHER"), 3, 1});
  gateway.add_portfolio_row({ACCOUNT, stock("AAPL"), 10, 190.25, 1902.5, 150.5});
  // The list starts at 265598, so AAPL gets exactly that contract id, which the expected quote
  // repeats.
  snapshot_test::list_stocks(gateway, {"AAPL"}, 265598);
  // Tick 1 is the bid and tick 2 the ask. With no last trade the price is their midpoint, (10.00 +
  // 10.02) / 2 = 10.01, and last is written as null.
  gateway.set_market_data("AAPL", 1, snapshot_test::ticks({{1, 10.00}, {2, 10.02}}));
  // MSFT has no contract: a quote issue, and the snapshot still answers.

  auto result = snapshot({" aapl", "AAPL", "", "msft "});
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto json = test_support::written(*result);
  // Comparing whole vectors pins the order of the keys as well as their names, so adding, renaming
  // or moving a field of the record fails here.
  EXPECT_EQ(json.keys(),
            (std::vector<std::string>{"brokerType", "accountAlias", "localAccountHash", "accountEnvironment",
                                      "currency", "accountType", "netLiquidation", "totalCashValue", "availableCash",
                                      "accruedCash", "grossPositionValue", "buyingPower", "initialMarginRequirement",
                                      "maintenanceMarginRequirement", "excessLiquidity", "cushion",
                                      "dayTradesRemaining", "positions", "openOrders", "openOrdersUnknown", "quotes",
                                      "quoteIssues", "marketClock", "fetchedAt"}));
  EXPECT_EQ(json.at("/brokerType"), "ibkr");
  // Only the last four characters of the account id are shown; the full id is not in the alias.
  EXPECT_EQ(json.at("/accountAlias"), "IBKR Paper ...4567");
  EXPECT_EQ(json.at("/localAccountHash"), "ibkr_706de7b67a5ce1b15545d566");
  EXPECT_EQ(json.at("/accountEnvironment"), "paper");
  EXPECT_EQ(json.at("/currency"), "USD");
  EXPECT_EQ(json.at("/accountType"), "");
  EXPECT_EQ(json.at("/netLiquidation"), 100000.5);
  EXPECT_EQ(json.at("/totalCashValue"), 25000.25);
  // No AvailableFunds was sent, so available cash falls back to the total cash value.
  EXPECT_EQ(json.at("/availableCash"), 25000.25);
  EXPECT_EQ(json.at("/accruedCash"), 12.5);
  EXPECT_EQ(json.at("/grossPositionValue"), 2000.0);
  // Values the gateway did not send are written as null, every key kept.
  for (const char* key : {"/buyingPower", "/initialMarginRequirement", "/maintenanceMarginRequirement",
                          "/excessLiquidity", "/cushion"})
    EXPECT_EQ(json.kind(key), "null") << key;
  // A text value the gateway did not send is an empty string, whereas a missing number is null.
  EXPECT_EQ(json.at("/dayTradesRemaining"), "");
  // The fake's server time, 2024-01-02 09:30 in New York: the regular session has just opened.
  EXPECT_EQ(json.at("/fetchedAt"), "2024-01-02T14:30:00Z");
  EXPECT_EQ(json.at("/marketClock"),
            test_support::written(planning::us_market_clock(test_support::instant("2024-01-02T14:30:00Z"))));
  EXPECT_EQ(json.at("/marketClock/session"), "regular");
  // The two positions differ in shape: MSFT has no portfolio row, so its valuation keys are left
  // out altogether instead of being written as null. AAPL carries its row's value, 10 * 190.25 =
  // 1902.5, with the source and time.
  EXPECT_EQ(json.text("/positions"),
            R"([{"symbol":"AAPL","quantity":10.0,"averageCost":150.5,"marketPrice":190.25,"marketValue":1902.5,)"
            R"("marketValueAsOf":"2024-01-02T14:30:00Z","marketValueSource":"ibkr_portfolio"},)"
            R"({"symbol":"MSFT","quantity":-5.0,"averageCost":300.0}])");
  EXPECT_EQ(json.text("/openOrders"), "[]");
  EXPECT_EQ(json.at("/openOrdersUnknown"), false);
  EXPECT_EQ(json.text("/quotes"),
            R"([{"symbol":"AAPL","price":10.01,"bid":10.0,"ask":10.02,"last":null,"marketDataType":"realtime",)"
            R"("route":"SMART","primaryExchange":"NASDAQ","contractId":265598,"session":"regular",)"
            R"("asOf":"2024-01-02T14:30:00Z"}])");
  EXPECT_EQ(json.text("/quoteIssues"),
            R"([{"symbol":"MSFT","message":"Unable to resolve MSFT IBKR contract: IBKR Gateway error 200: )"
            R"(No security definition has been found for the request"}])");
  // The normalised symbols were asked for once each, in order.
  const auto details = gateway.requests(REQ_CONTRACT_DETAILS);
  // Two lookups for four entries: the repeated AAPL and the blank one caused no request.
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0].fields.at(4), "AAPL");
  EXPECT_EQ(details[1].fields.at(4), "MSFT");
  // The failed MSFT lookup is reported as an issue and does not count as a failed attempt, so
  // there is no second connection.
  EXPECT_EQ(gateway.connections(), 1);
}

// With no account configured the first of the managed accounts is used; a configured one must be
// in that list. The environment follows the chosen id, so one gateway can give a live record and
// then a paper one.
TEST_F(Snapshot, LiveAccountAliasAndConfiguredAccount) {
  gateway.set_managed_accounts({"U12", "DU7654321"});
  add_required_values("U12");
  add_required_values("DU7654321");
  auto first = snapshot();
  ASSERT_TRUE(first.has_value()) << first.error();
  // The id has only three characters, so the tail of the alias is the whole id.
  EXPECT_EQ(first->accountAlias, "IBKR Live ...U12");
  EXPECT_EQ(first->accountEnvironment, "live");
  EXPECT_EQ(first->localAccountHash, ibkr::account_hash("U12"));
  auto chosen = snapshot({}, "DU7654321");
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(chosen->accountAlias, "IBKR Paper ...4321");
  // The refusal goes through the same retry as any failed attempt, so the text holds the same
  // reason twice.
  auto unknown = snapshot({}, "U99");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(),
            "IBKR snapshot failed after reconnect retry; first attempt: Requested IBKR account is not in the managed "
            "accounts list; second attempt: Requested IBKR account is not in the managed accounts list");
}

// Pins how repeated and competing rows reduce to one figure: BASE beats USD in either order, the
// last USD row beats earlier ones, and TotalCashBalance beats CashBalance in either order.
TEST_F(Snapshot, AccountValueRules) {
  struct Row {
    std::string name;
    std::vector<fake_ib::AccountValue> values;
    double net_liquidation, total_cash;
    // Empty means the gateway sent no usable accrued cash, which is different from an accrued cash
    // of 0.
    std::optional<double> accrued;
  };
  const auto v = [](std::string key, std::string value, std::string currency) {
    return fake_ib::AccountValue{std::move(key), std::move(value), std::move(currency), ACCOUNT};
  };
  // The last two rows need care. A bare $LEDGER key is not a value, and neither EUR rows nor the
  // similar key NetLiquidation may replace the 1 from USD. Text with a leading blank or a
  // thousands comma reads as 0 yet still counts as present, so the snapshot succeeds, while "+2.5"
  // reads as 2.5.
  const std::vector<Row> rows = {
      {"base after usd",
       {v("NetLiquidationByCurrency", "1", "USD"), v("NetLiquidationByCurrency", "2", "BASE"),
        v("TotalCashBalance", "5", "USD")},
       2, 5, std::nullopt},
      {"base before usd",
       {v("NetLiquidationByCurrency", "2", "BASE"), v("NetLiquidationByCurrency", "1", "USD"),
        v("TotalCashBalance", "5", "USD")},
       2, 5, std::nullopt},
      {"last usd wins",
       {v("NetLiquidationByCurrency", "1", "USD"), v("NetLiquidationByCurrency", "3", "USD"),
        v("TotalCashBalance", "5", "USD")},
       3, 5, std::nullopt},
      {"cash balance alone", {v("NetLiquidationByCurrency", "1", "USD"), v("CashBalance", "7", "USD")}, 1, 7, std::nullopt},
      {"total cash replaces cash balance",
       {v("NetLiquidationByCurrency", "1", "USD"), v("CashBalance", "7", "USD"), v("TotalCashBalance", "8", "USD")},
       1, 8, std::nullopt},
      {"cash balance after total cash ignored",
       {v("NetLiquidationByCurrency", "1", "USD"), v("TotalCashBalance", "8", "USD"), v("CashBalance", "7", "USD")},
       1, 8, std::nullopt},
      {"ledger prefix dropped; other currencies and keys skipped",
       {v("NetLiquidationByCurrency", "1", "USD"), v("TotalCashBalance", "8", "USD"),
        v("$LEDGER-AccruedCash", "4", "USD"), v("$LEDGER", "9", "USD"), v("NetLiquidationByCurrency", "99", "EUR"),
        v("NetLiquidation", "98", "USD")},
       1, 8, 4},
      {"unparsable text is 0",
       {v("NetLiquidationByCurrency", " 1", "USD"), v("TotalCashBalance", "1,000", "USD"),
        v("AccruedCash", "+2.5", "USD")},
       0, 0, 2.5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A gateway of its own keeps the row's values apart from those of earlier rows.
    fake_ib::FakeIbGateway g;
    for (const auto& value : row.values) g.add_account_value(value);
    // Because BASE beats USD, this 500 would replace the expected figure in the USD rows if values
    // were not filtered by account.
    g.add_account_value({"NetLiquidationByCurrency", "500", "BASE", "DU999"});  // another account
    auto result = ibkr::read_snapshot("127.0.0.1", g.port(), 7, std::nullopt, {});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->netLiquidation, row.net_liquidation);
    EXPECT_EQ(result->totalCashValue, row.total_cash);
    // None of the rows sends AvailableFunds, so available cash must equal total cash throughout.
    EXPECT_EQ(result->availableCash, row.total_cash);
    EXPECT_EQ(result->accruedCash, row.accrued);
  }
}

// The account-level values the rail shows come as the gateway writes them: amounts in the code of
// the account's base currency, the cushion and the texts with no currency. Only dollars are
// dollars, and a value nobody sent stays absent.
TEST_F(Snapshot, AccountLevelValuesAreKeptAsSent) {
  // One case: the extra values sent and the figures expected. An empty optional means the field
  // must be absent, which the comparison keeps apart from a 0.
  struct Row {
    std::string name;
    std::vector<fake_ib::AccountValue> values;
    std::optional<double> buying_power, initial, maintenance, excess, cushion;
    std::string day_trades, account_type;
    // Never optional: without a usable dollar AvailableFunds row it is the total cash, 25000.25.
    double available;
  };
  const auto v = [](std::string key, std::string value, std::string currency) {
    return fake_ib::AccountValue{std::move(key), std::move(value), std::move(currency), ACCOUNT};
  };
  // In the first row, FullInitMarginReq and InitMarginReq-S are near misses that must not
  // overwrite 15000, so keys are matched whole. In the last row, "1,000" makes buying power
  // absent, not 0 as for the required values; a cushion with a currency is refused, and the
  // largest double counts as not set.
  const std::vector<Row> rows = {
      {"a dollar account",
       {v("AccountType", "INDIVIDUAL", ""), v("AvailableFunds", "60100.5", "USD"), v("BuyingPower", "240402", "USD"),
        v("Cushion", "0.83", ""), v("DayTradesRemaining", "-1", ""), v("ExcessLiquidity", "79680", "USD"),
        v("InitMarginReq", "15000", "USD"), v("MaintMarginReq", "12000", "USD"),
        v("FullInitMarginReq", "99", "USD"), v("InitMarginReq-S", "98", "USD")},
       240402, 15000, 12000, 79680, 0.83, "-1", "INDIVIDUAL", 60100.5},
      {"a cushion of exactly 0 is a figure given",
       {v("Cushion", "0", ""), v("BuyingPower", "0.00", "USD")}, 0, std::nullopt, std::nullopt, std::nullopt, 0, "",
       "", 25000.25},
      {"amounts in another base currency are not dollars",
       {v("BuyingPower", "1000", "EUR"), v("ExcessLiquidity", "900", "EUR"), v("AvailableFunds", "800", "EUR"),
        v("Cushion", "0.5", "")},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.5, "", "", 25000.25},
      {"ledger rows and unparsable values are not account values",
       {v("$LEDGER-BuyingPower", "1000", "USD"), v("BuyingPower", "1,000", "USD"), v("Cushion", "0.5", "USD"),
        v("ExcessLiquidity", "1.7976931348623157E308", "USD")},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", "", 25000.25},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake_ib::FakeIbGateway g;
    // The same two base values in every row make the read succeed, so a difference in the result
    // comes from the row's own values.
    g.add_account_value({"NetLiquidationByCurrency", "100000.5", "BASE", ACCOUNT});
    g.add_account_value({"TotalCashBalance", "25000.25", "BASE", ACCOUNT});
    for (const auto& value : row.values) g.add_account_value(value);
    auto result = ibkr::read_snapshot("127.0.0.1", g.port(), 7, std::nullopt, {});
    ASSERT_TRUE(result.has_value()) << result.error();
    // Optionals are compared directly, so an unexpected 0 fails just as a wrong amount does.
    EXPECT_EQ(result->buyingPower, row.buying_power);
    EXPECT_EQ(result->initialMarginRequirement, row.initial);
    EXPECT_EQ(result->maintenanceMarginRequirement, row.maintenance);
    EXPECT_EQ(result->excessLiquidity, row.excess);
    EXPECT_EQ(result->cushion, row.cushion);
    EXPECT_EQ(result->dayTradesRemaining, row.day_trades);
    EXPECT_EQ(result->accountType, row.account_type);
    EXPECT_EQ(result->availableCash, row.available);
    // The values the plan sizes against keep their own rules.
    EXPECT_EQ(result->netLiquidation, 100000.5);
    // Stays at 25000.25 even where AvailableFunds changes the available cash, as in the first row
    // with 60100.5.
    EXPECT_EQ(result->totalCashValue, 25000.25);
  }
}

// A missing required value is an error and never a 0. In the last row both values exist, but in
// EUR and CAD, which are neither BASE nor USD, so both are named in one message.
TEST_F(Snapshot, IncompleteAccountValuesFailBothAttempts) {
  struct Row {
    std::vector<fake_ib::AccountValue> values;
    // The names as the error lists them, which are those of the record's fields and not the
    // gateway's keys.
    std::string missing;
  };
  const std::vector<Row> rows = {
      {{{"TotalCashBalance", "5", "BASE", ACCOUNT}}, "NetLiquidation"},
      {{{"NetLiquidationByCurrency", "5", "USD", ACCOUNT}}, "TotalCashValue"},
      {{{"NetLiquidationByCurrency", "5", "EUR", ACCOUNT}, {"TotalCashBalance", "5", "CAD", ACCOUNT}},
       "NetLiquidation, TotalCashValue"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.missing);
    fake_ib::FakeIbGateway g;
    for (const auto& value : row.values) g.add_account_value(value);
    auto result = ibkr::read_snapshot("127.0.0.1", g.port(), 7, std::nullopt, {});
    ASSERT_FALSE(result.has_value());
    // Each attempt meets the same rows and fails alike, so one text serves for both halves of the
    // message.
    const std::string attempt =
        "IBKR account values snapshot failed: IBKR account values are incomplete; missing " + row.missing;
    EXPECT_EQ(result.error(), "IBKR snapshot failed after reconnect retry; first attempt: " + attempt +
                                  "; second attempt: " + attempt);
    // The second attempt opens a new connection and does not ask again on the first.
    EXPECT_EQ(g.connections(), 2);
  }
}

// A gateway that accepts the request and never answers must end in an error, not a hang. The
// request is ignored on both connections, and the fast profile keeps the two waits short.
TEST_F(Snapshot, SilentAccountValuesTimeOut) {
  gateway.ignore_request(REQ_ACCOUNT_UPDATES_MULTI);
  auto result = snapshot();
  ASSERT_FALSE(result.has_value());
  const std::string attempt = "IBKR account values snapshot failed: Timed out waiting for IBKR Gateway response";
  EXPECT_EQ(result.error(),
            "IBKR snapshot failed after reconnect retry; first attempt: " + attempt + "; second attempt: " + attempt);
}

// A lost connection during a required step is worth one retry. The caller sees a normal snapshot
// and no trace of the first failure except the extra connection.
TEST_F(Snapshot, SecondAttemptCanSucceed) {
  add_required_values();
  gateway.drop_on_request(74, 1);  // the first positions request loses the connection
  auto result = snapshot();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(gateway.connections(), 2);
}

// Covers how portfolio rows are joined to positions: the first usable row of a symbol stays,
// letter case is ignored, and a row without a price or value counts as no valuation.
TEST_F(Snapshot, ValuationsFirstOfASymbolWinsAndUnusableOnesAreLeftOut) {
  add_required_values();
  gateway.add_position({ACCOUNT, stock("AAPL"), 10, 1});
  gateway.add_position({ACCOUNT, stock("GOOG"), 2, 1});
  gateway.add_position({ACCOUNT, stock("MSFT"), 3, 1});
  gateway.add_portfolio_row({ACCOUNT, stock("AAPL"), 10, 11, 110, 1});
  // The later row must lose, so the expected price is 11 and not 12.
  gateway.add_portfolio_row({ACCOUNT, stock("AAPL"), 10, 12, 120, 1});
  gateway.add_portfolio_row({ACCOUNT, stock("goog"), 2, 50, 100, 1});
  // A price and value of 0 are unusable, so MSFT keeps its position but gets no market price and
  // no source.
  gateway.add_portfolio_row({ACCOUNT, stock("MSFT"), 3, 0, 0, 1});
  auto result = snapshot();
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(result->positions.size(), 3u);
  EXPECT_EQ(result->positions[0].marketPrice, 11.0);
  EXPECT_EQ(result->positions[1].marketPrice, 50.0);
  EXPECT_EQ(result->positions[1].marketValueSource, "ibkr_portfolio");
  EXPECT_FALSE(result->positions[2].marketPrice);
  EXPECT_FALSE(result->positions[2].marketValueSource);
  // An unusable row is dropped silently; only a refused valuation request becomes an issue, as the
  // next test shows.
  EXPECT_TRUE(result->quoteIssues.empty());
}

// Valuations are optional: when the gateway refuses them the snapshot still succeeds, and each
// position gets its own issue with the same text.
TEST_F(Snapshot, RefusedValuationsBecomeIssuesPerPosition) {
  add_required_values();
  gateway.add_position({ACCOUNT, stock("AAPL"), 10, 1});
  gateway.add_position({ACCOUNT, stock("MSFT"), 3, 1});
  gateway.add_portfolio_row({ACCOUNT, stock("AAPL"), 10, 11, 110, 1});
  // The AAPL row added above exists but cannot be delivered, so the position must come back
  // without a market value.
  gateway.set_refuse_account_updates(true);
  snapshot_test::list_stocks(gateway, {"AAPL"});
  // Empty scripts for both market data types, 1 and 3, leave the quote with no price from either,
  // which produces the quote issue checked below.
  gateway.set_market_data("AAPL", 1, fake_ib::MarketDataScript{});
  gateway.set_market_data("AAPL", 3, fake_ib::MarketDataScript{});
  auto result = snapshot({"AAPL"});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->positions[0].marketValue);
  const std::string valuation =
      "IBKR portfolio valuation failed: IBKR portfolio valuation stream failed: IBKR Gateway error 322: Error "
      "processing request: account updates are not available";
  // One quote issue plus one valuation issue for each of the two positions. MSFT is among them
  // although no quote of it was requested, since valuation issues follow positions and not
  // symbols.
  ASSERT_EQ(result->quoteIssues.size(), 3u);
  // Quote problems first, then valuation problems in position order.
  EXPECT_EQ(result->quoteIssues[0].symbol, "AAPL");
  EXPECT_TRUE(result->quoteIssues[0].message.starts_with("Realtime quote failed: "));
  EXPECT_EQ(result->quoteIssues[1].symbol, "AAPL");
  EXPECT_EQ(result->quoteIssues[1].message, valuation);
  EXPECT_EQ(result->quoteIssues[2].symbol, "MSFT");
  EXPECT_EQ(result->quoteIssues[2].message, valuation);
}

// Orders are kept if they are still working and belong to the account or name none, then sorted by
// order id. Of the six added, 10, 25 and 30 remain.
TEST_F(Snapshot, OpenOrdersOfTheAccountThatStillWork) {
  add_required_values();
  // Builds one row. Without a limit the order becomes a market order, whose price the record
  // writes as 0.0.
  const auto order = [](std::int64_t id, std::string account, std::string action, std::string status,
                        std::optional<double> limit) {
    fake_ib::OrderRow o;
    o.order_id = id;
    o.account = std::move(account);
    o.contract = stock("AAPL", 265598);
    o.action = std::move(action);
    o.quantity = 4;
    o.order_type = limit ? "LMT" : "MKT";
    o.limit_price = limit;
    o.status = std::move(status);
    o.order_ref = "vrl_prod_" + std::to_string(id);
    return o;
  };
  gateway.add_open_order(order(30, ACCOUNT, "SELL", "PreSubmitted", 101.5));
  // An empty account is taken as the account's own order, so it must be listed and not dropped.
  gateway.add_open_order(order(10, "", "BUY", "Submitted", 100.0));
  gateway.add_open_order(order(20, "DU999", "BUY", "Submitted", 100.0));
  // A short sale is reported simply as a sell.
  gateway.add_open_order(order(25, ACCOUNT, "SSHORT", "PendingSubmit", std::nullopt));
  gateway.add_open_order(order(40, ACCOUNT, "BUY", "Filled", 100.0));
  gateway.add_open_order(order(41, ACCOUNT, "BUY", "Cancelled", 100.0));
  auto result = snapshot();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->openOrdersUnknown);
  EXPECT_EQ(test_support::record_text(result->openOrders),
            R"([{"orderId":10,"symbol":"AAPL","side":"buy","quantity":4.0,"limitPrice":100.0,"status":"Submitted",)"
            R"("orderRef":"vrl_prod_10"},)"
            R"({"orderId":25,"symbol":"AAPL","side":"sell","quantity":4.0,"limitPrice":0.0,"status":"PendingSubmit",)"
            R"("orderRef":"vrl_prod_25"},)"
            R"({"orderId":30,"symbol":"AAPL","side":"sell","quantity":4.0,"limitPrice":101.5,)"
            R"("status":"PreSubmitted","orderRef":"vrl_prod_30"}])");
}

// A connection that closes part-way through the open-order list used to count as the complete
// list: the orders sent so far (or none) were reported as all the account's working orders.
TEST_F(Snapshot, OpenOrdersCutOffByADroppedConnectionAreUnknownNotEmpty) {
  add_required_values();
  fake_ib::OrderRow working;
  working.order_id = 5;
  working.account = ACCOUNT;
  working.contract = stock("AAPL", 265598);
  working.quantity = 3;
  working.limit_price = 100.0;
  struct Row {
    std::string name;
    bool cut_short;  // false: the connection drops before any order is sent
  };
  // The two rows differ in what the reader has seen when the connection closes: one whole order,
  // or nothing. Both must give the same answer.
  for (const auto& row : {Row{"orders sent, no end marker", true}, Row{"dropped before any order", false}}) {
    SCOPED_TRACE(row.name);
    fake_ib::FakeIbGateway g;
    g.add_account_value({"NetLiquidationByCurrency", "1", "BASE", ACCOUNT});
    g.add_account_value({"TotalCashBalance", "1", "BASE", ACCOUNT});
    // In the first row this order does reach the client, yet it must not be listed, because a
    // partial list cannot be told from a full one by the page.
    g.add_open_order(working);
    if (row.cut_short)
      g.set_open_orders_cut_short(true);
    else
      g.drop_on_request(REQ_ALL_OPEN_ORDERS, 1);
    snapshot_test::list_stocks(g, {"AAPL"});
    auto result = ibkr::read_snapshot("127.0.0.1", g.port(), 7, std::nullopt, {"AAPL"});
    // Unlike a connection lost at the positions request, this loss does not fail the attempt.
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->openOrdersUnknown);
    // Callers must look at openOrdersUnknown before reading an empty list as no working orders.
    EXPECT_TRUE(result->openOrders.empty());
    // The rest of the snapshot still answers: the quote fails on the closed connection.
    ASSERT_EQ(result->quoteIssues.size(), 1u);
    EXPECT_TRUE(result->quoteIssues[0].message.starts_with("Unable to resolve AAPL IBKR contract: "));
    // Still the first connection: losing the open orders triggers no retry, and the quote step
    // does not reconnect either.
    EXPECT_EQ(g.connections(), 1);
  }
}

// A request that gets no answer at all is handled like a cut-off list: the wait ends, the flag is
// set and the snapshot succeeds.
TEST_F(Snapshot, OpenOrdersThatNeverEndAreUnknown) {
  add_required_values();
  gateway.ignore_request(REQ_ALL_OPEN_ORDERS);
  auto result = snapshot();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->openOrdersUnknown);
}

// Calls read_open_orders directly, where a failure is returned as an error and not turned into a
// flag. The prefix tells a list broken off after the request from a request that could not be
// made.
TEST_F(Snapshot, OpenOrderReaderTextsForTheExecution) {
  add_required_values();
  gateway.set_open_orders_cut_short(true);
  auto client = tws::Client::connect(gateway.address(), 7, ibkr::connect_options());
  ASSERT_TRUE(client.has_value()) << client.error();
  // The request goes out and the connection closes before the end marker, so this is a stream
  // failure.
  auto orders = ibkr::read_open_orders(*client, ACCOUNT);
  ASSERT_FALSE(orders.has_value());
  EXPECT_TRUE(orders.error().starts_with("IBKR open-order stream failed: ")) << orders.error();
  // The same client is now disconnected, so the second call already fails when making its request.
  auto again = ibkr::read_open_orders(*client, ACCOUNT);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().starts_with("IBKR open-order request failed: ")) << again.error();
}

// In a closed session requested symbols are skipped quietly: no quote, no issue and not even a
// contract lookup.
TEST_F(Snapshot, ClosedSessionSendsNoMarketDataRequest) {
  add_required_values();
  gateway.set_server_time(1704553200);  // Saturday 2024-01-06 15:00 UTC
  snapshot_test::list_stocks(gateway, {"AAPL"});
  // A price is ready to be served, so the empty quotes below come from the closed session and not
  // from missing data.
  gateway.set_market_data("AAPL", 1, snapshot_test::ticks({{4, 100.0}}));
  auto result = snapshot({"AAPL"});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->marketClock.session, planning::TradingSession::closed);
  EXPECT_EQ(result->fetchedAt, "2024-01-06T15:00:00Z");
  EXPECT_TRUE(result->quotes.empty());
  EXPECT_TRUE(result->quoteIssues.empty());
  EXPECT_TRUE(gateway.requests(REQ_CONTRACT_DETAILS).empty());
  EXPECT_TRUE(gateway.requests(REQ_MARKET_DATA_TYPE).empty());
  EXPECT_TRUE(gateway.requests(REQ_MKT_DATA).empty());
}

// The snapshot must survive a gateway that gives no time. The local time cannot be known exactly,
// so it is bracketed by two readings around the call.
TEST_F(Snapshot, WithoutServerTimeTheLocalClockIsUsed) {
  add_required_values();
  gateway.set_server_time_unavailable(true);
  const auto before = std::chrono::system_clock::now();
  auto result = snapshot();
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto fetched = planning::parse_rfc3339(result->fetchedAt);
  ASSERT_TRUE(fetched);
  // Holds only if fetchedAt keeps fractions of a second; a text cut to whole seconds would usually
  // fall before the first reading.
  EXPECT_GE(*fetched, before);
  EXPECT_LE(*fetched, after);
  // Both fields must come from one reading of the clock, or the session could be judged at a
  // different moment than the one shown.
  EXPECT_EQ(result->marketClock.serverTime, result->fetchedAt);
}

// This error comes back bare, without the retry wording, because the check happens ahead of both
// attempts.
TEST_F(Snapshot, ManagedGatewayCheckComesBeforeAnyConnection) {
  add_required_values();
  managed_gateway::READONLY.store(true);
  auto result = snapshot();
  // Reset before the assertions: the flag is global, and a failing ASSERT leaves the test at once,
  // which would leave it set for later tests.
  managed_gateway::READONLY.store(false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "gateway_manager_unavailable");
  EXPECT_EQ(gateway.connections(), 0);
}

// The production hold: the second snapshot opens its connection no sooner than one second after
// the first has finished with the gateway.
TEST_F(Snapshot, TwoSnapshotsAtOnceAreSerialised) {
  auto profile = snapshot_test::fast_profile();
  // The fast profile is copied and only the hold is changed, so the other waits stay short.
  profile.operation_hold = 1000ms;
  ibkr::set_timing(profile);
  add_required_values();
  // Both threads block on one shared future, so they start as close together as possible and
  // really compete for the gateway.
  std::promise<void> go;
  auto start = go.get_future().share();
  const auto run = [&] {
    start.wait();
    return snapshot();
  };
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  go.set_value();
  // Both results are collected before the first assertion, so both runs have ended when the
  // recorded requests are examined.
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.has_value()) << ra.error();
  ASSERT_TRUE(rb.has_value()) << rb.error();
  // Exactly one connection per snapshot; a retry would add a third and make the gap below
  // meaningless.
  ASSERT_EQ(gateway.connections(), 2);
  // Starting from the earliest and latest possible times lets the first matching request replace
  // each of them.
  fake_ib::Clock::time_point first_last{}, second_first = fake_ib::Clock::time_point::max();
  for (const auto& r : gateway.requests()) {
    if (r.connection == 1) first_last = std::max(first_last, r.at);
    if (r.connection == 2) second_first = std::min(second_first, r.at);
  }
  // The first snapshot finishes no earlier than its last request, so a hold of one second counted
  // from the finish makes the gap at least 1000 ms, whichever thread went first.
  EXPECT_GE(second_first - first_last, 1000ms);
  ASSERT_EQ(gateway.requests(START_API).size(), 2u);
}
