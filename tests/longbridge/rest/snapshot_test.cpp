// The read-only snapshot: the builder's rules over the broker's replies, and whole readings
// against the fake account.
#include <gtest/gtest.h>

#include <cmath>

#include "base/records.hpp"
#include "longbridge/rest/rest.hpp"
#include "longbridge/rest/rest_support.hpp"
#include "longbridge/rest/snapshot.hpp"
#include "planning/market_clock.hpp"
#include "support/instants.hpp"

namespace {

namespace lb = longbridge;
using fake_longbridge::Fault;
using longbridge_rest_test::LOCAL_ACCOUNT_HASH;
using longbridge_rest_test::LOCAL_ACCOUNT_ID;
using records::Json;

// The HKD entry comes first on both levels, so a builder that took the first entry instead of
// looking for USD would read 1 or 7. The tests below reach the USD entry as list[1] and its USD
// cash as cash_infos[1], so keep this order when editing. Amounts are text, as the builder
// requires.
Json balances_reply() {
  return Json::parse(R"({"code":0,"data":{"list":[
    {"currency":"HKD","net_assets":"1","total_cash":"1","buy_power":"1","init_margin":"0","maintenance_margin":"0",
     "cash_infos":[{"currency":"HKD","available_cash":"1"}]},
    {"currency":"USD","net_assets":"50000.5","total_cash":"20000.25","buy_power":"40000","init_margin":"100",
     "maintenance_margin":"80","cash_infos":[{"currency":"HKD","available_cash":"7"},
                                            {"currency":"USD","available_cash":"15000.75"}]}]}})");
}

// Covers the shapes a holding can take: available_quantity given (8 of 10), absent (AAPL) and
// empty (the second SPY), a holding in HKD, and a channel with no stock_info. The refusal rows
// change list[0].stock_info[0], the SPY holding of 10, so it has to stay first.
Json positions_reply() {
  return Json::parse(R"({"code":0,"data":{"list":[
    {"account_channel":"lb","stock_info":[
      {"symbol":"SPY.US","currency":"USD","quantity":"10","available_quantity":"8","cost_price":"500"},
      {"symbol":"700.HK","currency":"HKD","quantity":"100","available_quantity":"100","cost_price":"300"},
      {"symbol":"AAPL.US","currency":"USD","quantity":"5","cost_price":"180.5"}]},
    {"account_channel":"lb_margin"},
    {"account_channel":"lb_other","stock_info":[
      {"symbol":"SPY.US","currency":"USD","quantity":"2.5","available_quantity":"","cost_price":"510"}]}]}})");
}

// The status is the broker's own wording and the symbol is already a bare ticker. Side, quantity
// and price are fixed, which is why the expected open orders below all show buy, 3.0 and 99.5.
lb::LongbridgeOrderState order_state(std::string id, std::string symbol, std::string status) {
  lb::LongbridgeOrderState o;
  o.order_id = std::move(id);
  o.symbol = std::move(symbol);
  o.side = "buy";
  o.status = std::move(status);
  o.quantity = 3;
  o.price = 99.5;
  return o;
}

// Supplies the local account id, so the expected alias and hash stay the same from test to test.
// The parts are taken by value: a caller that passes a named variable keeps its own copy and can
// read it afterwards.
std::expected<lb::LongbridgeSnapshot, std::string> build(const Json& balances, const Json& positions,
                                                         lb::SnapshotParts parts = {}) {
  return lb::build_read_only_snapshot(balances, positions, LOCAL_ACCOUNT_ID, std::move(parts));
}

