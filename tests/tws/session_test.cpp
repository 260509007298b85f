// The session against the fake IB Gateway, and against a raw loopback peer where exact bytes or a
// broken message are needed.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "base/net.hpp"
#include "fake_ib_gateway/fake_ib_gateway.hpp"
#include "support/test_server.hpp"
#include "tws/encode.hpp"
#include "tws/session.hpp"

using namespace std::chrono_literals;
// String literals with the suffix carry their embedded NULs without a length counted by hand.
using namespace std::string_literals;

namespace {

// Both limits are at least 1000ms, so a connect that returns sooner than that was answered, not
// timed out. ClientIdInUseFailsTheConnectAtOnce relies on this for its upper bound.
const tws::ConnectOptions FAST{std::chrono::milliseconds(1500), std::chrono::milliseconds(1000)};

// Turns a budget into the absolute deadline the client's calls take. The clock is read at the
// call, so each `in(1s)` written in a test starts a fresh second.
tws::Clock::time_point in(std::chrono::milliseconds d) { return tws::Clock::now() + d; }

// What a stream delivered up to its first event that is not a message. `last` says how it stopped
// (end, failed or timeout) and `error` is the text that came with that event.
struct Collected {
  std::vector<tws::Message> messages;
  tws::Event::Kind last = tws::Event::Kind::timeout;
  std::string error;
};

// Drains a stream until something other than a message arrives. The deadline is fixed once, before
// the loop, so a steady flow of messages cannot stretch the wait beyond `limit`. A stream without
// an end marker therefore costs the whole limit, which is why the order tests pass 200ms or 300ms.
// The stream is not released here, so a test can go on reading it after a timeout.
Collected collect(tws::Client& client, tws::Stream& stream, std::chrono::milliseconds limit = 2000ms) {
  Collected out;
  const auto deadline = in(limit);
  for (;;) {
    auto e = client.next(stream, deadline);
    if (e.kind == tws::Event::Kind::message) {
      out.messages.push_back(e.message);
      continue;
    }
    out.last = e.kind;
    out.error = e.error;
    return out;
  }
}

// Picks the messages of one type, in arrival order, and drops the rest. The results are copies, so
// it may be called on a temporary `collect(...)`. Nothing found gives an empty vector; callers
// that then use `.at(0)` get an exception, which fails the test, instead of reading past the end.
template <class T>
std::vector<T> only(const Collected& c) {
  std::vector<T> out;
  for (const auto& m : c.messages)
    if (auto* t = std::get_if<T>(&m)) out.push_back(*t);
  return out;
}

// GoogleTest builds a new fixture for each test, so settings made on the gateway, and the requests
// it recorded, do not carry over from one test to the next.
class TwsSession : public ::testing::Test {
 protected:
  fake_ib::FakeIbGateway gateway;
  // Connects for tests that need a working session. Tests that expect a refusal call
  // `tws::Client::connect` themselves and inspect the error. The failure is recorded with
  // ADD_FAILURE because the fatal ASSERT macros can be used only in functions returning void.
  tws::Client connect(std::int64_t client_id = 7) {
    auto c = tws::Client::connect(gateway.address(), client_id, FAST);
    if (!c) ADD_FAILURE() << c.error();
    return std::move(*c);
  }
  // Every test using this fixture also checks that the gateway found no protocol errors in what
  // the client sent. The streamed `front()` is evaluated only when the expectation fails, that is
  // when the list is not empty.
  void TearDown() override { EXPECT_TRUE(gateway.protocol_errors().empty()) << gateway.protocol_errors().front(); }
};

}  // namespace

