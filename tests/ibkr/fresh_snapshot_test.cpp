// The execution's strict snapshot: stages retried over same-client reconnects, and the checks
// that refuse to trade on a snapshot that does not fit the request.
#include "ibkr/fresh_snapshot.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "ibkr/connection.hpp"
#include "ibkr/snapshot.hpp"
#include "ibkr/execution_support.hpp"
#include "support/instants.hpp"

using namespace std::chrono_literals;
using planning::TradingSession;

namespace {

constexpr const char* ACCOUNT = "DU2000001";

// Each test gets its own gateway and one client already connected under client ID 7, so the first
// connection the gateway counts is the one made in SetUp.
class FreshSnapshot : public ::testing::Test {
 protected:
  // The order matters: the account is scripted before the request is built from the gateway, and
  // the timing profile is set before the connection that runs under it. A failed ASSERT here makes
  // googletest skip the test body, so the tests can dereference client without a check.
  void SetUp() override {
    ibkr::set_timing(ibkr_test::fast_profile());
    ibkr_test::script_account(gateway, ACCOUNT);
    request = ibkr_test::execution_request(gateway, ACCOUNT);
    request.account = ACCOUNT;
    auto connected = ibkr::connect_gateway(gateway.address(), 7);
    ASSERT_TRUE(connected.has_value()) << connected.error();
    client.emplace(std::move(*connected));
  }

  // Runs all stages for two symbols in the regular session. The caller gets the expected unopened,
  // so a test can look at either the snapshot or the error text.
  std::expected<planning::FreshExecutionSnapshot, std::string> read() {
    return ibkr::fresh_execution_snapshot(*client, request, ACCOUNT, {"QQQ", "SPY"}, TradingSession::regular);
  }

  // Declared before client, so it is destroyed after it: the client goes away while the gateway
  // still exists.
  fake_ib::FakeIbGateway gateway;
  planning::IbkrExecutionRequest request;
  // Optional because a client exists only once SetUp has connected. A reconnect leaves the live
  // connection in this same object, which the tests check through is_connected().
  std::optional<tws::Client> client;
};

}  // namespace

// The account holds QQQ alone, yet two quotes come back and SPY has a contract: quotes and
// contracts follow the requested symbols, not the holdings.
TEST_F(FreshSnapshot, ReadsEveryStageQuotesAndContracts) {
  auto snapshot = read();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_EQ(snapshot->netLiquidation, 100000);
  EXPECT_EQ(snapshot->totalCashValue, 60000);
  ASSERT_EQ(snapshot->positions.size(), 1u);
  EXPECT_EQ(snapshot->positions[0].symbol, "QQQ");
  ASSERT_EQ(snapshot->quotes.size(), 2u);
  EXPECT_EQ(snapshot->resolvedContracts.at("SPY").contractId, 756733);
  EXPECT_EQ(snapshot->marketClock.session, TradingSession::regular);
  EXPECT_EQ(snapshot->serverTime, planning::Instant(std::chrono::seconds(ibkr_test::REGULAR_SERVER_TIME)));
}

// The gateway drops the connection when the positions request arrives. The retry must reconnect
// and read the stage again, so one lost read costs one extra connection and not the snapshot.
TEST_F(FreshSnapshot, ALostPositionsReadIsRetriedOverASameClientReconnect) {
  gateway.drop_on_request(74);
  auto snapshot = read();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_EQ(snapshot->positions.size(), 1u);
  EXPECT_EQ(gateway.connections(), 2);
  EXPECT_TRUE(client->is_connected());
  // The last start message must carry the same client ID as the first connection, 7.
  EXPECT_EQ(gateway.requests(71).back().fields[2], "7");
}