TEST(LongbridgeSnapshotBuilder, ReadsTheUsdAccountAndItsPositions) {
  lb::SnapshotParts parts;
  // AAPL is held but deliberately left without a quote, to show what an unpriced holding does to
  // the gross value.
  parts.quotes = {{"SPY", 600, 600, "realtime", "2026-12-16T15:00:00Z"}};
  // Two working and two finished orders. The new one is listed as Submitted and the partly filled
  // one as PartiallyFilled; the filled and the canceled ones drop out.
  parts.today_orders = {order_state("1", "QQQ", "NewStatus"), order_state("2", "SPY", "FilledStatus"),
                        order_state("3", "SPY", "PartialFilledStatus"), order_state("4", "MSFT", "CanceledStatus")};
  parts.fetched_at = "2026-12-16T15:00:01Z";
  auto s = build(balances_reply(), positions_reply(), parts);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->netLiquidation, 50000.5);
  EXPECT_EQ(s->totalCashValue, 20000.25);
  // Comes from the USD item of cash_infos, not from total_cash, which is 20000.25. The excess
  // liquidity below carries the same figure.
  EXPECT_EQ(s->availableCash, 15000.75);
  EXPECT_EQ(s->excessLiquidity, 15000.75);
  EXPECT_EQ(s->buyingPower, 40000);
  EXPECT_EQ(s->initialMarginRequirement, 100);
  EXPECT_EQ(s->maintenanceMarginRequirement, 80);
  ASSERT_TRUE(s->cushion);
  // 15000.75 of 50000.5 is about 0.3: a fraction of the net value, not a percentage.
  EXPECT_DOUBLE_EQ(*s->cushion, 15000.75 / 50000.5);
  // Sorted by symbol; the two SPY holdings stay apart in reply order; HKD is left out.
  ASSERT_EQ(s->positions.size(), 3u);
  // Comparing the written text checks order, key names and number format at once. A holding
  // without a usable available_quantity counts as wholly available: AAPL gets 5.0 from the absent
  // field and the second SPY gets 2.5 from the empty one.
  EXPECT_EQ(records::write(s->positions).dump(),
            R"([{"symbol":"AAPL","quantity":5.0,"availableQuantity":5.0,"averageCost":180.5},)"
            R"({"symbol":"SPY","quantity":10.0,"availableQuantity":8.0,"averageCost":500.0},)"
            R"({"symbol":"SPY","quantity":2.5,"availableQuantity":2.5,"averageCost":510.0}])");
  // The two SPY holdings are both priced: 10 + 2.5 = 12.5 shares at 600 give 7500.
  EXPECT_EQ(s->grossPositionValue, 12.5 * 600);  // AAPL has no quote and adds nothing
  EXPECT_EQ(records::write(s->openOrders).dump(),
            R"([{"orderId":"1","symbol":"QQQ","side":"buy","quantity":3.0,"limitPrice":99.5,"status":"Submitted"},)"
            R"({"orderId":"3","symbol":"SPY","side":"buy","quantity":3.0,"limitPrice":99.5,)"
            R"("status":"PartiallyFilled"}])");
  EXPECT_EQ(s->localAccountHash, LOCAL_ACCOUNT_HASH);
  // The alias shows just the last four characters of the local account id behind a fixed mask.
  EXPECT_EQ(s->accountAlias, "Longbridge \u00b7\u2022\u2022t-id");
  EXPECT_EQ(s->fetchedAt, "2026-12-16T15:00:01Z");
}

TEST(LongbridgeSnapshotBuilder, WritesTheTwentyFourKeysInOrder) {
  // Built with default parts, so the keys have to be there even when no quotes, orders or clock
  // were supplied.
  auto s = build(balances_reply(), positions_reply());
  ASSERT_TRUE(s);
  std::vector<std::string> keys;
  const auto written = records::write(*s);
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  // Comparing whole vectors fails on a missing, an extra or a moved key alike.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "brokerType", "accountAlias", "localAccountHash", "accountEnvironment", "currency",
                      "accountType", "netLiquidation", "totalCashValue", "availableCash", "accruedCash",
                      "grossPositionValue", "buyingPower", "initialMarginRequirement",
                      "maintenanceMarginRequirement", "excessLiquidity", "cushion", "dayTradesRemaining",
                      "positions", "openOrders", "openOrdersUnknown", "quotes", "quoteIssues", "marketClock",
                      "fetchedAt"}));
  EXPECT_EQ(written["brokerType"], "longbridge");
  EXPECT_EQ(written["accountEnvironment"], "live");
  EXPECT_EQ(written["currency"], "USD");
  EXPECT_EQ(written["accountType"], "Longbridge OAuth");
  EXPECT_TRUE(written["accruedCash"].is_null());  // Longbridge reports none
  EXPECT_EQ(written["dayTradesRemaining"], "Unknown");
  // Even a clock that was not filled in is written with its nine keys.
  EXPECT_EQ(written["marketClock"].size(), 9u);
}