TEST_F(TwsSession, HandshakeSucceedsWhicheverOfAccountsAndNextIdComesFirst) {
  gateway.set_managed_accounts({"DU111", "DU222"});
  gateway.set_next_order_id(41);
  // Both rounds use client id 7 on the same gateway. The first client is destroyed at the end of
  // its loop body, before the second one connects.
  for (auto order : {fake_ib::HandshakeOrder::accounts_first, fake_ib::HandshakeOrder::next_id_first}) {
    gateway.set_handshake_order(order);
    auto client = connect(7);
    EXPECT_EQ(client.server_version(), 176);
    EXPECT_EQ(client.handshake_accounts(), (std::vector<std::string>{"DU111", "DU222"}));
    EXPECT_EQ(client.handshake_next_order_id(), 41);
  }
  EXPECT_EQ(gateway.greetings().front(), "v100..176");
  // Message 71 starts the API session and carries the client id as its third field. One is
  // expected per connect, so two in all, and the size is asserted before indexing.
  auto starts = gateway.requests(71);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].fields, (std::vector<std::string>{"71", "2", "7", ""}));
}

TEST_F(TwsSession, OtherServerVersionsAreRefused) {
  // 175 and 100 lie inside the range the client greets with (v100..176) and are refused all the
  // same; 177 lies just above it. Only 176 itself is accepted, as the handshake test shows.
  for (int version : {175, 100, 177}) {
    SCOPED_TRACE(version);
    gateway.set_server_version(version);
    auto client = tws::Client::connect(gateway.address(), 7, FAST);
    ASSERT_FALSE(client.has_value());
    EXPECT_NE(client.error().find("server version " + std::to_string(version)), std::string::npos) << client.error();
  }
  EXPECT_TRUE(gateway.requests(71).empty());  // no API session is started on a layout it cannot read
}

TEST_F(TwsSession, ClientIdInUseFailsTheConnectAtOnce) {
  gateway.refuse_client_id(7);
  const auto start = tws::Clock::now();
  auto client = tws::Client::connect(gateway.address(), 7, FAST);
  ASSERT_FALSE(client.has_value());
  // 326 is the gateway's error code for a client id already in use. It has to reach the caller in
  // the connect error, since no session exists that could report it later.
  EXPECT_NE(client.error().find("326"), std::string::npos) << client.error();
  EXPECT_LT(tws::Clock::now() - start, 1000ms);
}

TEST_F(TwsSession, SilentGatewayTimesOutAtTheConnectDeadline) {
  gateway.set_silent(true);
  const auto start = tws::Clock::now();
  auto client = tws::Client::connect(gateway.address(), 7, {300ms, 300ms});
  // The elapsed time is taken before any assertion, so that it covers the connect alone. The lower
  // bound sits 10ms under the 300ms limit to tolerate timer granularity, and the upper one leaves
  // room for a slow machine while still proving that the connect gave up.
  const auto took = tws::Clock::now() - start;
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().find("Timed out"), std::string::npos) << client.error();
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1500ms);
}

TEST_F(TwsSession, SingleAnswerRequests) {
  gateway.set_managed_accounts({"U1", "DU2"});
  gateway.set_server_time(1704205800);
  gateway.set_next_order_id(77);
  auto client = connect();
  EXPECT_EQ(client.managed_accounts(in(1s)).value(), (std::vector<std::string>{"U1", "DU2"}));
  EXPECT_EQ(client.server_time(in(1s)).value(), 1704205800);
  EXPECT_EQ(client.next_valid_order_id(in(1s)).value(), 77);
  // With the answer withheld, the call must run out its own 200ms and return exactly the shared
  // timeout text, which callers can compare against.
  gateway.set_server_time_unavailable(true);
  auto time = client.server_time(in(200ms));
  ASSERT_FALSE(time.has_value());
  EXPECT_EQ(time.error(), tws::TIMEOUT_TEXT);
}

