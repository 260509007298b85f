// One child order against the fake Longbridge and the test clock: the submission body, the one
// identical resubmission and no other, the wait with its cancel at the fill timeout, a fill that
// races the cancel, the progress messages and the receipt, and positions that lag the fill.
#include <gtest/gtest.h>

#include <cmath>

#include "base/text.hpp"
#include "longbridge/execution_support.hpp"
#include "longbridge/rest/rest.hpp"
#include "longbridge/submit.hpp"
#include "planning/child_outcome.hpp"
#include "support/record_text.hpp"

namespace longbridge_execution_test {
namespace {

using fake_longbridge::Fault;
using fake_longbridge::OrderScript;
using planning::TradingSession;

// The id is built before the arguments are moved into the order, since it reads both of them. It
// carries the normalised symbol while the order keeps the symbol as given, so a test can pass an
// untidy one.
lb::LongbridgeChildOrder child(std::string symbol = "SPY", std::string side = "buy", std::uint64_t quantity = 12,
                               double price = 100, TradingSession session = TradingSession::regular) {
  const std::string id = "i-25:" + side + ":" + text::normalize_symbol(symbol) + ":1";
  return {id, std::move(symbol), std::move(side), quantity, price, session};
}

// An account with 50'000 in cash and 10 SPY at 100, which is where the position sums in the tests
// start. The submission count and the receipts carry over from one run_child call to the next
// within a test, as they do between the children of a run.
class ChildOrder : public WithBroker {
 protected:
  ChildOrder() {
    fake.broker().set_cash(50'000);
    fake.broker().add_holding({"SPY.US", 10, std::nullopt, 100});
    quotes.prices = {{"SPY", 100}};
  }

  // Folds building and sending into one text, so a refusal by the builder and one by the broker
  // are checked alike. The "order " in front keeps an order id from being mistaken for an error.
  std::string submitted(const lb::LongbridgeChildOrder& c) {
    auto body = lb::build_submit_order_request("i-25", c);
    if (!body) return body.error();
    auto id = lb::submit_order(settings, session, *body, env);
    return id ? "order " + *id : id.error();
  }

  // Takes the submissions alone out of the journal, in the order they were sent; reads and cancels
  // of orders have other methods and are left out.
  std::vector<std::string> posted_bodies() const {
    std::vector<std::string> out;
    for (const auto& r : fake.journal())
      if (r.route() == "POST /v1/trade/order") out.push_back(r.body);
    return out;
  }

  // The whole child: the stop text or "ok".
  std::string run_child(const lb::LongbridgeChildOrder& c, std::int64_t delta_before) {
    lb::ChildContext context{settings, session, prepared, &progress, env};
    // The target is the first one of the prepared run, so a test changes the goal by replacing
    // prepared.targets. The delta before the child is signed, negative for a sale. An empty result
    // means that the child is done and the next may follow.
    auto stop = lb::submit_and_wait(context, prepared.targets[0], c, delta_before, submitted_count, receipts);
    return stop ? *stop : "ok";
  }

  planning::PreparedExternalExecution prepared = one_target_run(5);
  std::uint64_t submitted_count = 0;
  std::vector<lb::LongbridgeOrderReceipt> receipts;
};

TEST_F(ChildOrder, EachSessionSendsItsDayLimitOrderBody) {
  struct Row {
    TradingSession session;
    std::string side;
    std::string body;
  };
  // The session decides outside_rth: RTH_ONLY for the regular session, ANY_TIME before and after
  // it, OVERNIGHT at night. It does not enter the request id, which is the same in the three buy
  // rows and differs for the sell.
  const std::vector<Row> rows = {
      {TradingSession::regular, "buy",
       R"({"symbol":"SPY.US","order_type":"LO","submitted_price":"100.00","submitted_quantity":"12","side":"Buy",)"
       R"("outside_rth":"RTH_ONLY","time_in_force":"Day","remark":"Ventorel i-25:buy:SPY:1",)"
       R"("client_request_id":"0c608df28b8877f9ba24e07e1c02615b95fbeb030d30d3244d30502ce776bb52"})"},
      {TradingSession::pre_market, "sell",
       R"({"symbol":"SPY.US","order_type":"LO","submitted_price":"100.00","submitted_quantity":"12","side":"Sell",)"
       R"("outside_rth":"ANY_TIME","time_in_force":"Day","remark":"Ventorel i-25:sell:SPY:1",)"
       R"("client_request_id":"55f88c835fd03ef7a61ef5d81f9d228a27829402c6e03be46b2b78ac1aca2be9"})"},
      {TradingSession::after_hours, "buy",
       R"({"symbol":"SPY.US","order_type":"LO","submitted_price":"100.00","submitted_quantity":"12","side":"Buy",)"
       R"("outside_rth":"ANY_TIME","time_in_force":"Day","remark":"Ventorel i-25:buy:SPY:1",)"
       R"("client_request_id":"0c608df28b8877f9ba24e07e1c02615b95fbeb030d30d3244d30502ce776bb52"})"},
      {TradingSession::overnight, "buy",
       R"({"symbol":"SPY.US","order_type":"LO","submitted_price":"100.00","submitted_quantity":"12","side":"Buy",)"
       R"("outside_rth":"OVERNIGHT","time_in_force":"Day","remark":"Ventorel i-25:buy:SPY:1",)"
       R"("client_request_id":"0c608df28b8877f9ba24e07e1c02615b95fbeb030d30d3244d30502ce776bb52"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(test_support::record_text(row.session));
    // Lower case with white space around it: the broker gets the upper-cased ticker.
    auto c = child(" spy ", row.side, 12, 100, row.session);
    // Set outright, so that the remark and the request id expected in the row do not depend on how
    // the helper builds an id.
    c.childId = "i-25:" + row.side + ":SPY:1";
    const auto before = fake.journal().size();
    const auto outcome = submitted(c);
    EXPECT_TRUE(outcome.starts_with("order ")) << outcome;
    const auto journal = fake.journal();
    // One submission is one request; nothing else is asked of the broker on the way.
    ASSERT_EQ(journal.size(), before + 1);
    EXPECT_EQ(journal.back().body, row.body);
  }
  // The same child of a later run carries the same request id: the broker answers it with the
  // order the first submission made.
  EXPECT_EQ(fake.broker().repeated_submissions(), 2);
}

// The broker gets the price as text, so a trailing zero has to be kept: 187.2 goes out as
// "187.20". One cent is the smallest price that two decimals can show without turning into zero.
TEST_F(ChildOrder, PricesAreSentWithTwoDecimals) {
  auto c = child("SPY", "buy", 3, 187.2);
  auto body = lb::build_submit_order_request("i-25", c);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->submitted_price, "187.20");
  c.price = 0.01;
  EXPECT_EQ(lb::build_submit_order_request("i-25", c)->submitted_price, "0.01");
}

TEST_F(ChildOrder, AnInvalidChildIsRefusedBeforeAnyRequest) {
  struct Row {
    const char* name;
    lb::LongbridgeChildOrder c;
    std::string error;
  };
  // The builder adds the .US suffix itself, so a symbol that already has one is refused. NaN and
  // infinity need their own rows because a plain test for a price of zero or less lets both
  // through.
  const std::vector<Row> rows = {
      {"broker suffix", child("SPY.US"), "Longbridge child order is invalid"},
      {"blank symbol", child("  "), "Longbridge child order is invalid"},
      {"no shares", child("SPY", "buy", 0), "Longbridge child order is invalid"},
      {"zero price", child("SPY", "buy", 1, 0), "Longbridge child order is invalid"},
      {"NaN price", child("SPY", "buy", 1, std::nan("")), "Longbridge child order is invalid"},
      {"infinite price", child("SPY", "buy", 1, INFINITY), "Longbridge child order is invalid"},
      {"side", child("SPY", "short"), "Longbridge child order side is invalid"},
      {"closed session", child("SPY", "buy", 1, 100, TradingSession::closed), "The U.S. trading session is closed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(submitted(row.c), row.error);
  }
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(ChildOrder, AnAmbiguousSubmissionIsSentOnceMoreIdenticallyAfterItsPause) {
  struct Row {
    Fault fault;
    int repeated;  // submissions the broker answered with the order an earlier one made
  };
  // Lost on the way back: the order stands, and the repeated request id finds it. Lost on the way
  // there, or answered with a body that is not JSON: the second request is the first to count.
  for (const Row row : {Row{Fault::drop_after_answer, 1}, Row{Fault::drop_before_head, 0}, Row{Fault::non_json, 0}}) {
    SCOPED_TRACE(static_cast<int>(row.fault));
    // A new broker for each row, on whatever port is free. The child is the same in all three, so
    // a shared broker would know its request id from the row before and answer with that order,
    // and the counts below would be wrong.
    fake_longbridge::FakeLongbridge broker{{0, std::string(longbridge_test::CLIENT_ID), std::nullopt}};
    const auto issued = broker.issue(3600);
    // The fixture's token was issued by the other broker, so the copy takes one from this broker.
    lb::StoredOAuthSession s = session;
    s.access_token = issued.access_token;
    TestTime t;
    auto e = environment_of(t, quotes);
    pace_on(t, broker);
    broker.fault("POST /v1/trade/order", row.fault);
    auto body = lb::build_submit_order_request("i-25", child());
    ASSERT_TRUE(body);
    auto id = lb::submit_order(longbridge_test::settings_for(broker), s, *body, e);
    ASSERT_TRUE(id) << id.error();
    const auto journal = broker.journal();
    ASSERT_EQ(journal.size(), 2u);
    // The bodies must match to the byte, the request id included. That id is what lets the broker
    // see the second request as the same order and not as a new one.
    EXPECT_EQ(journal[0].body, journal[1].body);
    EXPECT_EQ(t.sleeps(), std::vector<std::chrono::milliseconds>{250ms});
    // Whichever way the first answer was lost, one order stands, and its id is the one returned.
    ASSERT_EQ(broker.broker().orders().size(), 1u);
    EXPECT_EQ(broker.broker().orders()[0].order_id, *id);
    EXPECT_EQ(broker.broker().repeated_submissions(), row.repeated);
  }
}

// The order stands at the broker, but its answer is lost and the broker is gone before the
// repeat: what became of the order is unknown, and it is said so.
TEST_F(ChildOrder, AnAnswerLostWithTheBrokerGoneLeavesTheOrderUnknown) {
  fake.fault("POST /v1/trade/order", Fault::drop_after_answer_then_down);
  const auto outcome = submitted(child());
  // Only the end of the text is compared; what precedes it is the error of the last attempt.
  EXPECT_TRUE(outcome.ends_with(lb::OUTCOME_UNKNOWN_AFTER_RETRY)) << outcome;
  EXPECT_EQ(posted_bodies().size(), 2u);
  // The caller got an error although the order exists, which is why the text must not read like a
  // refusal.
  ASSERT_EQ(fake.broker().orders().size(), 1u);
  EXPECT_EQ(fake.broker().orders()[0].remark, "Ventorel " + child().childId);
}

// An HTTP error status or a JSON answer is a verdict from the broker, so a repeat would gain
// nothing. That holds even for a success code without an order id, unlike the body that is not
// JSON, which counts as ambiguous.
TEST_F(ChildOrder, ADefiniteRefusalIsNeverRepeated) {
  struct Row {
    const char* name;
    void (*arrange)(fake_longbridge::FakeLongbridge&);
    std::string error;
  };
  const std::vector<Row> rows = {
      {"HTTP 500", [](auto& f) { f.fault("POST /v1/trade/order", Fault::server_error); },
       "Longbridge order submission returned HTTP 500"},
      {"HTTP 401", [](auto& f) { f.fault("POST /v1/trade/order", Fault::unauthorized); },
       "Longbridge OAuth reauthorization is required"},
      {"refused by code", [](auto& f) { f.broker().refuse_submissions(602001); },
       "Longbridge rejected the order submission"},
      {"no order id", [](auto& f) { f.broker().raw_reply("POST /v1/trade/order", R"({"code":0,"data":{}})"); },
       "Longbridge order response is missing order_id"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The journal grows from row to row, so one more post is counted from here.
    const auto before = posted_bodies().size();
    row.arrange(fake);
    EXPECT_EQ(submitted(child()), row.error);
    EXPECT_EQ(posted_bodies().size(), before + 1);
  }
  // No pause was taken in any row, so no repeat was even prepared.
  EXPECT_TRUE(time.sleeps().empty());
  EXPECT_TRUE(fake.broker().orders().empty());
}

TEST_F(ChildOrder, TwoAmbiguousOutcomesLeaveTheOrderUnknownAfterTwoPosts) {
  // The fault is set for two requests, so it meets the first post and its repeat.
  fake.fault("POST /v1/trade/order", Fault::drop_before_head, 2);
  EXPECT_EQ(submitted(child()),
            "Longbridge order submission request failed; Longbridge order submission outcome remains unknown after an "
            "idempotent retry");
  fake.fault("POST /v1/trade/order", Fault::non_json);
  // The first post gets the unreadable answer and the repeat gets this refusal. The refusal speaks
  // for the repeat alone: the first may still have been taken, so the outcome stays unknown and
  // the refusal's text is merely put in front.
  fake.broker().refuse_submissions(602001);
  EXPECT_EQ(submitted(child()),
            "Longbridge rejected the order submission; Longbridge order submission outcome remains unknown after an "
            "idempotent retry");
  EXPECT_EQ(posted_bodies().size(), 4u);
  EXPECT_EQ(time.sleeps(), (std::vector<std::chrono::milliseconds>{250ms, 250ms}));
}

TEST_F(ChildOrder, AnOrderThatNeverFillsIsCancelledAtTheFillTimeout) {
  // A script holds the states shown to successive reads, the last one staying in force, then the
  // states after a cancel, then whether the cancel is refused. With no states after the cancel, an
  // accepted cancel shows as CanceledStatus.
  fake.broker().script("SPY.US", {{{"NewStatus", 0, std::nullopt}}, {}, false});
  auto body = lb::build_submit_order_request("i-25", child());
  auto id = lb::submit_order(settings, session, *body, env);
  ASSERT_TRUE(id) << id.error();
  auto state = lb::wait_for_order(settings, session, *id, 5, env);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->status, "CanceledStatus");
  // Read at once and after each of five seconds, cancelled at the fifth, then read once more.
  EXPECT_EQ(routes(), (std::vector<std::string>{"POST /v1/trade/order", "GET /v1/trade/order", "GET /v1/trade/order",
                                                "GET /v1/trade/order", "GET /v1/trade/order", "GET /v1/trade/order",
                                                "GET /v1/trade/order", "DELETE /v1/trade/order",
                                                "GET /v1/trade/order"}));
  // Five pauses for seven reads: the first read comes at once, and the one after the cancel does
  // not wait either.
  EXPECT_EQ(time.sleeps(), std::vector<std::chrono::milliseconds>(5, 1000ms));
}

// The broker takes the cancel but the order hangs in WaitToCancel, which is not a final state. The
// wait must still end, and it returns the last state it read instead of an error.
TEST_F(ChildOrder, AfterAnAcceptedCancelTheLastStateReadEndsTheWaitAfterTenSeconds) {
  fake.broker().script("SPY.US", {{{"NewStatus", 0, std::nullopt}}, {{"WaitToCancel", 0, std::nullopt}}, false});
  auto id = lb::submit_order(settings, session, *lb::build_submit_order_request("i-25", child()), env);
  ASSERT_TRUE(id);
  auto state = lb::wait_for_order(settings, session, *id, 5, env);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->status, "WaitToCancel");
  EXPECT_EQ(lb::normalized_status(*state), "PendingCancel");
  // Six reads up to the fill timeout, one at once and one after each of 5 seconds. Then eleven
  // after the cancel, counted the same way over 10 seconds, which gives the 15 seconds below.
  EXPECT_EQ(count("GET /v1/trade/order"), 6u + 11u);
  EXPECT_EQ(count("DELETE /v1/trade/order"), 1u);
  EXPECT_EQ(time.elapsed(), 15s);
}

TEST_F(ChildOrder, AFillThatRacesTheCancelIsReportedAsTheFillItIs) {
  struct Row {
    const char* name;
    OrderScript script;
  };
  // In the first row the cancel is accepted and the next read shows 12 shares filled at 99.5. In
  // the second the cancel is refused because the fill came first; the refusal must not be reported
  // as an error, since the order did what was wanted.
  const std::vector<Row> rows = {
      {"the broker takes the cancel but the order fills",
       {{{"NewStatus", 0, std::nullopt}}, {{"FilledStatus", 12, 99.5}}, false, false}},
      {"the order fills as the cancel arrives and the cancel is refused",
       {{{"NewStatus", 0, std::nullopt}}, {}, false, true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake.broker().script("SPY.US", row.script);
    auto c = child();
    // The suffix gives each row its own child id and so its own request id. With the same id the
    // broker would answer the second row with the order already filled in the first.
    c.childId += row.script.fill_at_cancel ? "b" : "a";
    auto id = lb::submit_order(settings, session, *lb::build_submit_order_request("i-25", c), env);
    ASSERT_TRUE(id);
    const auto cancels = count("DELETE /v1/trade/order");
    auto state = lb::wait_for_order(settings, session, *id, 5, env);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->status, "FilledStatus");
    EXPECT_EQ(state->executed_quantity, 12);
    EXPECT_TRUE(planning::filled_completely(state->status == "FilledStatus", static_cast<double>(c.quantity),
                                           state->executed_quantity));
    EXPECT_EQ(count("DELETE /v1/trade/order"), cancels + 1);
  }
}

// The counterpart of the race: the cancel is refused and the read after it still shows a working
// order. There is no fill to report, so the wait ends with the broker's refusal. The seven reads
// are the six up to the timeout and this one.
TEST_F(ChildOrder, ACancelRefusedForAWorkingOrderEndsTheWaitWithItsText) {
  fake.broker().script("SPY.US", {{{"NewStatus", 0, std::nullopt}}, {}, true});
  auto id = lb::submit_order(settings, session, *lb::build_submit_order_request("i-25", child()), env);
  ASSERT_TRUE(id);
  EXPECT_EQ(lb::wait_for_order(settings, session, *id, 5, env).error(), "Longbridge rejected the cancel request");
  EXPECT_EQ(count("DELETE /v1/trade/order"), 1u);
  // The one read that tells a race from a refusal, and nothing after it.
  EXPECT_EQ(routes().back(), "GET /v1/trade/order");
  EXPECT_EQ(count("GET /v1/trade/order"), 7u);
}

TEST_F(ChildOrder, AFilledChildIsReportedTwiceAndReceiptedWhenThePositionShowsIt) {
  // Three reads see the order new, then with 5 shares filled, then with all 12. The default buy of
  // 12 matches the delta of 12 passed to the run, so the position has to go from 10 to 22.
  fake.broker().script("SPY.US", {{{"NewStatus", 0, std::nullopt}, {"PartialFilledStatus", 5, std::nullopt},
                                   {"FilledStatus", 12, 99.75}},
                                  {},
                                  false});
  EXPECT_EQ(run_child(child(), 12), "ok");
  EXPECT_EQ(submitted_count, 1u);
  // The broker chooses the order id, so the expected texts are put together around it.
  const auto id = fake.broker().orders().at(0).order_id;
  // The partial fill sends no message of its own: one goes out after the submission and one when
  // the wait is over.
  ASSERT_EQ(progress.messages.size(), 2u);
  EXPECT_EQ(progress.messages[0],
            R"({"intentId":"i-25","childId":"i-25:buy:SPY:1","sequence":1,"orderId":")" + id +
                R"(","symbol":"SPY","side":"buy","requestedQuantity":12.0,"filledQuantity":0.0,"orderType":"LMT",)"
                R"("limitPrice":100.0,"averageFillPrice":0.0,"status":"Submitted","at":"2026-12-16T15:00:00Z",)"
                R"("message":null,"executionSession":"regular","route":"SMART"})");
  // Fills at 100 for 5 shares, then 7 at 99.75: the broker's own average price.
  EXPECT_EQ(progress.messages[1],
            R"({"intentId":"i-25","childId":"i-25:buy:SPY:1","sequence":1,"orderId":")" + id +
                R"(","symbol":"SPY","side":"buy","requestedQuantity":12.0,"filledQuantity":12.0,"orderType":"LMT",)"
                R"("limitPrice":100.0,"averageFillPrice":99.85416666666667,"status":"Filled",)"
                R"("at":"2026-12-16T15:00:02Z","message":null,"executionSession":"regular","route":"SMART"})");
  ASSERT_EQ(receipts.size(), 1u);
  // The receipt is completed at 15:00:00, two seconds before the time in the last message. It
  // carries the broker's update time, while the message carries the time at which it was sent.
  EXPECT_EQ(test_support::record_text(receipts[0]),
            R"({"childId":"i-25:buy:SPY:1","sequence":1,"orderId":")" + id +
                R"(","symbol":"SPY","side":"buy","requestedQuantity":12.0,"filledQuantity":12.0,"orderType":"LMT",)"
                R"("limitPrice":100.0,"averageFillPrice":99.85416666666667,"status":"Filled",)"
                R"("submittedAt":"2026-12-16T15:00:00Z","completedAt":"2026-12-16T15:00:00Z","message":null,)"
                R"("executionSession":"regular","route":"SMART"})");
  // Two polls, then one snapshot of the symbol alone that shows the 12 shares.
  EXPECT_EQ(time.sleeps(), (std::vector<std::chrono::milliseconds>{1000ms, 1000ms}));
  EXPECT_EQ(quotes.asked, (std::vector<std::vector<std::string>>{{"SPY"}}));
}