// The whole record as the page receives it, nested records included; without an environment the
// key is left out rather than written as null.
TEST(LongbridgeSnapshotBuilder, WritesTheWholeRecordByteForByte) {
  lb::SnapshotParts parts;
  // Price and last differ on purpose. The gross value expected below is 7500.0, which is 12.5 at
  // the price of 600; using last would give 7506.25.
  parts.quotes = {{"SPY", 600, 600.5, "realtime", "2026-12-16T15:00:00Z"}};
  parts.quote_issues = {{"AAPL", "Longbridge quote is unavailable for AAPL"}};
  parts.today_orders = {order_state("7", "QQQ", "NewStatus"), order_state("8", "SPY", "FilledStatus")};
  parts.market_clock = planning::us_market_clock(test_support::instant("2026-12-16T15:00:00Z"));
  parts.fetched_at = "2026-12-16T15:00:01Z";
  parts.open_orders_unknown = false;
  auto s = build(balances_reply(), positions_reply(), parts);
  ASSERT_TRUE(s) << s.error();
  // The clock's text comes from the same writer, so this test pins where the clock sits in the
  // record, not what its fields hold. Reading parts here is fine because build was given a copy.
  const std::string clock = records::write(parts.market_clock).dump();
  // The expected text is cut exactly where accountEnvironment belongs. The head ends with a comma,
  // so joining head and tail directly gives valid JSON without that key.
  const std::string head =
      R"({"brokerType":"longbridge","accountAlias":")" "Longbridge \u00b7\u2022\u2022t-id"
      R"(","localAccountHash":")" + std::string(LOCAL_ACCOUNT_HASH) + R"(",)";
  // The cushion is formatted by the JSON library rather than typed in, so its digits match the
  // writer's. A missing accruedCash is written as null, unlike a missing environment.
  const std::string tail =
      R"("currency":"USD","accountType":"Longbridge OAuth","netLiquidation":50000.5,)"
      R"("totalCashValue":20000.25,"availableCash":15000.75,"accruedCash":null,"grossPositionValue":7500.0,)"
      R"("buyingPower":40000.0,"initialMarginRequirement":100.0,"maintenanceMarginRequirement":80.0,)"
      R"("excessLiquidity":15000.75,"cushion":)" + records::OrderedJson(15000.75 / 50000.5).dump() + R"(,)"
      R"("dayTradesRemaining":"Unknown",)"
      R"("positions":[{"symbol":"AAPL","quantity":5.0,"availableQuantity":5.0,"averageCost":180.5},)"
      R"({"symbol":"SPY","quantity":10.0,"availableQuantity":8.0,"averageCost":500.0},)"
      R"({"symbol":"SPY","quantity":2.5,"availableQuantity":2.5,"averageCost":510.0}],)"
      R"("openOrders":[{"orderId":"7","symbol":"QQQ","side":"buy","quantity":3.0,"limitPrice":99.5,)"
      R"("status":"Submitted"}],"openOrdersUnknown":false,)"
      R"("quotes":[{"symbol":"SPY","price":600.0,"last":600.5,"marketDataType":"realtime",)"
      R"("asOf":"2026-12-16T15:00:00Z"}],)"
      R"("quoteIssues":[{"symbol":"AAPL","message":"Longbridge quote is unavailable for AAPL"}],)"
      R"("marketClock":)" + clock + R"(,"fetchedAt":"2026-12-16T15:00:01Z"})";
  EXPECT_EQ(records::write(*s).dump(), head + R"("accountEnvironment":"live",)" + tail);

  s->accountEnvironment.reset();
  EXPECT_EQ(records::write(*s).dump(), head + tail);
}