TEST_F(TwsSession, AccountStreamsDeliverValuesPositionsAndEnds) {
  gateway.add_account_value({"NetLiquidationByCurrency", "1000", "USD", "DU1"});
  gateway.add_account_value({"NetLiquidationByCurrency", "1100", "BASE", "DU1"});
  gateway.add_account_value({"CashBalance", "90", "EUR", "DU1"});
  // This row belongs to another account. The requests below name DU1, so of the four values added
  // only three may come back.
  gateway.add_account_value({"CashBalance", "5", "USD", "DU9"});
  // A tiny fractional holding and, below, a negative one. Both are compared exactly later on, so
  // neither rounding to zero nor losing the sign on the way through the text fields would pass.
  gateway.add_position({"DU1", {265598, "AAPL"}, 1e-17, 1});
  gateway.add_position({"DU1", {272093, "MSFT"}, -5, 300});
  gateway.add_portfolio_row({"DU1", {265598, "AAPL"}, 10, 189.5, 1895, 150});
  auto client = connect();

  auto values = client.request_account_updates_multi("DU1", "");
  ASSERT_TRUE(values.has_value());
  auto got = collect(client, *values);
  EXPECT_EQ(got.last, tws::Event::Kind::end);
  auto rows = only<tws::AccountUpdateMulti>(got);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].currency, "BASE");
  EXPECT_EQ(rows[2].currency, "EUR");

  auto positions = client.request_positions_multi("DU1", "");
  ASSERT_TRUE(positions.has_value());
  auto held = only<tws::PositionMulti>(collect(client, *positions));
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].position, 1e-17);
  EXPECT_EQ(held[1].position, -5);

  // This single stream mixes two message types: the portfolio row and the same three DU1 account
  // values, told apart with `only`.
  auto portfolio = client.request_account_updates("DU1");
  ASSERT_TRUE(portfolio.has_value());
  auto updates = collect(client, *portfolio);
  EXPECT_EQ(updates.last, tws::Event::Kind::end);
  ASSERT_EQ(only<tws::PortfolioValue>(updates).size(), 1u);
  EXPECT_EQ(only<tws::PortfolioValue>(updates)[0].market_price, 189.5);
  EXPECT_EQ(only<tws::AccountValue>(updates).size(), 3u);
  EXPECT_TRUE(client.cancel_account_updates("DU1").has_value());
  // The cancel has no reply to wait for, so the gateway may not have read it yet when the call
  // returns. The test waits for the second message 6: the first was the subscription, the second
  // the cancel, whose third field is "0".
  ASSERT_TRUE(gateway.wait_for_requests(6, 2, 1s));
  EXPECT_EQ(gateway.requests(6).back().fields, (std::vector<std::string>{"6", "2", "0", "DU1"}));
}