TEST_F(ChildOrder, PositionsThatLagTheFillAreWaitedForUpToTenSeconds) {
  // The fill reaches the positions three reads late: three pauses, then the position shows it.
  fake.broker().set_lag(3, 0);
  EXPECT_EQ(run_child(child(), 12), "ok");
  // Three reads without the fill and a fourth that shows it, with a pause of one second between
  // them.
  EXPECT_EQ(count("GET /v1/asset/stock"), 4u);
  EXPECT_EQ(time.sleeps(), std::vector<std::chrono::milliseconds>(3, 1000ms));

  // Later than ten seconds: the run stops with the receipt filed.
  prepared.targets = {{"SPY", 34}};
  // The position is 22 after the first child, so a target of 34 leaves a delta of 12 for the
  // second. A lag of 30 reads is more than the wait can use up, so the fill stays out of sight.
  fake.broker().set_lag(30, 0);
  auto c = child();
  // A new id, because under the old one the broker would answer with the first order and make no
  // second one.
  c.childId = "i-25:buy:SPY:2";
  EXPECT_EQ(run_child(c, 12),
            "Longbridge position for SPY did not reflect the filled order; remaining orders were stopped");
  // Three snapshots in those ten seconds: three calls each, spread to keep the broker's limit
  // (eleven, a call every 0.3 s, went past it).
  EXPECT_EQ(count("GET /v1/asset/stock"), 4u + 3u);
  EXPECT_GE(time.monotonic() - time.elapsed(), 5s);
  EXPECT_EQ(receipts.size(), 2u);
  // The second child counts as submitted although the run stopped on it: its order went out and
  // was filled, and only the position was late.
  EXPECT_EQ(submitted_count, 2u);
}