// A row starts from good replies, breaks something and names the exact error. Rows with "before"
// in their name break two things at once, and the expected message shows which check comes first;
// reordering the builder's checks would fail them.
TEST(LongbridgeSnapshotBuilder, RefusesRepliesItCannotTrust) {
  struct Row {
    std::string name;
    std::function<void(Json& balances, Json& positions)> change;
    std::string error;
  };
  // The explicit Json& return type matters: without it the lambda would return a copy, the row
  // would change that copy, and the reply would stay valid.
  const auto usd = [](Json& b) -> Json& { return b["data"]["list"][1]; };
  // The SPY holding with quantity 10 and 8 available; the rows on available_quantity are measured
  // against that 10.
  const auto holding = [](Json& p) -> Json& { return p["data"]["list"][0]["stock_info"][0]; };
  // The code must be the integer 0: the text "0" and the float 0.0 are both refused. For amounts
  // the wrong JSON type counts as missing, while text that is not a finite number counts as
  // invalid. A negative quantity is caught through the available one: with the field absent the
  // available quantity becomes -1, which is negative, and with "0" it is above -1.
  const std::vector<Row> rows = {
      {"code as text", [](Json& b, Json&) { b["code"] = "0"; }, "Longbridge account request failed"},
      {"code as a float", [](Json&, Json& p) { p["code"] = 0.0; }, "Longbridge account request failed"},
      {"code absent", [](Json& b, Json&) { b.erase("code"); }, "Longbridge account request failed"},
      {"code refused", [](Json&, Json& p) { p["code"] = 401003; }, "Longbridge account request failed"},
      {"no balances list", [](Json& b, Json&) { b["data"] = Json::object(); },
       "Longbridge response is missing account balances"},
      {"no USD entry", [](Json& b, Json&) { b["data"]["list"].erase(1); }, "Longbridge USD account balance is unavailable"},
      {"usd in lower case", [&](Json& b, Json&) { usd(b)["currency"] = "usd"; },
       "Longbridge USD account balance is unavailable"},
      {"no cash_infos", [&](Json& b, Json&) { usd(b).erase("cash_infos"); }, "Longbridge USD cash balance is unavailable"},
      {"cash_infos not a list", [&](Json& b, Json&) { usd(b)["cash_infos"] = Json::object(); },
       "Longbridge USD cash balance is unavailable"},
      {"no USD cash item", [&](Json& b, Json&) { usd(b)["cash_infos"].erase(1); },
       "Longbridge USD cash balance is unavailable"},
      {"net_assets a number", [&](Json& b, Json&) { usd(b)["net_assets"] = 50000.5; },
       "Longbridge response is missing net_assets"},
      {"net_assets NaN", [&](Json& b, Json&) { usd(b)["net_assets"] = "NaN"; }, "Longbridge response has invalid net_assets"},
      {"available_cash absent", [&](Json& b, Json&) { usd(b)["cash_infos"][1].erase("available_cash"); },
       "Longbridge response is missing available_cash"},
      {"maintenance_margin empty", [&](Json& b, Json&) { usd(b)["maintenance_margin"] = ""; },
       "Longbridge response has invalid maintenance_margin"},
      {"USD holding in Hong Kong", [&](Json&, Json& p) { holding(p)["symbol"] = "700.HK"; },
       "Longbridge position is outside the supported U.S. market"},
      {"symbol too short", [&](Json&, Json& p) { holding(p)["symbol"] = "US"; },
       "Longbridge position is outside the supported U.S. market"},
      {"symbol a number", [&](Json&, Json& p) { holding(p)["symbol"] = 7; }, "Longbridge position is missing symbol"},
      {"quantity a number", [&](Json&, Json& p) { holding(p)["quantity"] = 10; }, "Longbridge response is missing quantity"},
      {"cost_price inf", [&](Json&, Json& p) { holding(p)["cost_price"] = "inf"; },
       "Longbridge response has invalid cost_price"},
      {"available abc", [&](Json&, Json& p) { holding(p)["available_quantity"] = "abc"; },
       "Longbridge position has invalid available_quantity"},
      {"available -1", [&](Json&, Json& p) { holding(p)["available_quantity"] = "-1"; },
       "Longbridge position has invalid available_quantity"},
      {"available inf", [&](Json&, Json& p) { holding(p)["available_quantity"] = "inf"; },
       "Longbridge position has invalid available_quantity"},
      {"available above quantity", [&](Json&, Json& p) { holding(p)["available_quantity"] = "10.000001"; },
       "Longbridge position has invalid available_quantity"},
      {"available above quantity before a bad cost_price",
       [&](Json&, Json& p) { holding(p)["available_quantity"] = "11"; holding(p)["cost_price"] = "inf"; },
       "Longbridge position has invalid available_quantity"},
      {"no USD cash item before a bad net_assets",
       [&](Json& b, Json&) { usd(b)["cash_infos"].erase(1); usd(b)["net_assets"] = "NaN"; },
       "Longbridge USD cash balance is unavailable"},
      {"available_cash checked before buy_power",
       [&](Json& b, Json&) { usd(b)["cash_infos"][1]["available_cash"] = 7; usd(b)["buy_power"] = "x"; },
       "Longbridge response is missing available_cash"},
      {"negative quantity", [&](Json&, Json& p) { holding(p)["quantity"] = "-1"; holding(p).erase("available_quantity"); },
       "Longbridge position has invalid available_quantity"},
      {"negative quantity, zero available", [&](Json&, Json& p) { holding(p)["quantity"] = "-1"; holding(p)["available_quantity"] = "0"; },
       "Longbridge position has invalid available_quantity"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh replies for each row, so one row's damage cannot reach the next.
    Json b = balances_reply(), p = positions_reply();
    row.change(b, p);
    auto s = build(b, p);
    // Reading error() on a result that holds a value is undefined, so this has to stop the test
    // first. It leaves the whole test, so rows after a wrongly accepted one do not run.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), row.error);
  }
}

TEST(LongbridgeSnapshotBuilder, TolerantEdges) {
  Json p = positions_reply();
  // An absent holdings list is read as no holdings, whereas an absent balances list is an error.
  p["data"].erase("list");
  auto empty = build(balances_reply(), p);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->positions.empty());
  EXPECT_EQ(empty->grossPositionValue, 0.0);
  // Negative zero compares equal to 0.0, so the check above cannot tell them apart and the sign is
  // tested on its own. The fallback of 1.0 makes an absent value fail here. The sign matters
  // because it reaches the written text as -0.0.
  EXPECT_TRUE(std::signbit(empty->grossPositionValue.value_or(1.0)));
  EXPECT_EQ(records::write(*empty)["grossPositionValue"].dump(), "-0.0");

  Json q = positions_reply();
  auto& first = q["data"]["list"][0]["stock_info"][0];
  first["quantity"] = "0";
  first["available_quantity"] = "0";
  auto zero = build(balances_reply(), q);
  ASSERT_TRUE(zero);
  // AAPL sorts first, so index 1 is the first SPY holding. A holding of zero shares is kept in the
  // list rather than dropped.
  EXPECT_EQ(zero->positions[1].symbol, "SPY");
  EXPECT_EQ(zero->positions[1].quantity, 0);

  // Equal to the quantity, or above it by no more than the machine epsilon, passes.
  Json r = positions_reply();
  // The small quantity is needed for this case. Near 0.5 neighbouring doubles are about 1.1e-16
  // apart, so the text below lands one step above the quantity, within the epsilon of about
  // 2.2e-16. At 10 the next double is already about 1.8e-15 higher and would be refused.
  r["data"]["list"][0]["stock_info"][0]["quantity"] = "0.5";
  r["data"]["list"][0]["stock_info"][0]["available_quantity"] = "0.5000000000000001";
  EXPECT_TRUE(build(balances_reply(), r));

  // A zero or negative net value is a valid reading: the snapshot still succeeds and reports the
  // figure as it came, and just the cushion is left without a value.
  for (const std::string net : {"0", "-5"}) {
    SCOPED_TRACE(net);
    Json b = balances_reply();
    b["data"]["list"][1]["net_assets"] = net;
    auto s = build(b, positions_reply());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cushion, std::nullopt);  // no ratio to a net value of nothing
    EXPECT_EQ(records::write(*s)["cushion"], nullptr);
    EXPECT_EQ(s->netLiquidation, std::stod(net));
  }
}