TEST_F(TwsSession, OrderListsCarryEveryStatus) {
  const char* statuses[] = {"ApiPending", "PendingSubmit", "PendingCancel", "PreSubmitted", "Submitted",
                            "ApiCancelled", "Cancelled", "Filled", "Inactive"};
  std::int64_t id = 1;
  // Each status gets its own order, with ids 1 to 9. The gateway must list them in the order
  // added, because the check further down compares `orders[i]` with `statuses[i]`.
  for (const char* status : statuses) {
    fake_ib::OrderRow o;
    o.order_id = id++;
    o.account = "DU1";
    o.contract = {265598, "AAPL"};
    o.quantity = 3;
    o.limit_price = 10;
    o.status = status;
    o.order_ref = std::string("ref_") + status;
    gateway.add_open_order(o);
  }
  fake_ib::OrderRow done;
  done.account = "DU1";
  done.contract = {265598, "AAPL"};
  done.status = "Filled";
  done.quantity = 4;
  done.filled = 4;
  done.order_ref = "vrl_prod_x";
  done.completed_time = "20240102 10:00:00 America/New_York";
  gateway.add_completed_order(done);
  fake_ib::Execution e;
  e.order_id = 50;
  e.account = "DU1";
  e.contract = {265598, "AAPL"};
  e.exec_id = "x1";
  e.shares = 4;
  e.cumulative_quantity = 4;
  e.average_price = 10.5;
  e.order_ref = "vrl_prod_x";
  gateway.add_execution(e);
  auto client = connect();

  auto open = client.request_all_open_orders();
  ASSERT_TRUE(open.has_value());
  auto listed = collect(client, *open);
  EXPECT_EQ(listed.last, tws::Event::Kind::end);
  auto orders = only<tws::OpenOrder>(listed);
  ASSERT_EQ(orders.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(orders[i].state.status, statuses[i]);
  // Each listed order comes as a pair, an OpenOrder and an OrderStatus, hence nine of both in the
  // one stream.
  EXPECT_EQ(only<tws::OrderStatus>(listed).size(), 9u);

  auto completed = client.request_completed_orders(true);
  ASSERT_TRUE(completed.has_value());
  auto finished = only<tws::CompletedOrder>(collect(client, *completed));
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].order.order_ref, "vrl_prod_x");
  EXPECT_EQ(finished[0].order.filled_quantity, 4);
  EXPECT_EQ(finished[0].state.completed_time, "20240102 10:00:00 America/New_York");

  tws::ExecutionFilter filter;
  filter.account = "DU1";
  auto executions = client.request_executions(filter);
  ASSERT_TRUE(executions.has_value());
  auto fills = only<tws::ExecutionDetails>(collect(client, *executions));
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].cumulative_quantity, 4);
  EXPECT_EQ(fills[0].order_ref, "vrl_prod_x");
}

TEST_F(TwsSession, ContractDetailsNoneOneAmbiguousOrOtherCurrency) {
  gateway.set_contract_details("AAPL", {{265598, "AAPL"}});
  gateway.set_contract_details("DUAL", {{1, "DUAL"}, {2, "DUAL"}});
  fake_ib::Contract cad{3, "SHOP"};
  cad.currency = "CAD";
  gateway.set_contract_details("SHOP", {cad});
  auto client = connect();
  // Asks for a symbol in USD and returns all that came back. It uses EXPECT rather than ASSERT
  // because the lambda returns a value.
  auto ask = [&](const std::string& symbol) {
    auto s = client.request_contract_details(tws::stock_contract(symbol, "SMART", "USD"));
    EXPECT_TRUE(s.has_value());
    return collect(client, *s);
  };
  // An unknown symbol is not an empty list: the stream fails with the gateway's error 200. Two
  // matches, or a match in another currency, arrive as ordinary rows, so choosing among them or
  // rejecting them is left to the caller.
  auto none = ask("NOPE");
  EXPECT_EQ(none.last, tws::Event::Kind::failed);
  EXPECT_NE(none.error.find("200"), std::string::npos);
  EXPECT_EQ(only<tws::ContractDetails>(ask("AAPL")).at(0).contract.con_id, 265598);
  EXPECT_EQ(only<tws::ContractDetails>(ask("DUAL")).size(), 2u);
  EXPECT_EQ(only<tws::ContractDetails>(ask("SHOP")).at(0).contract.currency, "CAD");
}