// Drives the retry helper directly with hand-made readers, so the number of failures is exact. A
// reader's error alone triggers a reconnect here, even though the connection itself was never
// lost.
TEST_F(FreshSnapshot, TwoFailuresThenSuccessKeepTheLastConnectionAndThreeFailuresNameEveryAttempt) {
  int calls = 0;
  const ibkr::StageReader<ibkr::StoredAccountValues> flaky = [&](tws::Client& c, const std::string& a)
      -> std::expected<ibkr::StoredAccountValues, std::string> {
    // The counter goes up before the comparison, so calls 1 and 2 are refused and call 3 does the
    // real read on the client it is handed.
    if (++calls <= 2) return std::unexpected("refused " + std::to_string(calls));
    return ibkr::read_account_summary(c, a);
  };
  auto values = ibkr::read_execution_stage_with_reconnect(ibkr::STAGE_ACCOUNT_VALUES, *client, request, ACCOUNT, flaky);
  ASSERT_TRUE(values.has_value()) << values.error();
  EXPECT_EQ(gateway.connections(), 3);
  EXPECT_TRUE(client->is_connected());

  // Never touches the client, so every attempt fails the same way and the final error depends on
  // the retry helper alone.
  const ibkr::StageReader<int> broken = [](tws::Client&, const std::string&) -> std::expected<int, std::string> {
    return std::unexpected(std::string("stream failed"));
  };
  auto failed = ibkr::read_execution_stage_with_reconnect(ibkr::STAGE_POSITIONS, *client, request, ACCOUNT, broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            "IBKR execution snapshot positions failed after 3 attempts: attempt 1: stream failed; attempt 2: stream "
            "failed; attempt 3: stream failed");
  // Three connections stood before this stage. Three attempts have two reconnects between them, 3
  // + 2 = 5, so no reconnect follows the last failure.
  EXPECT_EQ(gateway.connections(), 5);
}

// A failed read is retried only if the reconnect works. When it does not, the stage gives up, and
// the error puts the reconnect failure first and the read errors after it.
TEST_F(FreshSnapshot, AFailedReconnectEndsTheStageAtOnce) {
  gateway.drop_on_request(16);
  // Set after SetUp has connected, so the first connection stands and only the reconnect is
  // refused.
  gateway.refuse_every_client_id(true);
  auto snapshot = read();
  ASSERT_FALSE(snapshot.has_value());
  const std::string& e = snapshot.error();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // cause after "attempt 1: " is left open.
  EXPECT_EQ(e.rfind("IBKR execution snapshot open orders failed and same-client reconnect failed: IBKR connection "
                    "failed: client ID 7 reconnect failed: attempt 1: ",
                    0),
            0u)
      << e;
  const std::string tail = "; read errors: attempt 1: IBKR open-order stream failed: ";
  EXPECT_NE(e.find(tail), std::string::npos) << e;
  EXPECT_EQ(e.find("attempt 2: IBKR open-order"), std::string::npos) << e;
  // The open-orders request went out once, which confirms that no second read was tried.
  EXPECT_EQ(gateway.requests(16).size(), 1u);
}

// A missing server time is not a stage failure: the snapshot still succeeds. The local time is
// taken before the read, so a fallback value cannot be earlier than it.
TEST_F(FreshSnapshot, AnUnreadableServerTimeFallsBackToTheLocalClock) {
  gateway.set_server_time_unavailable(true);
  const auto before = std::chrono::system_clock::now();
  auto snapshot = read();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_GE(snapshot->serverTime, before);
}

namespace {

// A quote that passes the checks: realtime, bid below ask, and the same contract ID and primary
// exchange as the contract in snapshot_at. The cases below spoil it one aspect at a time.
planning::Quote quote(std::string symbol, TradingSession session, std::string route = "SMART") {
  planning::Quote q;
  q.symbol = std::move(symbol);
  q.price = 470.1;
  q.bid = 470.0;
  q.ask = 470.2;
  q.last = 470.1;
  q.marketDataType = "realtime";
  q.route = std::move(route);
  q.primaryExchange = "ARCA";
  q.contractId = 756733;
  q.session = session;
  q.asOf = "2024-01-02T15:00:00Z";
  return q;
}

// The clock's session is worked out from the instant, while the session argument only labels the
// quote, so callers pass a pair that agrees. The route goes to both the quote and the contract,
// which therefore match each other whatever route is given.
planning::FreshExecutionSnapshot snapshot_at(planning::Instant instant, TradingSession session,
                                             std::string route = "SMART") {
  planning::FreshExecutionSnapshot s;
  s.marketClock = planning::us_market_clock(instant);
  s.serverTime = instant;
  s.quotes = {quote("SPY", session, route)};
  s.resolvedContracts["SPY"] = {"SPY", route, "ARCA", 756733, "USD"};
  s.netLiquidation = 100000;
  s.totalCashValue = 60000;
  return s;
}

}  // namespace