TEST(LongbridgeSnapshotBuilder, AliasAndHashFollowTheLocalAccountId) {
  // Pins the exact text of the hash, prefix included, so a change in how it is derived shows up
  // here.
  EXPECT_EQ(lb::longbridge_account_hash("a"),
            "longbridge_fa24ce5f6251255f2db4ce97298c0ab575836e3d96b86be212d0bcda282bb133");
  // An id shorter than four characters is shown whole.
  EXPECT_EQ(lb::build_read_only_snapshot(balances_reply(), positions_reply(), "ab", {})->accountAlias,
            "Longbridge \u00b7\u2022\u2022ab");
  EXPECT_EQ(lb::build_read_only_snapshot(balances_reply(), positions_reply(), "x\u00e9\u00e9\u00e9\u00e9", {})
                ->accountAlias,
            "Longbridge \u00b7\u2022\u2022\u00e9\u00e9\u00e9\u00e9");
}

TEST(LongbridgePositionSymbols, OnlyHeldUsdTickersInReplyOrder) {
  // Duplicates stay and nothing is sorted, unlike the positions of the snapshot; 700.HK is left
  // out by its currency.
  EXPECT_EQ(lb::longbridge_position_symbols(positions_reply()), (std::vector<std::string>{"SPY", "AAPL", "SPY"}));
  // This function has no way to report an error: a reply without data gives an empty list.
  EXPECT_TRUE(lb::longbridge_position_symbols(Json::parse(R"({"code":0})")).empty());
  // The numeric symbol and the holding without a currency are skipped without spoiling the rest.
  // The reply has no code either, so the envelope is not judged here; the builder does that later.
  EXPECT_EQ(lb::longbridge_position_symbols(Json::parse(
                R"({"data":{"list":[{"stock_info":[{"symbol":7,"currency":"USD"},{"symbol":".US","currency":"USD"},
                    {"symbol":"X.US"},{"symbol":"QQQ.US","currency":"USD"}]}]}})")),
            (std::vector<std::string>{"", "QQQ"}));  // ".US" is long enough; normalising drops it
}