TEST_F(TwsSession, MarketDataSnapshotsRealtimeDelayedErrorsAndNotices) {
  // Scripts are keyed by symbol and market data type, so AAPL answers differently under type 1 and
  // type 3. The MSFT script sends one tick and then error 354 in place of an end marker.
  gateway.set_market_data("AAPL", 1, {0ms, std::nullopt, false, {{1, 10.0}, {2, 10.02}}, std::nullopt, true});
  gateway.set_market_data("AAPL", 3, {0ms, 3, true, {{66, 9.9}, {67, 0}, {68, -1}}, std::nullopt, true});
  gateway.set_market_data("MSFT", 1, {0ms, std::nullopt, false, {{4, 300}}, 354, false});
  auto client = connect();
  const auto aapl = tws::stock_contract("AAPL", "SMART", "USD", 265598, "NASDAQ");

  ASSERT_TRUE(client.set_market_data_type(1).has_value());
  auto realtime = client.request_market_data_snapshot(aapl);
  ASSERT_TRUE(realtime.has_value());
  auto got = collect(client, *realtime);
  EXPECT_EQ(got.last, tws::Event::Kind::end);
  auto ticks = only<tws::TickPrice>(got);
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[1].price, 10.02);

  // The data type is a setting of the connection, not part of a snapshot request, so it must be
  // set before the request it is meant for. It is put back to 1 below because MSFT is scripted
  // only for type 1.
  ASSERT_TRUE(client.set_market_data_type(3).has_value());
  auto delayed = client.request_market_data_snapshot(aapl);
  auto late = collect(client, *delayed);
  EXPECT_EQ(late.last, tws::Event::Kind::end) << late.error;  // the 10167 notice is no failure
  EXPECT_EQ(only<tws::MarketDataType>(late).at(0).market_data_type, 3);
  EXPECT_EQ(only<tws::TickPrice>(late).size(), 3u);  // zero and negative prices arrive as sent

  ASSERT_TRUE(client.set_market_data_type(1).has_value());
  auto refused = client.request_market_data_snapshot(tws::stock_contract("MSFT", "SMART", "USD"));
  auto msft = collect(client, *refused);
  EXPECT_EQ(msft.last, tws::Event::Kind::failed);
  EXPECT_NE(msft.error.find("354"), std::string::npos);
  EXPECT_EQ(only<tws::TickPrice>(msft).size(), 1u);  // ticks before the error still arrive
}

TEST_F(TwsSession, LateTicksAfterATimeoutStayInStep) {
  // The 400ms delay is well beyond the first 100ms wait and well within the 2000ms one, so the
  // first read must time out and the second must see everything.
  gateway.set_market_data("AAPL", 1, {400ms, std::nullopt, false, {{1, 10.0}}, std::nullopt, true});
  auto client = connect();
  auto stream = client.request_market_data_snapshot(tws::stock_contract("AAPL", "SMART", "USD"));
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(client.next(*stream, in(100ms)).kind, tws::Event::Kind::timeout);
  // A timeout leaves the stream open: the tick and the end marker that come later still go to it.
  // Were they left unread or misrouted, the server time request that follows could not be relied
  // on to find its own answer.
  auto later = collect(client, *stream, 2000ms);
  EXPECT_EQ(later.last, tws::Event::Kind::end);
  EXPECT_EQ(only<tws::TickPrice>(later).size(), 1u);
  EXPECT_EQ(client.server_time(in(1s)).value(), 1704205800);  // the connection is still usable
}

TEST_F(TwsSession, PlacedOrderStreamReportsFillsPartialFillsAndRejections) {
  auto client = connect();
  const auto contract = tws::stock_contract("AAPL", "SMART", "USD", 265598, "NASDAQ");
  auto order = tws::build_order(tws::OrderAction::buy, 10, tws::OrderKind::limit, 10.5, false, "DU1", "vrl_prod_a");
  ASSERT_TRUE(order.has_value());

  // Nothing has set a fill mode yet, so this shows the gateway's default, which fills the whole
  // quantity of 10. Every order in this test has an id of its own (5 to 8), so reports for one
  // cannot be taken for another's.
  auto filled = client.place_order(5, contract, *order);
  ASSERT_TRUE(filled.has_value());
  auto events = collect(client, *filled, 300ms);
  EXPECT_EQ(events.last, tws::Event::Kind::timeout);  // an order stream has no end marker
  auto statuses = only<tws::OrderStatus>(events);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().status, "Filled");
  EXPECT_EQ(only<tws::ExecutionDetails>(events).at(0).cumulative_quantity, 10);
  client.release(*filled);

  // A fraction of 0.4 of the 10 ordered gives 4 filled, and the order stays "Submitted" because 6
  // are still open.
  gateway.set_fill_mode(fake_ib::FillMode::partial, 0.4);
  auto partial = client.place_order(6, contract, *order);
  auto part = only<tws::OrderStatus>(collect(client, *partial, 300ms));
  EXPECT_EQ(part.back().status, "Submitted");
  EXPECT_EQ(part.back().filled, 4);

  gateway.set_reject_orders(true);
  auto rejected = client.place_order(7, contract, *order);
  auto refusal = collect(client, *rejected);
  EXPECT_EQ(refusal.last, tws::Event::Kind::failed);
  EXPECT_NE(refusal.error.find("201"), std::string::npos);

  // Rejection is switched off first so that the failure seen next can come only from read-only
  // mode, with its own code 321 instead of 201.
  gateway.set_reject_orders(false);
  gateway.set_read_only(true);
  auto read_only = client.place_order(8, contract, *order);
  auto ro = collect(client, *read_only);
  EXPECT_EQ(ro.last, tws::Event::Kind::failed);
  EXPECT_NE(ro.error.find("321"), std::string::npos);
}

