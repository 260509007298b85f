// Quotes against the fake gateway: contract resolution, the realtime-then-delayed order, the
// price rule, delayed dating and the closed session.
#include "ibkr/quotes.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "ibkr/connection.hpp"
#include "ibkr/snapshot_support.hpp"
#include "support/record_text.hpp"

using namespace std::chrono_literals;
using planning::TradingSession;
using snapshot_test::ticks;

namespace {

// Message numbers by which the gateway's recorded requests are looked up. The field positions used
// in the tests count from the message number itself at 0.
constexpr int REQ_MKT_DATA = 1;
constexpr int REQ_CONTRACT_DETAILS = 9;
constexpr int REQ_MARKET_DATA_TYPE = 59;

// Holds the gateway but no client: each read makes its own connection. Requests from several reads
// in one test pile up in the same record.
class Quotes : public ::testing::Test {
 protected:
  void SetUp() override { ibkr::set_timing(snapshot_test::fast_profile()); }

  // Connects, reads once and disconnects. The time is passed in rather than taken from a clock, so
  // the expected asOf values can be written out exactly.
  ibkr::QuoteReading read(const std::vector<std::string>& symbols, TradingSession session = TradingSession::regular,
                          planning::Instant now = test_support::instant("2024-01-02T15:00:00Z")) {
    auto client = tws::Client::connect(gateway.address(), 7, ibkr::connect_options());
    EXPECT_TRUE(client.has_value()) << client.error();
    auto reading = ibkr::read_quotes(*client, symbols, now, session);
    client->disconnect();
    return reading;
  }

  // The pointer refers into the reading passed in, so it is good only while that reading lives.
  // Null means the symbol got no quote.
  const planning::Quote* quote_of(const ibkr::QuoteReading& r, const std::string& symbol) {
    for (const auto& q : r.quotes)
      if (q.symbol == symbol) return &q;
    return nullptr;
  }

  // An empty optional means no issue was reported, which differs from an issue with an empty
  // message.
  std::optional<std::string> issue_of(const ibkr::QuoteReading& r, const std::string& symbol) {
    for (const auto& i : r.issues)
      if (i.symbol == symbol) return i.message;
    return std::nullopt;
  }

  // The market data types switched to, in order.
  std::vector<std::string> type_switches() {
    std::vector<std::string> out;
    for (const auto& r : gateway.requests(REQ_MARKET_DATA_TYPE)) out.push_back(r.fields.at(2));
    return out;
  }

  fake_ib::FakeIbGateway gateway;
};

}  // namespace

// The rows pin down the price order. An uncrossed pair gives the midpoint, (10.00 + 10.02) / 2 =
// 10.01. A crossed pair gives the last, 10.03, or without one the bid, 10.05. The last also wins
// over a lone bid or ask, a lone ask wins over the close, and the close serves when nothing else
// came.
TEST_F(Quotes, PriceRuleOverBidAskLastAndClose) {
  struct Row {
    std::string symbol;
    std::vector<fake_ib::Tick> ticks;
    double price;
    // Expected sides as the quote should report them. A close shows up only in the price, so
    // CLOSEONLY leaves all three empty.
    std::optional<double> bid, ask, last;
  };
  const std::vector<Row> rows = {
      {"MID", {{1, 10.00}, {2, 10.02}}, 10.01, 10.00, 10.02, std::nullopt},
      {"CROSSLAST", {{1, 10.05}, {2, 10.00}, {4, 10.03}}, 10.03, 10.05, 10.00, 10.03},
      {"CROSSED", {{1, 10.05}, {2, 10.00}}, 10.05, 10.05, 10.00, std::nullopt},
      {"BIDLAST", {{1, 9.00}, {4, 9.50}}, 9.50, 9.00, std::nullopt, 9.50},
      {"ASKCLOSE", {{2, 20.00}, {9, 19.00}}, 20.00, std::nullopt, 20.00, std::nullopt},
      {"CLOSEONLY", {{9, 19.00}}, 19.00, std::nullopt, std::nullopt, std::nullopt},
      {"LASTASK", {{2, 31.00}, {4, 30.00}}, 30.00, std::nullopt, 31.00, 30.00},
      // Not-positive prices change nothing; a later tick of a kind replaces an earlier one.
      {"NONPOSITIVE", {{1, 0.0}, {2, -1.0}, {4, 5.00}, {4, 5.25}}, 5.25, std::nullopt, std::nullopt, 5.25},
      {"RTHLAST", {{57, 42.00}}, 42.00, std::nullopt, std::nullopt, 42.00},
  };
  std::vector<std::string> symbols;
  for (const auto& row : rows) {
    symbols.push_back(row.symbol);
    // Scripted for type 1, realtime, only; a usable answer there means that no delayed request is
    // needed.
    gateway.set_market_data(row.symbol, 1, ticks(row.ticks));
  }
  snapshot_test::list_stocks(gateway, symbols);
  const auto reading = read(symbols);
  EXPECT_TRUE(reading.issues.empty());
  ASSERT_EQ(reading.quotes.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].symbol);
    const auto& q = reading.quotes[i];
    EXPECT_EQ(q.symbol, rows[i].symbol);  // input order
    // The midpoint is computed, so it is compared with a tolerance. Bid, ask and last are passed
    // through unchanged and must be exactly equal.
    EXPECT_DOUBLE_EQ(q.price, rows[i].price);
    EXPECT_EQ(q.bid, rows[i].bid);
    EXPECT_EQ(q.ask, rows[i].ask);
    EXPECT_EQ(q.last, rows[i].last);
    EXPECT_EQ(q.marketDataType, "realtime");
    EXPECT_EQ(q.asOf, "2024-01-02T15:00:00Z");
  }
}