// Each row starts from a snapshot that fits and changes what it tests, so the expected message
// points to one check.
TEST(ValidateFreshExecutionSnapshot, RefusesWhatDoesNotFitTheRequest) {
  // New York is five hours behind UTC in January: these are 10:00, 16:30 and 01:00 on weekdays,
  // and a Saturday. The asserts below stop the test if the clock places the last three in other
  // sessions.
  const auto regular = test_support::instant("2024-01-02T15:00:00Z");
  const auto after_hours = test_support::instant("2024-01-02T21:30:00Z");
  const auto overnight = test_support::instant("2024-01-03T06:00:00Z");
  const auto weekend = test_support::instant("2024-01-06T15:00:00Z");
  ASSERT_EQ(planning::us_market_clock(after_hours).session, TradingSession::after_hours);
  ASSERT_EQ(planning::us_market_clock(overnight).session, TradingSession::overnight);
  ASSERT_EQ(planning::us_market_clock(weekend).session, TradingSession::closed);

  const std::vector<planning::ExecutionTargetRequest> spy{{"SPY", 10}};
  struct Case {
    const char* name;
    TradingSession requested;
    // A factory, not a value, so each row builds its own snapshot and its changes cannot reach
    // another row.
    std::function<planning::FreshExecutionSnapshot()> make;
    std::vector<planning::ExecutionTargetRequest> targets;
    std::string error;  // "" passes
  };
  const auto base = [&] { return snapshot_at(regular, TradingSession::regular); };
  const Case cases[] = {
      {"a fitting snapshot", TradingSession::regular, base, spy, ""},
      {"another session", TradingSession::regular, [&] { return snapshot_at(after_hours, TradingSession::after_hours); },
       spy, "IBKR AfterHours session does not match the requested Regular session"},
      {"both closed", TradingSession::closed, [&] { return snapshot_at(weekend, TradingSession::closed); }, spy,
       "The U.S. trading session is closed"},
      {"no targets", TradingSession::regular, base, {}, ""},
      {"a working order for a target",
       TradingSession::regular,
       [&] {
         auto s = base();
         s.openOrders.push_back({7, "SPY", "buy", 1, 1, "Submitted", "x"});
         return s;
       },
       spy, "An unfinished IBKR order overlaps this rebalance"},
      {"a working order for a target that the broker spells in lower case with spaces",
       TradingSession::regular,
       [&] {
         // The IWM order comes first and does not overlap, so the check has to go on to the second
         // order, and must trim and ignore case to match it with SPY.
         auto s = base();
         s.openOrders.push_back({7, "IWM", "buy", 1, 1, "Submitted", "x"});
         s.openOrders.push_back({8, " spy ", "sell", 1, 1, "Submitted", "y"});
         return s;
       },
       spy, "An unfinished IBKR order overlaps this rebalance"},
      {"a second quote of the target does not stand in for a first that is routed elsewhere",
       TradingSession::regular,
       [&] {
         // The copy is taken before the first quote is changed, so the second still fits. The
         // refusal shows that the first quote of a symbol decides.
         auto s = base();
         s.quotes.push_back(s.quotes[0]);
         s.quotes[0].route = "ISLAND";
         return s;
       },
       spy, "SPY quote route does not match the resolved order contract"},
      {"a sell beyond the available shares of two lots",
       TradingSession::regular,
       [&] {
         auto s = base();
         // The lots add up on both sides: 8 + 8 = 16 held against a target of 10 means selling 6,
         // and 2 + 3 = 5 are available. Counting only one lot would give 8 held and turn the sell
         // into a buy.
         s.positions = {{.symbol = "SPY", .quantity = 8, .availableQuantity = 2},
                        {.symbol = "SPY", .quantity = 8, .availableQuantity = 3}};
         return s;
       },
       spy, "SPY requires selling 6 shares but only 5 are currently available"},
      {"a working order for another symbol",
       TradingSession::regular,
       [&] {
         auto s = base();
         s.openOrders.push_back({7, "IWM", "buy", 1, 1, "Submitted", "x"});
         return s;
       },
       spy, ""},
      {"a managed short position",
       TradingSession::regular,
       [&] {
         auto s = base();
         s.positions.push_back({"SPY", -5});
         return s;
       },
       spy, "SPY has a managed short position that requires manual reconciliation"},
      {"no quote",
       TradingSession::regular,
       [&] {
         // The contract stays in place, so only the quote is missing; the next row does the
         // reverse.
         auto s = base();
         s.quotes.clear();
         return s;
       },
       spy, "SPY has no fresh IBKR quote"},
      {"no contract",
       TradingSession::regular,
       [&] {
         auto s = base();
         s.resolvedContracts.clear();
         return s;
       },
       spy, "SPY has no resolved IBKR contract"},
      {"a quote of another contract",
       TradingSession::regular,
       [&] {
         // The route still agrees and only the ID differs, yet the message is the one used for a
         // route mismatch.
         auto s = base();
         s.quotes[0].contractId = 1;
         return s;
       },
       spy, "SPY quote route does not match the resolved order contract"},
      {"overnight routed SMART", TradingSession::overnight,
       [&] { return snapshot_at(overnight, TradingSession::overnight, "SMART"); }, spy,
       "SPY quote route does not match the resolved order contract"},
      {"overnight routed OVERNIGHT", TradingSession::overnight,
       [&] { return snapshot_at(overnight, TradingSession::overnight, "OVERNIGHT"); }, spy, ""},
      {"after hours with a crossed quote",
       TradingSession::after_hours,
       [&] {
         auto s = snapshot_at(after_hours, TradingSession::after_hours);
         // Lifts the bid above the ask of 470.2, which leaves both sides present but crossed.
         s.quotes[0].bid = 470.5;
         return s;
       },
       spy, "SPY does not have a valid two-sided extended-hours quote"},
      {"regular delayed with only a previous close",
       TradingSession::regular,
       [&] {
         auto s = base();
         s.quotes[0].marketDataType = "delayed";
         // The price stays at 470.1, so a price alone does not pass: one of these three has to be
         // there.
         s.quotes[0].bid = s.quotes[0].ask = s.quotes[0].last = std::nullopt;
         return s;
       },
       spy, "SPY has only a previous close and no tradable bid, ask, or last"},
      {"after hours delayed",
       TradingSession::after_hours,
       [&] {
         auto s = snapshot_at(after_hours, TradingSession::after_hours);
         // Bid and ask are still good; the delayed type alone is enough to refuse outside regular
         // hours.
         s.quotes[0].marketDataType = "delayed";
         return s;
       },
       spy, "SPY market data is delayed; extended-hours execution requires realtime session quotes"},
      {"regular frozen",
       TradingSession::regular,
       [&] {
         auto s = base();
         s.quotes[0].marketDataType = "frozen";
         return s;
       },
       spy, "SPY market data is frozen; extended-hours execution requires realtime session quotes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    planning::IbkrExecutionRequest request;
    request.executionSession = c.requested;
    const auto result = ibkr::validate_fresh_execution_snapshot(request, c.targets, c.make());
    // Success becomes the empty string, so one comparison covers passing and refused rows and
    // prints the actual message when they differ.
    EXPECT_EQ(result ? std::string() : result.error(), c.error);
  }
}