// Runs whole readings against a fake account that holds SPY, a Hong Kong stock, one working and
// one filled order. The tests compare the snapshot with the requests the fake broker recorded and
// with the symbols the quote reader was asked for.
class SnapshotReading : public longbridge_rest_test::WithFakeAccount {
 protected:
  void SetUp() override {
    auto& broker = fake.broker();
    // With 10 SPY at a cost of 500, this cash makes the net value 15000 in the tests below. The
    // HKD holding and balance must not show up in that sum.
    broker.set_cash(10'000);
    broker.add_holding({"SPY.US", 10, 10, 500});
    broker.add_holding({"700.HK", 100, 100, 300, "HKD"});
    broker.add_foreign_balance("HKD", 2'000);
    broker.seed({"9001", "QQQ.US", "Buy", "NewStatus", "4", "0", "400.00", "0", "Ventorel i-0:buy:QQQ:1"});
    broker.seed({"9002", "SPY.US", "Sell", "FilledStatus", "2", "2", "500.00", "500.00", "Ventorel i-0:sell:SPY:1"});
    // AAPL is priced but not held, so a test can ask for a symbol that the positions would not
    // bring in.
    quotes.prices = {{"SPY", 600}, {"AAPL", 200}};
  }

  std::expected<lb::LongbridgeSnapshot, std::string> read(std::vector<std::string> symbols) {
    return lb::read_with_session(settings, session, symbols, quotes.reader());
  }
};

TEST_F(SnapshotReading, QuotesTheAskedAndTheHeldUsdSymbolsOnce) {
  auto s = read({"AAPL", "SPY"});
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(quotes.asked.size(), 1u);
  // SPY is both asked for and held, yet it is requested once, and both symbols go out in a single
  // call.
  EXPECT_EQ(quotes.asked[0], (std::vector<std::string>{"AAPL", "SPY"}));
  // Quotes are read for the same market session that the snapshot's own clock reports, so the two
  // cannot disagree.
  EXPECT_EQ(quotes.sessions[0], s->marketClock.session);
  EXPECT_EQ(s->netLiquidation, 10'000 + 10 * 500);
  EXPECT_EQ(s->availableCash, 10'000);
  // 10 SPY at the quoted 600, not at their cost of 500; AAPL has a quote but no holding and adds
  // nothing.
  EXPECT_EQ(s->grossPositionValue, 6'000);
  ASSERT_EQ(s->openOrders.size(), 1u);
  EXPECT_EQ(s->openOrders[0].orderId, "9001");
  EXPECT_FALSE(s->openOrdersUnknown);
  EXPECT_TRUE(planning::parse_rfc3339(s->fetchedAt));
  EXPECT_EQ(s->localAccountHash, LOCAL_ACCOUNT_HASH);
  const auto journal = fake.journal();
  // Pins the number and order of the broker requests: balances, positions, today's orders. Quotes
  // go through their own reader and leave no entry here.
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].target, "/v1/asset/account?currency=USD");
  EXPECT_EQ(journal[1].target, "/v1/asset/stock");
  EXPECT_EQ(journal[2].target, "/v1/trade/order/today?market=US");

  // The quote reader keeps its earlier calls, so this second reading is found at index 1.
  ASSERT_TRUE(read({}));
  EXPECT_EQ(quotes.asked[1], (std::vector<std::string>{"SPY"}));  // held symbols are quoted unasked
}

TEST_F(SnapshotReading, UnreadableTodaysOrdersLeaveAFullSnapshotMarkedUnknown) {
  for (const Fault fault : {Fault::unauthorized, Fault::server_error, Fault::non_json}) {
    SCOPED_TRACE(static_cast<int>(fault));
    fake.fault("GET /v1/trade/order/today", fault);
    auto s = read({"AAPL"});
    // A failed read of the orders does not fail the snapshot, unlike a failed read of the balances
    // or positions.
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(s->openOrdersUnknown);
    // The list is empty in this case too, so a caller has to look at openOrdersUnknown before
    // taking an empty list to mean no open orders.
    EXPECT_TRUE(s->openOrders.empty());
    EXPECT_EQ(s->positions.size(), 1u);
    // AAPL as asked and SPY as held: quotes are still read after the orders have failed.
    EXPECT_EQ(s->quotes.size(), 2u);
  }
  // A bad order in the list is just as unreadable.
  fake.broker().seed({"9003", "700.HK", "Buy", "NewStatus", "1", "0", "1", "0", "", "1", "1",
                      R"({"order_id":"9003","symbol":"700.HK","side":"Buy","status":"NewStatus"})"});
  // Order 9001 is still in the list and readable by itself, yet one entry that cannot be used
  // makes the whole list unknown.
  auto s = read({});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->openOrdersUnknown);
}

TEST_F(SnapshotReading, AccountReadsThatFailEndTheSnapshot) {
  fake.fault("GET /v1/asset/account", Fault::unauthorized);
  EXPECT_EQ(read({"AAPL"}).error(), "Longbridge OAuth reauthorization is required");
  EXPECT_EQ(fake.journal().size(), 1u);  // nothing after the failed read
  EXPECT_TRUE(quotes.asked.empty());

  fake.fault("GET /v1/asset/stock", Fault::forbidden);
  EXPECT_EQ(read({"AAPL"}).error(), "Longbridge positions request returned HTTP 403");
  // One request from the first reading plus balances and positions from this one; today's orders
  // were not requested. The first fault is spent by now, or this reading would have stopped at the
  // balances.
  EXPECT_EQ(fake.journal().size(), 3u);

  // A refusal inside the envelope is judged last, after the orders and quotes were read.
  fake.broker().raw_reply("GET /v1/asset/account", R"({"code":"0","data":{"list":[]}})");
  EXPECT_EQ(read({"AAPL"}).error(), "Longbridge account request failed");
  // This single request belongs to the third reading, since the first two ended before reaching
  // the orders.
  EXPECT_EQ(fake.count("GET /v1/trade/order/today"), 1u);
  EXPECT_EQ(quotes.asked.size(), 1u);
}

TEST_F(SnapshotReading, MissingListsGiveNoPositionsOrAnError) {
  fake.broker().raw_reply("GET /v1/asset/stock", R"({"code":0,"data":{}})");
  auto s = read({"AAPL"});
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->positions.empty());
  // The same negative zero as in the builder's own test, here through a whole reading.
  EXPECT_TRUE(std::signbit(s->grossPositionValue.value_or(1.0)));
  fake.broker().raw_reply("GET /v1/asset/account", R"({"code":0,"data":{}})");
  EXPECT_EQ(read({}).error(), "Longbridge response is missing account balances");
  // A list of today's orders that does not come says nothing of them: they are unknown, not none.
  fake.broker().raw_reply("GET /v1/trade/order/today", R"({"code":0,"data":{}})");
  // This succeeds because the raw balances reply set above answered one request and the fake
  // account has since gone back to its own figures.
  auto no_orders = read({});
  ASSERT_TRUE(no_orders);
  EXPECT_TRUE(no_orders->openOrders.empty());
  EXPECT_TRUE(no_orders->openOrdersUnknown);
}

// Orders of another client without a time of their last update ("" or "0") are orders like any
// other: the working one is listed, the rejected one is not, and nothing is unknown.
TEST_F(SnapshotReading, OrdersWithoutAnUpdateTimeAreReadAsTheyAre) {
  fake.broker().seed({.order_id = "9101", .symbol = "TSLA.US", .status = "NewStatus", .quantity = "3",
                      .price = "180.00", .remark = "manual", .updated_at = ""});
  fake.broker().seed({.order_id = "9102", .symbol = "AAPL.US", .side = "Sell", .status = "RejectedStatus",
                      .updated_at = "0"});
  auto s = read({"AAPL"});
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->openOrdersUnknown);
  std::vector<std::string> open;
  for (const auto& order : s->openOrders) open.push_back(order.orderId + " " + order.symbol);
  // 9001 comes from SetUp and stays ahead of the newer order; 9002 is filled and so absent.
  // Symbols are listed without their market suffix.
  EXPECT_EQ(open, (std::vector<std::string>{"9001 QQQ", "9101 TSLA"}));
}