// Follows one contract ID from the listing through the resolved contract and the market data
// request to the finished quote.
TEST_F(Quotes, QuoteRecordCarriesTheSessionContract) {
  snapshot_test::list_stocks(gateway, {"AAPL"}, 265598);
  gateway.set_market_data("AAPL", 1, ticks({{1, 10.00}, {2, 10.02}}));
  const auto reading = read({"AAPL"});
  ASSERT_EQ(reading.quotes.size(), 1u);
  // Compares the whole record as text, so an added, renamed or reordered field fails here too. The
  // missing last must appear as null.
  EXPECT_EQ(test_support::record_text(reading.quotes[0]),
            R"({"symbol":"AAPL","price":10.01,"bid":10.0,"ask":10.02,"last":null,"marketDataType":"realtime",)"
            R"("route":"SMART","primaryExchange":"NASDAQ","contractId":265598,"session":"regular",)"
            R"("asOf":"2024-01-02T15:00:00Z"})");
  const auto& contract = reading.contracts.at("AAPL");
  EXPECT_EQ(contract.symbol, "AAPL");
  EXPECT_EQ(contract.exchange, "SMART");
  EXPECT_EQ(contract.primaryExchange, "NASDAQ");
  EXPECT_EQ(contract.contractId, 265598);
  EXPECT_EQ(contract.currency, "USD");
  // The market data request goes to the resolved contract, pinned by id and primary exchange.
  const auto requests = gateway.requests(REQ_MKT_DATA);
  // One request is enough: the realtime answer was usable, so no delayed one followed.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].fields.at(3), "265598");
  EXPECT_EQ(requests[0].fields.at(4), "AAPL");
  EXPECT_EQ(requests[0].fields.at(10), "SMART");
  EXPECT_EQ(requests[0].fields.at(11), "NASDAQ");
  EXPECT_EQ(requests[0].fields.at(12), "USD");
  // The contract-details request asks for a SMART-routed USD stock.
  const auto details = gateway.requests(REQ_CONTRACT_DETAILS);
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].fields.at(4), "AAPL");
  EXPECT_EQ(details[0].fields.at(5), "STK");
}

// Overnight is the one session with its own route. That route has to appear in three places: the
// quote, the resolved contract and the request sent to the gateway.
TEST_F(Quotes, RouteFollowsTheSession) {
  const std::vector<std::pair<TradingSession, std::string>> rows = {{TradingSession::pre_market, "SMART"},
                                                                    {TradingSession::regular, "SMART"},
                                                                    {TradingSession::after_hours, "SMART"},
                                                                    {TradingSession::overnight, "OVERNIGHT"}};
  snapshot_test::list_stocks(gateway, {"MSFT"});
  gateway.set_market_data("MSFT", 1, ticks({{4, 400.0}}));
  for (const auto& [session, route] : rows) {
    SCOPED_TRACE(route);
    const auto reading = read({"MSFT"}, session);
    ASSERT_EQ(reading.quotes.size(), 1u);
    EXPECT_EQ(reading.quotes[0].route, route);
    EXPECT_EQ(reading.quotes[0].session, session);
    EXPECT_EQ(reading.contracts.at("MSFT").exchange, route);
    // The gateway is shared by all rows, so the newest request is the one that belongs to this
    // row.
    EXPECT_EQ(gateway.requests(REQ_MKT_DATA).back().fields.at(10), route);
  }
}