TEST_F(ChildOrder, APartOfALargerDeltaNeedsOnlyItsOwnSharesToShow) {
  // 12 bought of 30 wanted: a delta of 18 left is enough, even though the target is not reached.
  prepared.targets = {{"SPY", 40}};
  // The account holds 10 and wants 40, a delta of 30. Once the 12 shares show, the position is 22
  // and the delta 18, which is exactly this child's part.
  EXPECT_EQ(run_child(child(), 30), "ok");
  // A fill the position never shows in full is not taken for reflected.
  fake.broker().set_lag(30, 0);
  auto c = child();
  c.childId = "i-25:buy:SPY:2";
  // The delta of 18 is what the first child left. This child's 12 shares would bring it down to 6,
  // but the position does not move within the wait, so the run stops.
  EXPECT_EQ(run_child(c, 18),
            "Longbridge position for SPY did not reflect the filled order; remaining orders were stopped");
}

TEST_F(ChildOrder, ChildrenThatDoNotFillCompletelyStopWithTheirPhasesText) {
  struct Row {
    const char* name;
    std::string side;
    OrderScript script;
    std::string status;
    std::string stop;
  };
  // The stop text depends on the side: a failed sell keeps the buys from starting, a failed buy
  // stops those that remain. The second row shows that the status alone does not decide: the
  // broker says filled, but 11.5 of 12 shares is not complete.
  const std::vector<Row> rows = {
      {"sell cancelled at the timeout", "sell", {{{"NewStatus", 0, std::nullopt}}, {}, false}, "Cancelled",
       "A Longbridge sell child did not fill completely; no buy orders were submitted"},
      {"buy filled short of its quantity", "buy", {{{"FilledStatus", 11.5, std::nullopt}}, {}, false}, "Filled",
       "A Longbridge buy child did not fill completely; remaining buy orders were stopped"},
      {"buy rejected", "buy", {{{"RejectedStatus", 0, std::nullopt}}, {}, false}, "Inactive",
       "A Longbridge buy child did not fill completely; remaining buy orders were stopped"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake.broker().script("SPY.US", row.script);
    auto c = child("SPY", row.side);
    // The row's name makes the child id unique, so the broker makes a new order and does not
    // repeat that of an earlier row.
    c.childId += row.name;
    const auto messages = progress.messages.size();
    // The delta has the sign of the side, -12 for the sale and 12 for the buys.
    EXPECT_EQ(run_child(c, row.side == "sell" ? -12 : 12), row.stop);
    // A child that fails still sends both messages, and the last one carries the status that the
    // receipt has.
    ASSERT_EQ(progress.messages.size(), messages + 2);
    EXPECT_NE(progress.messages.back().find(R"("status":")" + row.status + "\""), std::string::npos);
    EXPECT_EQ(receipts.back().status, row.status);
    // The broker writes no update time for an order it rejects ("0"): the receipt is completed
    // when the rejection was read, never at 1970.
    if (row.status == "Inactive") EXPECT_EQ(receipts.back().completedAt, planning::format_time(time.now()));
  }
  // No position was waited for.
  EXPECT_EQ(count("GET /v1/asset/stock"), 0u);
}