TEST_F(SnapshotReading, PositionsShowAFillOnlyAfterTheirLag) {
  // The first number delays the positions and the second the balances, so a fill reaches the cash
  // before it reaches the holdings.
  fake.broker().set_lag(2, 0);
  lb::LongbridgeSubmitOrderRequest buy{"AAPL.US", "LO", "200.00", "3", "Buy", "RTH_ONLY", "Day", "r", "c-9"};
  // Sent straight to the order endpoint, because the snapshot code under test only reads.
  auto submitted = lb::api_post_json(session.access_token, settings.api_base_url, "/v1/trade/order", buy);
  ASSERT_TRUE(submitted);
  const auto id = lb::parse_submit_order_response(*submitted);
  ASSERT_TRUE(id);
  auto before_fill = read({});
  ASSERT_TRUE(before_fill);
  // The order is 3 shares at a limit of 200.00, so 600 of the 10000 is no longer available before
  // the fill.
  EXPECT_EQ(before_fill->availableCash, 10'000 - 600);  // a working buy holds its cash back
  // The readings below count how long the positions trail behind the fill, so the order must be
  // confirmed as filled first.
  ASSERT_EQ(lb::read_order_detail(settings, session.access_token, *id)->status, "FilledStatus");
  std::vector<std::size_t> held;
  for (int i = 0; i < 3; ++i) {
    auto s = read({});
    ASSERT_TRUE(s);
    held.push_back(s->positions.size());
    EXPECT_EQ(s->totalCashValue, 10'000 - 600);  // the balances have no lag here
  }
  // The first two readings after the fill still show SPY alone and the third adds AAPL. In
  // between, a snapshot shows the 600 spent and no shares for it, so cash and positions need not
  // match right after a fill.
  EXPECT_EQ(held, (std::vector<std::size_t>{1, 1, 2}));
}

}  // namespace