// AAPL has a listing and a price, so a read that went ahead would return a quote. MSFT has
// neither, and still no issue is reported: a closed session is an empty reading, not an error.
TEST_F(Quotes, ClosedSessionSendsNoRequest) {
  snapshot_test::list_stocks(gateway, {"AAPL"});
  gateway.set_market_data("AAPL", 1, ticks({{4, 100.0}}));
  const auto reading = read({"AAPL", "MSFT"}, TradingSession::closed);
  EXPECT_TRUE(reading.quotes.empty());
  EXPECT_TRUE(reading.issues.empty());
  EXPECT_TRUE(reading.contracts.empty());
  EXPECT_TRUE(gateway.requests(REQ_CONTRACT_DETAILS).empty());
  EXPECT_TRUE(gateway.requests(REQ_MARKET_DATA_TYPE).empty());
  EXPECT_TRUE(gateway.requests(REQ_MKT_DATA).empty());
}

// Listings that are not a USD stock of the requested symbol are dropped first, and what remains
// must come down to one contract ID. The same ID listed twice counts as one, two different IDs are
// ambiguous, and no listing left gets the same message as too many.
TEST_F(Quotes, ContractMustBeOneUnambiguousUsdStock) {
  using fake_ib::Contract;
  // Sets only the ID and symbol and relies on the defaults of Contract for the rest, which must
  // describe an acceptable USD stock for DUP to resolve.
  const auto stock = [](std::int64_t id, std::string symbol) {
    Contract c;
    c.con_id = id;
    c.symbol = std::move(symbol);
    return c;
  };
  // Takes the contract by value, so each variant is a changed copy that spoils one property.
  const auto with = [](Contract c, auto change) {
    change(c);
    return c;
  };
  struct Row {
    std::string symbol;
    std::vector<Contract> listing;
    std::optional<std::int32_t> resolved;  // none: the ambiguity issue
  };
  // In OTHERS each listing fails for a different reason: currency, security type, ID 0, empty
  // primary exchange, or a symbol that merely starts the same. ONEOFMANY shows that an unfit
  // listing does not make the fit one ambiguous. LOWER shows that case is ignored.
  const std::vector<Row> rows = {
      {"DUP", {stock(11, "DUP"), stock(11, "DUP")}, 11},
      {"LOWER", {stock(12, "lower")}, 12},
      {"TWO", {stock(13, "TWO"), stock(14, "TWO")}, std::nullopt},
      {"NONE", {}, std::nullopt},
      {"OTHERS",
       {with(stock(15, "OTHERS"), [](Contract& c) { c.currency = "CAD"; }),
        with(stock(16, "OTHERS"), [](Contract& c) { c.sec_type = "OPT"; }), stock(0, "OTHERS"),
        with(stock(17, "OTHERS"), [](Contract& c) { c.primary_exchange = ""; }), stock(18, "OTHERSX")},
       std::nullopt},
      {"ONEOFMANY",
       {with(stock(19, "ONEOFMANY"), [](Contract& c) { c.currency = "EUR"; }), stock(20, "ONEOFMANY")},
       20},
  };
  std::vector<std::string> symbols;
  for (const auto& row : rows) {
    symbols.push_back(row.symbol);
    gateway.set_contract_details(row.symbol, row.listing);
    // Every row gets a price, even those that must not resolve, so a missing quote can only come
    // from the contract check.
    gateway.set_market_data(row.symbol, 1, ticks({{4, 50.0}}));
  }
  symbols.push_back("UNKNOWN");  // the fake answers error 200
  const auto reading = read(symbols);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.symbol);
    if (row.resolved) {
      const auto* q = quote_of(reading, row.symbol);
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(q->contractId, *row.resolved);
      EXPECT_FALSE(issue_of(reading, row.symbol));
    } else {
      EXPECT_EQ(quote_of(reading, row.symbol), nullptr);
      EXPECT_EQ(issue_of(reading, row.symbol), row.symbol + " does not have one unambiguous USD stock contract");
    }
  }
  EXPECT_EQ(issue_of(reading, "UNKNOWN"),
            "Unable to resolve UNKNOWN IBKR contract: IBKR Gateway error 200: No security definition has been "
            "found for the request");
  // Issues come in input order.
  ASSERT_EQ(reading.issues.size(), 4u);
  // The four issues are TWO, NONE, OTHERS and UNKNOWN, so checking the first and the last fixes
  // both ends of the order.
  EXPECT_EQ(reading.issues[0].symbol, "TWO");
  EXPECT_EQ(reading.issues[3].symbol, "UNKNOWN");
}