TEST_F(ChildOrder, AFailedReadDoesNotEndTheWaitForTheOrder) {
  // The read fails; the order, working all the while, is read again and found filled.
  fake.broker().script("SPY.US", {{{"NewStatus", 0, std::nullopt}, {"FilledStatus", 12, std::nullopt}}, {}, false});
  // The fault hits the first read and does not use up a step of the script. The three reads are
  // therefore the failed one, the one that finds the order new and the one that finds it filled.
  fake.fault("GET /v1/trade/order", Fault::server_error);
  EXPECT_EQ(run_child(child(), 12), "ok");
  EXPECT_EQ(progress.messages.size(), 2u);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].status, "Filled");
  EXPECT_EQ(count("GET /v1/trade/order"), 3u);
  // A failed read is no reason to cancel; the order is left to work until the timeout.
  EXPECT_EQ(count("DELETE /v1/trade/order"), 0u);
}

// The first message needs an order id, and a refused submission has none. For the same reason the
// child is not counted as submitted.
TEST_F(ChildOrder, ARefusedSubmissionSendsNoMessage) {
  fake.broker().refuse_submissions(602001);
  EXPECT_EQ(run_child(child(), 12), "Longbridge rejected the order submission");
  EXPECT_TRUE(progress.messages.empty());
  EXPECT_EQ(submitted_count, 0u);
}

}  // namespace
}  // namespace longbridge_execution_test