TEST_F(TwsSession, CancelStreamsAcceptIgnoreOrRace) {
  // Orders must stay open for the cancels below to have something to act on; the default mode
  // would fill them at once.
  gateway.set_fill_mode(fake_ib::FillMode::never);
  auto client = connect();
  const auto contract = tws::stock_contract("AAPL", "SMART", "USD", 265598, "NASDAQ");
  auto order = tws::build_order(tws::OrderAction::sell, 2, tws::OrderKind::limit, 11, false, "DU1", "vrl_prod_b");
  for (std::int64_t id : {11, 12, 13}) {
    auto placed = client.place_order(id, contract, *order);
    ASSERT_TRUE(placed.has_value());
  }

  auto accepted = client.cancel_order(11);
  ASSERT_TRUE(accepted.has_value());
  auto statuses = only<tws::OrderStatus>(collect(client, *accepted, 300ms));
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().status, "Cancelled");
  // No wait is needed before looking at the recorded request: the "Cancelled" status already
  // received shows that the gateway has read it.
  EXPECT_EQ(gateway.requests(4).back().fields, (std::vector<std::string>{"4", "1", "11", ""}));

  gateway.set_cancel_mode(fake_ib::CancelMode::ignore);
  auto ignored = client.cancel_order(12);
  EXPECT_TRUE(only<tws::OrderStatus>(collect(client, *ignored, 200ms)).empty());

  // Here the order fills before the cancel takes effect. The cancel stream fails with 10148, and
  // the gateway's completed orders show the order as "Filled", so a failed cancel does not mean
  // that the order is still open.
  gateway.set_cancel_mode(fake_ib::CancelMode::race_filled);
  auto raced = client.cancel_order(13);
  auto race = collect(client, *raced);
  EXPECT_EQ(race.last, tws::Event::Kind::failed);
  EXPECT_NE(race.error.find("10148"), std::string::npos);
  EXPECT_EQ(gateway.completed_orders().back().status, "Filled");
}

TEST_F(TwsSession, DroppedConnectionFailsEveryWaiterAtOnce) {
  gateway.set_fill_mode(fake_ib::FillMode::never);
  // Message 16 is the request for all open orders. The order placed before it goes through, and
  // the drop then happens with two streams waiting.
  gateway.drop_on_request(16);
  auto client = connect();
  auto order = tws::build_order(tws::OrderAction::buy, 1, tws::OrderKind::limit, 10, false, "DU1", "vrl_prod_c");
  auto working = client.place_order(21, tws::stock_contract("AAPL", "SMART", "USD", 265598), *order);
  ASSERT_TRUE(working.has_value());
  auto open = client.request_all_open_orders();
  ASSERT_TRUE(open.has_value());
  // The order's stream is read only after this one has failed. Its reports must therefore have
  // been kept for it while the client was reading on behalf of another stream.
  auto broken = collect(client, *open);
  EXPECT_EQ(broken.last, tws::Event::Kind::failed);
  EXPECT_NE(broken.error.find("closed"), std::string::npos) << broken.error;
  // The order stream gets the reports that arrived before the drop, then the same failure.
  auto reports = collect(client, *working);
  EXPECT_FALSE(reports.messages.empty());
  EXPECT_EQ(reports.last, tws::Event::Kind::failed);
  EXPECT_EQ(reports.error, broken.error);
  EXPECT_FALSE(client.is_connected());
  auto after = client.request_all_open_orders();
  ASSERT_FALSE(after.has_value());
  // `nothing_written` tells the caller that the request cannot have reached the gateway, so it can
  // be sent again without being doubled.
  EXPECT_TRUE(after.error().nothing_written);
}