// Realtime is asked first and delayed only when that gave nothing. Twenty minutes before 00:10 is
// 23:50 on the previous day, so the date has to change along with the time.
TEST_F(Quotes, DelayedQuoteAfterAnEmptyRealtimeSnapshotIsDatedTwentyMinutesBack) {
  snapshot_test::list_stocks(gateway, {"AAPL", "MSFT"});
  gateway.set_market_data("AAPL", 1, fake_ib::MarketDataScript{});  // snapshot end, no ticks
  // Kinds 66 and 67 are the delayed bid and ask, and go through the same price rule: (99 + 101) /
  // 2 = 100.
  auto delayed = ticks({{66, 99.0}, {67, 101.0}});
  delayed.type_message = 3;
  // The notice comes along with the delayed data and must not be taken for a failure of the
  // request.
  delayed.notice_10167 = true;
  gateway.set_market_data("AAPL", 3, delayed);
  gateway.set_market_data("MSFT", 1, ticks({{4, 400.0}}));
  const auto reading = read({"AAPL", "MSFT"}, TradingSession::regular, test_support::instant("2024-01-03T00:10:00Z"));
  ASSERT_EQ(reading.quotes.size(), 2u);
  EXPECT_EQ(reading.quotes[0].marketDataType, "delayed");
  EXPECT_DOUBLE_EQ(reading.quotes[0].price, 100.0);
  EXPECT_EQ(reading.quotes[0].asOf, "2024-01-02T23:50:00Z");
  EXPECT_EQ(reading.quotes[1].marketDataType, "realtime");
  EXPECT_EQ(reading.quotes[1].asOf, "2024-01-03T00:10:00Z");
  // Every symbol starts from realtime again.
  EXPECT_EQ(type_switches(), (std::vector<std::string>{"1", "3", "1"}));
}

// The kind of tick decides, not the type that was asked for: delayed ticks label the quote delayed
// and date it back from 15:00 to 14:40. They are usable, so no switch to type 3 follows.
TEST_F(Quotes, DelayedTicksOnARealtimeRequestMakeADelayedQuote) {
  snapshot_test::list_stocks(gateway, {"AAPL"});
  gateway.set_market_data("AAPL", 1, ticks({{66, 10.00}, {67, 10.02}}));
  const auto reading = read({"AAPL"});
  ASSERT_EQ(reading.quotes.size(), 1u);
  EXPECT_EQ(reading.quotes[0].marketDataType, "delayed");
  EXPECT_EQ(reading.quotes[0].asOf, "2024-01-02T14:40:00Z");
  EXPECT_EQ(type_switches(), (std::vector<std::string>{"1"}));
}

// The type message decides over the tick kind: a plain last tick is still labelled delayed_frozen
// under type 4. Numbers without a name, here 0 and 7, become unknown and do not cost the quote.
TEST_F(Quotes, MarketDataTypeMessageSetsTheType) {
  const std::vector<std::pair<int, std::string>> rows = {{0, "unknown"}, {2, "frozen"}, {4, "delayed_frozen"},
                                                         {7, "unknown"}};
  std::vector<std::string> symbols;
  for (const auto& [type, name] : rows) {
    const std::string symbol = "T" + std::to_string(type);
    symbols.push_back(symbol);
    auto script = ticks({{4, 10.0}});
    script.type_message = type;
    gateway.set_market_data(symbol, 1, script);
  }
  snapshot_test::list_stocks(gateway, symbols);
  const auto reading = read(symbols);
  ASSERT_EQ(reading.quotes.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].second);
    EXPECT_EQ(reading.quotes[i].marketDataType, rows[i].second);
    // Only the delayed type is dated back; frozen and unknown keep the time of the read.
    EXPECT_EQ(reading.quotes[i].asOf, rows[i].first == 4 ? "2024-01-02T14:40:00Z" : "2024-01-02T15:00:00Z");
  }
}

// The two symbols fail in different ways, AAPL with ended but empty snapshots and SILENT by
// running out of time, and both give one issue that joins the realtime and delayed failures.
TEST_F(Quotes, NoUsableDataInEitherTypeIsOneIssue) {
  snapshot_test::list_stocks(gateway, {"AAPL", "SILENT"});
  // SILENT never ends its snapshots: both waits run to the window's end.
  fake_ib::MarketDataScript silent;
  silent.snapshot_end = false;
  gateway.set_market_data("SILENT", 1, silent);
  gateway.set_market_data("SILENT", 3, silent);
  const auto started = std::chrono::steady_clock::now();
  const auto reading = read({"AAPL", "SILENT"});
  // The lower bound is SILENT's realtime wait plus its delayed wait. It uses the window in force
  // for the test, not the seconds named in the message.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * ibkr::timing().market_data_window);
  EXPECT_TRUE(reading.quotes.empty());
  const std::string both =
      "Realtime quote failed: No usable market data was received within 8 seconds; delayed quote failed: No "
      "usable market data was received within 8 seconds";
  EXPECT_EQ(issue_of(reading, "AAPL"), both);
  EXPECT_EQ(issue_of(reading, "SILENT"), both);
  // A snapshot the gateway never ended is cancelled; one it ended is not.
  EXPECT_TRUE(gateway.wait_for_requests(2, 2, 1s));
  // Both cancels belong to SILENT, one for each type. They are waited for above because the
  // gateway may record them only after the read has returned.
  EXPECT_EQ(gateway.requests(2).size(), 2u);
}

// An error ends the request but does not discard what came before it. AAPL keeps its realtime
// midpoint of 10.01, while NODATA, refused without a tick, goes on to the delayed request and gets
// 7.0.
TEST_F(Quotes, TicksBeforeAStreamErrorStillMakeAQuote) {
  snapshot_test::list_stocks(gateway, {"AAPL", "NODATA"});
  auto partial = ticks({{1, 10.00}, {2, 10.02}});
  partial.error_code = 354;
  partial.snapshot_end = false;
  gateway.set_market_data("AAPL", 1, partial);
  fake_ib::MarketDataScript refused;
  refused.error_code = 354;
  refused.snapshot_end = false;
  gateway.set_market_data("NODATA", 1, refused);
  gateway.set_market_data("NODATA", 3, ticks({{68, 7.0}}));
  const auto reading = read({"AAPL", "NODATA"});
  ASSERT_EQ(reading.quotes.size(), 2u);
  EXPECT_DOUBLE_EQ(reading.quotes[0].price, 10.01);
  EXPECT_EQ(reading.quotes[0].marketDataType, "realtime");
  EXPECT_DOUBLE_EQ(reading.quotes[1].price, 7.0);
  EXPECT_EQ(reading.quotes[1].marketDataType, "delayed");
}

// The connection goes at the first contract lookup, and the symbol after it is still reported. A
// caller therefore finds an issue for each requested symbol instead of a reading that stops short.
TEST_F(Quotes, LostConnectionMakesIssuesNotAFailure) {
  snapshot_test::list_stocks(gateway, {"AAPL", "MSFT"});
  gateway.drop_on_request(REQ_CONTRACT_DETAILS, 1);
  const auto reading = read({"AAPL", "MSFT"});
  EXPECT_TRUE(reading.quotes.empty());
  ASSERT_EQ(reading.issues.size(), 2u);
  // Only the start is compared, as the cause that follows depends on how the lost connection was
  // noticed.
  EXPECT_TRUE(reading.issues[0].message.starts_with("Unable to resolve AAPL IBKR contract: ")) << reading.issues[0].message;
  EXPECT_TRUE(reading.issues[1].message.starts_with("Unable to resolve MSFT IBKR contract: ")) << reading.issues[1].message;
}