TEST_F(TwsSession, RefusedFieldsAndClosedConnectionsWriteNothing) {
  auto client = connect();
  tws::Order order;
  order.action = "BUY";
  order.total_quantity = 1;
  order.order_type = "MKT";
  // NUL ends a field on the wire, so this reference would become two fields and shift all those
  // after it. The literal is split because "\01" would be read as one octal escape; the raw frames
  // below are split for the same reason.
  order.order_ref = "evil\0" "1"s;
  auto refused = client.place_order(3, tws::stock_contract("AAPL", "SMART", "USD"), order);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().nothing_written);
  EXPECT_TRUE(gateway.requests(3).empty());
  client.disconnect();
  auto closed = client.request_all_open_orders();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().nothing_written);
}

// A raw peer that completes the handshake and then writes the given bytes, each chunk after its
// pause, then closes.
namespace {

struct Chunk {
  std::string bytes;
  std::chrono::milliseconds pause{0};
};

// Wraps a body in its length prefix, to be sent without a pause. Tests that need a broken or
// divided frame build their chunks by hand.
Chunk framed(const std::string& body) { return {tws::frame(body), 0ms}; }

// Plays the gateway's side of one connection from a fixed script. It does not look at the client's
// requests after the handshake, so replies come at the scripted times whether or not they have
// been asked for.
class RawPeer {
 public:
  explicit RawPeer(std::vector<Chunk> chunks)
      : server_(test_support::TestServer::on_loopback(
            0, 1,
            [this, chunks = std::move(chunks)](const net::Stream& c, int connection) {
              // Only the first connection gets the script. A second run would also set the promise
              // twice, which throws.
              if (connection != 1) return;
              play(c, chunks);
              done_.set_value();
            },
            test_support::TestServer::Serving::one_at_a_time)) {}
  // The whole script plays out before the peer goes (bounded, for a client that never came).
  ~RawPeer() { (void)done_.get_future().wait_for(10s); }
  std::string address() const { return "127.0.0.1:" + std::to_string(server_->port()); }

 private:
  static void play(const net::Stream& c, const std::vector<Chunk>& chunks) {
    char buf[64];
    // 17 bytes are the "API" marker with its NUL (4), a length prefix (4) and "v100..176" (9).
    take(c, buf, 17);  // greeting
    put(c, tws::frame("176\0" "20240102 09:30:00 EST\0"s));
    take(c, buf, 4);  // startApi length, then its body
    // The length is big-endian, and its two low bytes are enough for so short a message. With
    // client id 7 the body is "71", "2", "7" and an empty field, each with its NUL: 3 + 2 + 2 + 1
    // = 8 bytes, well within `buf`.
    const std::size_t start_length = (std::size_t(std::uint8_t(buf[2])) << 8) | std::uint8_t(buf[3]);
    take(c, buf, start_length);
    // The accounts (15) and the next order id (9) complete the handshake. The client's connect
    // waits for both, so they must go out before the script.
    put(c, tws::frame("15\0" "1\0" "DU1\0"s));
    put(c, tws::frame("9\0" "1\0" "1\0"s));
    for (const auto& chunk : chunks) {
      std::this_thread::sleep_for(chunk.pause);
      put(c, chunk.bytes);
    }
    // Keeps the connection open for a while after the last chunk, so that the client can act on
    // those bytes before it sees the close.
    std::this_thread::sleep_for(300ms);
  }
  // Reads exactly `count` bytes, looping because one read may return fewer. Each read has its own
  // 5s limit, and a close, error or timeout ends the loop, so a vanished client cannot hang the
  // peer.
  static void take(const net::Stream& c, char* out, std::size_t count) {
    for (std::size_t got = 0; got < count;) {
      const auto read = net::read_some(c, {out + got, count - got}, net::Clock::now() + 5s);
      if (read.status != net::ReadResult::Status::data) return;
      got += read.size;
    }
  }
  static void put(const net::Stream& c, const std::string& bytes) {
    (void)net::write_all(c, bytes, net::Clock::now() + 5s);
  }
  // Declared before `server_` on purpose. It exists before the server can run the handler that
  // sets it, and members are destroyed in reverse order, so it also outlives the server.
  std::promise<void> done_;
  std::unique_ptr<test_support::TestServer> server_;
};

}  // namespace

TEST(TwsSessionRaw, UndecodableMessageFailsTheReadThatAskedForIt) {
  // An open order cut short in the middle of its fields, then the end marker.
  RawPeer peer({framed("5\0" "17\0" "265598\0" "AAPL\0"s), framed("53\0" "1\0"s)});
  // The frame's length prefix is correct, so framing succeeds and it is the decoder that fails.
  // The end marker behind it must not turn the broken list into a complete one.
  auto client = tws::Client::connect(peer.address(), 7, FAST);
  ASSERT_TRUE(client.has_value()) << client.error();
  auto open = client->request_all_open_orders();
  ASSERT_TRUE(open.has_value());
  auto got = collect(*client, *open);
  EXPECT_EQ(got.last, tws::Event::Kind::failed);
  EXPECT_NE(got.error.find("could not be decoded"), std::string::npos) << got.error;
}

TEST(TwsSessionRaw, FrameSplitAcrossATimeoutIsReadWhole) {
  const std::string whole = tws::frame("49\0" "1\0" "1704205800\0"s);
  // The frame is 20 bytes: a 4-byte prefix and a 16-byte body. The first chunk holds the prefix
  // and "49"; the rest follows 400ms later, about 500ms into the script, so a 250ms wait ends
  // between the two. If the first six bytes were dropped, the next four (00 31 00 31) would be
  // taken for a length of 3,211,313.
  RawPeer peer({{whole.substr(0, 6), 100ms}, {whole.substr(6), 400ms}});
  auto client = tws::Client::connect(peer.address(), 7, FAST);
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_FALSE(client->server_time(in(250ms)).has_value());  // times out holding half a frame
  EXPECT_EQ(client->server_time(in(2s)).value(), 1704205800);
}

TEST(TwsSessionRaw, OversizedFrameBreaksTheConnection) {
  // A prefix announcing 0x01000001 = 16,777,217 bytes, one more than 16 MiB, with no body behind
  // it, so it has to be refused on the prefix alone. The explicit count of 4 is needed because the
  // literal contains NULs.
  RawPeer peer({{std::string("\x01\x00\x00\x01", 4), 0ms}});
  auto client = tws::Client::connect(peer.address(), 7, FAST);
  ASSERT_TRUE(client.has_value()) << client.error();
  auto time = client->server_time(in(2s));
  ASSERT_FALSE(time.has_value());
  EXPECT_NE(time.error().find("invalid length"), std::string::npos) << time.error();
  // Without a usable length there is no telling where the next frame starts, so the connection is
  // given up, unlike after a plain timeout.
  EXPECT_FALSE(client->is_connected());
}
