// Order reconciliation against the fake broker: by order id, by remark among today's orders or
// the history from the child's own trading date, and every way the whole command fails.
#include <gtest/gtest.h>

#include <functional>

#include "base/records.hpp"
#include "longbridge/rest/reconcile.hpp"
#include "longbridge/rest/rest_support.hpp"

namespace {

namespace lb = longbridge;
using fake_longbridge::Fault;
using fake_longbridge::SeededOrder;
using longbridge_rest_test::LOCAL_ACCOUNT_HASH;

SeededOrder seeded(std::string id, std::string remark, std::string status, std::string executed,
                   std::string updated_at = "1700000000") {
  SeededOrder o;
  o.order_id = std::move(id);
  o.remark = std::move(remark);
  o.status = std::move(status);
  o.quantity = "5";
  o.executed_quantity = std::move(executed);
  o.executed_price = "187.25";
  o.updated_at = std::move(updated_at);
  return o;
}

class Reconciliation : public longbridge_rest_test::WithFakeAccount {
 protected:
  std::expected<std::vector<lb::LongbridgeOrderReconciliation>, std::string> reconcile(
      std::vector<lb::LongbridgeOrderReconciliationTarget> targets, std::string hash = std::string(LOCAL_ACCOUNT_HASH)) {
    return lb::reconcile_with_session(settings, session, {std::move(hash), std::move(targets)});
  }
};

TEST_F(Reconciliation, AnswersEachChildByItsOrderIdOrItsRemark) {
  fake.broker().seed(seeded("8001", "Ventorel i-1:sell:SPY:1", "FilledStatus", "5"));
  fake.broker().seed(seeded("8002", "Ventorel i-1:buy:AAPL:1", "PartialFilledStatus", "3"));
  auto answers = reconcile({{"i-1:sell:SPY:1", "8001", 5},
                            {"i-1:buy:AAPL:1", std::nullopt, 5},  // found only by its remark
                            {"i-1:buy:AAPL:2", std::nullopt, 5}});
  ASSERT_TRUE(answers) << answers.error();
  EXPECT_EQ(records::write(*answers).dump(),
            R"([{"childId":"i-1:sell:SPY:1","orderId":"8001","status":"Filled","filledQuantity":5.0,)"
            R"("averageFillPrice":187.25,"completedAt":"2023-11-14T22:13:20Z","evidence":"order_detail"},)"
            R"({"childId":"i-1:buy:AAPL:1","orderId":"8002","status":"PartiallyFilled","filledQuantity":3.0,)"
            R"("averageFillPrice":187.25,"completedAt":null,"evidence":"order_detail"},)"
            R"({"childId":"i-1:buy:AAPL:2","orderId":null,"status":"Unknown","filledQuantity":0.0,)"
            R"("averageFillPrice":0.0,"completedAt":null,"evidence":"none"}])");
  EXPECT_EQ(fake.count("GET /v1/trade/order/today"), 1u);  // once, before the first child
  EXPECT_EQ(fake.count("GET /v1/trade/order"), 2u);
}

TEST_F(Reconciliation, ChildrenWithOrderIdsNeedNoReadOfTodaysOrders) {
  fake.broker().seed(seeded("8001", "", "NewStatus", "0"));
  fake.fault("GET /v1/trade/order/today", Fault::unauthorized);
  auto answers = reconcile({{"a", "8001", 5}, {"a", "8001", 5}});
  ASSERT_TRUE(answers) << answers.error();
  EXPECT_EQ(answers->size(), 2u);  // the same child twice is answered twice
  EXPECT_EQ((*answers)[0].status, "Submitted");
  EXPECT_EQ(fake.count("GET /v1/trade/order/today"), 0u);
}

TEST_F(Reconciliation, AFillWrittenAsAJsonNumberIsAFillAndAnImpossibleOrderIsRefused) {
  const auto order = [](std::string id, std::string decimals) {
    return R"({"order_id":")" + id + R"(","symbol":"SPY.US","side":"Buy","status":"PartialFilledStatus",)" +
           R"("submitted_at":"1700000000","updated_at":"1700000000","remark":"Ventorel i-1:buy:SPY:1",)" + decimals +
           "}";
  };
  fake.broker().seed(
      {.order_id = "8011", .raw_object = order("8011", R"("quantity":5,"executed_quantity":5,"price":187.25,"executed_price":187.2)")});
  auto answers = reconcile({{"i-1:buy:SPY:1", "8011", 5}});
  ASSERT_TRUE(answers) << answers.error();
  EXPECT_EQ((*answers)[0].status, "Filled");
  EXPECT_EQ((*answers)[0].filledQuantity, 5);
  EXPECT_EQ((*answers)[0].averageFillPrice, 187.2);

  fake.broker().seed({.order_id = "8012", .raw_object = order("8012", R"("quantity":"5","executed_quantity":"6")")});
  EXPECT_EQ(reconcile({{"i-1:buy:SPY:1", "8012", 5}}).error(), "Longbridge order has invalid executed_quantity");
  fake.broker().seed({.order_id = "8013", .raw_object = order("8013", R"("quantity":"5","price":"-187.25")")});
  EXPECT_EQ(reconcile({{"i-1:buy:SPY:1", "8013", 5}}).error(), "Longbridge order has invalid price");
}

TEST_F(Reconciliation, WholeCommandFailures) {
  fake.broker().seed(seeded("8001", "Ventorel dup", "CanceledStatus", "0"));
  fake.broker().seed(seeded("8002", "Ventorel dup", "NewStatus", "0"));
  fake.broker().seed(seeded("8003", "Ventorel ok", "FilledStatus", "5"));
  struct Row {
    std::string name;
    std::vector<lb::LongbridgeOrderReconciliationTarget> targets;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"two orders carry the remark", {{"dup", std::nullopt, 1}}, "Longbridge order reconciliation found duplicate child remarks"},
      {"order id with a letter", {{"ok", "12a", 1}}, "Longbridge order ID is invalid"},
      {"empty order id", {{"ok", "", 1}}, "Longbridge order ID is invalid"},
      {"zero quantity after a good child", {{"ok", "8003", 5}, {"x", "8003", 0}},
       "Longbridge order reconciliation target is invalid"},
      {"negative quantity", {{"ok", "8003", -1}}, "Longbridge order reconciliation target is invalid"},
      {"infinite quantity", {{"ok", "8003", std::numeric_limits<double>::infinity()}},
       "Longbridge order reconciliation target is invalid"},
      {"blank child id", {{" \t\u3000", "8003", 1}}, "Longbridge order reconciliation target is invalid"},
      {"order the broker does not know", {{"ok", "404", 1}}, "Longbridge order detail lookup failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answers = reconcile(row.targets);
    ASSERT_FALSE(answers);
    EXPECT_EQ(answers.error(), row.error);
  }
}

TEST_F(Reconciliation, AnotherAuthorizationsHashIsRefusedBeforeAnyRead) {
  auto answers = reconcile({{"a", "1", 1}}, "longbridge_" + std::string(64, '0'));
  EXPECT_EQ(answers.error(), "Longbridge account changed before order reconciliation");
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(Reconciliation, ReadsThatFailEndTheCommandWithTheirText) {
  fake.fault("GET /v1/trade/order/today", Fault::unauthorized);
  EXPECT_EQ(reconcile({{"a", std::nullopt, 1}}).error(), "Longbridge OAuth reauthorization is required");
  fake.fault("GET /v1/trade/order", Fault::server_error);
  EXPECT_EQ(reconcile({{"a", "1", 1}}).error(), "Longbridge order detail request returned HTTP 500");
  fake.broker().seed(seeded("8004", "", "NewStatus", "0"));
  fake.broker().raw_reply("GET /v1/trade/order", R"({"code":0,"data":{"order_id":"8004","symbol":"700.HK"}})");
  EXPECT_EQ(reconcile({{"a", "8004", 1}}).error(), "Longbridge order is outside the supported U.S. market");
}

// A run on Monday 2027-03-01 (New York standard time), reconciled that afternoon or on Tuesday
// morning, after the broker's day rolled over. The fake broker and the reconciliation read one
// clock that the test sets.
class ReconciliationOfADay : public Reconciliation {
 protected:
  static constexpr std::int64_t MONDAY_1006 = 1'803'913'560;     // 2027-03-01T15:06:00Z
  static constexpr std::int64_t MONDAY_1400 = 1'803'927'600;     // 2027-03-01T19:00:00Z
  static constexpr std::int64_t TUESDAY_0940 = 1'803'998'400;    // 2027-03-02T14:40:00Z
  static constexpr std::string_view RUN_STARTED = "2027-03-01T15:05:00Z";

  void at(std::int64_t unix_seconds) {
    now = unix_seconds;
    fake.broker().set_time(unix_seconds);
  }

  // An order of the child at the broker, as the execution submits it.
  void submit(std::string_view child, int quantity) {
    const std::string body = R"({"symbol":"QQQ.US","order_type":"LO","submitted_price":"400.10","submitted_quantity":")" +
                             std::to_string(quantity) +
                             R"(","side":"Sell","outside_rth":"RTH_ONLY","time_in_force":"Day","remark":"Ventorel )" +
                             std::string(child) + R"(","client_request_id":")" + std::string(child) + R"("})";
    ASSERT_EQ(fake.broker().answer("POST", "/v1/trade/order", body).status, 200u);
  }

  lb::LongbridgeOrderReconciliationTarget child(std::string id, double quantity) {
    return {{std::move(id), std::nullopt, quantity}, std::string(RUN_STARTED)};
  }

  std::expected<std::vector<lb::LongbridgeOrderReconciliation>, std::string> reconcile_now(
      std::vector<lb::LongbridgeOrderReconciliationTarget> targets) {
    return lb::reconcile_with_session(settings, session, {std::string(LOCAL_ACCOUNT_HASH), std::move(targets)},
                                      [this] { return planning::Instant(std::chrono::seconds(now)); });
  }

  std::vector<std::string> history_queries() const {
    std::vector<std::string> out;
    for (const auto& r : fake.journal())
      if (r.route() == "GET /v1/trade/order/history") out.push_back(r.target);
    return out;
  }

  std::int64_t now = 0;
};

// The second child's order reached the broker and filled, but its reply was lost: no order id.
// The third was left working at the close; the fourth was never sent.
TEST_F(ReconciliationOfADay, AChildIsAnsweredFromTheOrdersOfItsOwnTradingDate) {
  at(MONDAY_1006);
  submit("i-9:sell:QQQ:2", 33);
  fake.broker().fill_working();
  submit("i-9:sell:QQQ:3", 12);
  const std::vector<lb::LongbridgeOrderReconciliationTarget> targets{
      child("i-9:sell:QQQ:2", 33), child("i-9:sell:QQQ:3", 12), child("i-9:sell:QQQ:4", 12)};

  // The same afternoon the orders are today's; the history is read only for the child not found.
  at(MONDAY_1400);
  auto afternoon = reconcile_now(targets);
  ASSERT_TRUE(afternoon) << afternoon.error();
  EXPECT_EQ((*afternoon)[0].status, "Filled");
  EXPECT_EQ((*afternoon)[1].status, "Filled");  // its first detail read fills it, as the fake's orders do
  EXPECT_EQ((*afternoon)[2].evidence, "none");
  EXPECT_EQ(history_queries(), std::vector<std::string>{
                                   "/v1/trade/order/history?market=US&start_at=1803861000&end_at=1803951000"});
}

TEST_F(ReconciliationOfADay, TheNextMorningTheChildsDayIsReadFromTheHistory) {
  at(MONDAY_1006);
  submit("i-9:sell:QQQ:2", 33);
  fake.broker().fill_working();
  fake.broker().script("QQQ.US", {{{"NewStatus", 0, std::nullopt}}, {}, false, false});
  submit("i-9:sell:QQQ:3", 12);

  at(TUESDAY_0940);
  auto answers = reconcile_now({child("i-9:sell:QQQ:2", 33), child("i-9:sell:QQQ:3", 12), child("i-9:sell:QQQ:4", 12)});
  ASSERT_TRUE(answers) << answers.error();
  EXPECT_EQ(records::write(*answers).dump(),
            R"([{"childId":"i-9:sell:QQQ:2","orderId":"701000000000000001","status":"Filled","filledQuantity":33.0,)"
            R"("averageFillPrice":400.1,"completedAt":"2027-03-01T15:06:00Z","evidence":"order_detail"},)"
            // Left working at the close, it expired there.
            R"({"childId":"i-9:sell:QQQ:3","orderId":"701000000000000002","status":"Cancelled","filledQuantity":0.0,)"
            R"("averageFillPrice":0.0,"completedAt":"2027-03-02T01:00:00Z","evidence":"order_detail"},)"
            R"({"childId":"i-9:sell:QQQ:4","orderId":null,"status":"Unknown","filledQuantity":0.0,)"
            R"("averageFillPrice":0.0,"completedAt":null,"evidence":"none"}])");
  // Today's list was read once and held none of them; the history once, for all three.
  EXPECT_EQ(fake.count("GET /v1/trade/order/today"), 1u);
  // Monday's trading date, from Sunday 19:30 to Monday 20:30: its sessions and half an hour on
  // either side, whenever it is read.
  EXPECT_EQ(history_queries(), std::vector<std::string>{
                                   "/v1/trade/order/history?market=US&start_at=1803861000&end_at=1803951000"});
  // A child that names no run day is looked for today only, as before.
  auto dayless = reconcile_now({{{"i-9:sell:QQQ:2", std::nullopt, 33}, std::nullopt}});
  ASSERT_TRUE(dayless) << dayless.error();
  EXPECT_EQ((*dayless)[0].evidence, "none");
  EXPECT_EQ(history_queries().size(), 1u);
}

// A run that began in Monday's after-hours session sends its later child just after 20:00, into
// the overnight session that trades for Tuesday: on Wednesday that order is still found, within
// the half hour the read reaches past the date.
TEST_F(ReconciliationOfADay, AChildSentAfterItsRunsDateEndedIsFound) {
  at(MONDAY_1006 + 35'520);  // 19:58
  submit("i-9:buy:SPY:1", 5);
  at(MONDAY_1006 + 35'700);  // 20:01
  submit("i-9:buy:SPY:2", 5);
  fake.broker().fill_working();
  at(TUESDAY_0940 + 86'400);
  const std::string started = "2027-03-02T00:58:00Z";
  auto answers = reconcile_now({{{"i-9:buy:SPY:1", std::nullopt, 5}, started}, {{"i-9:buy:SPY:2", std::nullopt, 5}, started}});
  ASSERT_TRUE(answers) << answers.error();
  EXPECT_EQ((*answers)[0].orderId, "701000000000000001");
  EXPECT_EQ((*answers)[1].orderId, "701000000000000002");
  EXPECT_EQ((*answers)[1].status, "Filled");
  EXPECT_EQ(history_queries().size(), 1u);
}

// When the child's day cannot be read for a reason that may pass, the whole command fails with the
// read's text: the child stays unresolved and is never answered as having no order.
TEST_F(ReconciliationOfADay, AHistoryThatCannotBeReadAnswersNoChild) {
  at(MONDAY_1006);
  submit("i-9:sell:QQQ:2", 33);
  at(TUESDAY_0940);
  const std::string route = "GET /v1/trade/order/history";
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"server error", [&] { fake.fault(route, Fault::server_error); },
       "Longbridge order history request returned HTTP 500"},
      // On a kept connection, once is a connection the broker closed while idle: sent again.
      {"dropped twice", [&] { fake.fault(route, Fault::drop_before_head, 2); }, "Longbridge order history request failed"},
      {"not JSON", [&] { fake.fault(route, Fault::non_json); }, "Longbridge order history response is invalid"},
      {"refused", [&] { fake.broker().raw_reply(route, R"({"code":603001,"message":"no"})"); }, "Longbridge order lookup failed"},
      {"has_more as text", [&] { fake.broker().raw_reply(route, R"({"code":0,"data":{"has_more":"false","orders":[]}})"); },
       "Longbridge response has invalid has_more"},
      // Without the broker's word an empty page is no proof that the day held nothing.
      {"no has_more", [&] { fake.broker().raw_reply(route, R"({"code":0,"data":{"orders":[]}})"); },
       "Longbridge response is missing has_more"},
      {"null has_more", [&] { fake.broker().raw_reply(route, R"({"code":0,"data":{"has_more":null,"orders":[]}})"); },
       "Longbridge response is missing has_more"},
      {"token refused", [&] { fake.fault(route, Fault::unauthorized); }, "Longbridge OAuth reauthorization is required"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    auto answers = reconcile_now({child("i-9:sell:QQQ:2", 33)});
    ASSERT_FALSE(answers);
    EXPECT_EQ(answers.error(), row.error);
  }
}

// The broker sends a page at a time, newest first: a span that holds more is read again in
// halves until each answer is whole; a second that alone holds more than a page cannot be read.
TEST_F(ReconciliationOfADay, AFullHistoryPageIsReadAgainInHalves) {
  for (int i = 0; i < 5; ++i) {
    at(MONDAY_1006 + 60 * i);
    submit("i-9:sell:QQQ:" + std::to_string(i + 1), 10);
  }
  fake.broker().set_history_page_size(2);
  at(TUESDAY_0940);
  auto answers = reconcile_now({child("i-9:sell:QQQ:1", 10), child("i-9:sell:QQQ:5", 10)});
  ASSERT_TRUE(answers) << answers.error();
  EXPECT_EQ((*answers)[0].orderId, "701000000000000001");
  EXPECT_EQ((*answers)[1].orderId, "701000000000000005");
  EXPECT_GT(history_queries().size(), 2u);

  at(MONDAY_1006 + 600);
  submit("i-9:sell:QQQ:6", 10);
  submit("i-9:sell:QQQ:7", 10);
  fake.broker().set_history_page_size(1);
  at(TUESDAY_0940);
  const auto before = history_queries().size();
  // The children of that date are answered with no evidence either way, never as having no order;
  // a child with its order id is still answered from its order, and the date is not read twice.
  lb::LongbridgeOrderReconciliationTarget known = child("i-9:sell:QQQ:1", 10);
  known.orderId = "701000000000000001";
  auto answers_too_long = reconcile_now({child("i-9:sell:QQQ:6", 10), known, child("i-9:sell:QQQ:7", 10)});
  ASSERT_TRUE(answers_too_long) << answers_too_long.error();
  EXPECT_EQ(records::write((*answers_too_long)[0]).dump(),
            R"({"childId":"i-9:sell:QQQ:6","orderId":null,"status":"Unknown","filledQuantity":0.0,)"
            R"("averageFillPrice":0.0,"completedAt":null,"evidence":"history_unreadable"})");
  EXPECT_EQ((*answers_too_long)[1].evidence, "order_detail");
  EXPECT_EQ((*answers_too_long)[1].orderId, "701000000000000001");
  EXPECT_EQ((*answers_too_long)[2].evidence, "history_unreadable");
  EXPECT_LE(history_queries().size() - before, static_cast<std::size_t>(lb::HISTORY_REQUESTS_PER_DATE));
}

// A reply that does not carry its order array says nothing about the broker's orders, and a
// detail that names another order is not this child's: each fails the whole command, so the
// child stays unresolved. Read as "no order", the filled child would be settled as never sent.
TEST_F(ReconciliationOfADay, AReplyWithoutItsOrdersOrOfAnotherOrderAnswersNoChild) {
  at(MONDAY_1006);
  submit("i-9:sell:QQQ:2", 33);
  fake.broker().fill_working();
  at(TUESDAY_0940);
  const std::vector<std::string> shapes = {R"({"code":0})",
                                           R"({"code":0,"data":null})",
                                           R"({"code":0,"data":{}})",
                                           R"({"code":0,"data":{"has_more":false}})",
                                           R"({"code":0,"data":{"orders":null,"has_more":false}})",
                                           R"({"code":0,"data":{"orders":{},"has_more":false}})",
                                           R"({"code":0,"data":{"orders":"none","has_more":false}})"};
  for (const std::string route : {"GET /v1/trade/order/today", "GET /v1/trade/order/history"})
    for (const auto& shape : shapes) {
      SCOPED_TRACE(route + " " + shape);
      fake.broker().raw_reply(route, shape);
      auto answers = reconcile_now({child("i-9:sell:QQQ:2", 33), child("i-9:sell:QQQ:4", 12)});
      ASSERT_FALSE(answers);
      EXPECT_EQ(answers.error(), "Longbridge response is missing orders");
    }
  // Each shape was answered in its turn: nothing was left for the read below.
  auto answers = reconcile_now({child("i-9:sell:QQQ:2", 33)});
  ASSERT_TRUE(answers) << answers.error();
  EXPECT_EQ((*answers)[0].status, "Filled");

  // The broker's detail of another order under this child's id.
  const std::string other = R"({"code":0,"data":{"order_id":"701000000000000077","symbol":"QQQ.US","side":"Sell",)"
                            R"("status":"FilledStatus","quantity":"33","executed_quantity":"33","executed_price":"400.1",)"
                            R"("submitted_at":"1803913560","updated_at":"1803913560","remark":"Ventorel i-9:sell:QQQ:2"}})";
  for (const auto& target : {child("i-9:sell:QQQ:2", 33),
                             lb::LongbridgeOrderReconciliationTarget{{"i-9:sell:QQQ:2", "701000000000000001", 33}, std::nullopt}}) {
    fake.broker().raw_reply("GET /v1/trade/order", other);
    EXPECT_EQ(reconcile_now({target}).error(), "Longbridge order detail names another order");
  }
}

// The history keeps only what it asked for: an order the broker sends from outside the span is
// no order of the child's day.
TEST_F(ReconciliationOfADay, AnOrderFromOutsideTheAskedSpanIsNotTheChilds) {
  at(TUESDAY_0940);
  const auto page = [](std::string submitted_at) {
    return R"({"code":0,"data":{"has_more":false,"orders":[{"order_id":"701000000000000005","symbol":"QQQ.US",)"
           R"("side":"Sell","status":"FilledStatus","quantity":"12","executed_quantity":"12","submitted_at":")" +
           submitted_at + R"(","remark":"Ventorel i-9:sell:QQQ:3"}]}})";
  };
  fake.broker().raw_reply("GET /v1/trade/order/history", page("1700000000"));  // November 2023
  auto answers = reconcile_now({child("i-9:sell:QQQ:3", 12)});
  ASSERT_TRUE(answers) << answers.error();
  EXPECT_EQ((*answers)[0].evidence, "none");
  // One of ours whose time cannot be placed cannot be judged either way.
  fake.broker().raw_reply("GET /v1/trade/order/history", page("yesterday"));
  EXPECT_EQ(reconcile_now({child("i-9:sell:QQQ:3", 12)}).error(), "Longbridge order has invalid submitted_at");
}

// Orders of another client in today's list, one working with an empty update time and one that
// cannot be read at all, stop nothing; our own order rejected with updated_at "0" is answered
// as rejected then, not at 1970.
TEST_F(ReconciliationOfADay, AnotherClientsOrdersBreakNothingAndNoAnswerIsOf1970) {
  at(MONDAY_1006);
  fake.broker().seed({.order_id = "9001", .symbol = "TSLA.US", .status = "NewStatus", .remark = "manual", .updated_at = ""});
  fake.broker().seed({.order_id = "9002", .raw_object = R"({"order_id":"9002","symbol":"700.HK","side":"BUY","updated_at":"0"})"});
  fake.broker().script("QQQ.US", {{{"RejectedStatus", 0, std::nullopt}}, {}, false, false});
  submit("i-9:sell:QQQ:1", 12);
  at(MONDAY_1400);
  auto answers = reconcile_now({child("i-9:sell:QQQ:1", 12), child("i-9:sell:QQQ:2", 12)});
  ASSERT_TRUE(answers) << answers.error();
  EXPECT_EQ((*answers)[0].status, "Inactive");
  EXPECT_EQ((*answers)[0].completedAt, "2027-03-01T19:00:00Z");  // when it was read: the broker gave no time
  EXPECT_EQ((*answers)[1].evidence, "none");
}

// The broker stamps its orders by its own clock. A run that began at 20:00:30 by ours, in the
// overnight session of Tuesday's trading date, sent its child at 19:57:30 by a broker three
// minutes behind; a run that began at 19:55 by ours, in Monday's after-hours session, sent its
// child at 20:05 by a broker ten minutes ahead. Each is found the next day, and the span read
// is its trading date's, whenever the reconciliation runs.
TEST_F(ReconciliationOfADay, TheRunsDayIsReadWithTheBrokersClockBehindOrAhead) {
  struct Row {
    std::string name;
    std::int64_t started;  // by our clock
    std::int64_t skew;     // the broker's clock minus ours
    std::string query;
  };
  constexpr std::int64_t MONDAY_2000 = 1'803'949'200;  // 2027-03-02T01:00:00Z
  const std::vector<Row> rows = {
      // Tuesday's trading date: Monday 19:30 to Tuesday 20:30.
      {"behind", MONDAY_2000 + 30, -180, "start_at=1803947400&end_at=1804037400"},
      // Monday's trading date: Sunday 19:30 to Monday 20:30.
      {"ahead", MONDAY_2000 - 300, 600, "start_at=1803861000&end_at=1803951000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "i-" + row.name + ":sell:QQQ:1";
    at(row.started + row.skew + 1);
    submit(id, 10);
    fake.broker().fill_working();
    const std::string started = *lb::unix_seconds_rfc3339(row.started);
    for (const std::int64_t later : {MONDAY_2000 + 2 * 86'400, MONDAY_2000 + 9 * 86'400}) {
      at(later);
      const auto before = history_queries().size();
      auto answers = reconcile_now({{{id, std::nullopt, 10}, started}});
      ASSERT_TRUE(answers) << answers.error();
      EXPECT_EQ((*answers)[0].status, "Filled");
      EXPECT_EQ((*answers)[0].orderId, fake.broker().orders().back().order_id);
      ASSERT_EQ(history_queries().size(), before + 1);
      EXPECT_EQ(history_queries().back(), "/v1/trade/order/history?market=US&" + row.query);
    }
  }
}

TEST(ReconciliationOfOneOrder, StatusFilledQuantityAndCompletionTime) {
  struct Row {
    std::string status;
    double executed;
    double requested;
    std::string_view answer;
    bool completed;
  };
  const std::vector<Row> rows = {
      {"PartialFilledStatus", 5, 5, "Filled", true},  // covered quantity wins over the broker's word
      {"PartialFilledStatus", 3, 5, "PartiallyFilled", false},
      {"CanceledStatus", 3, 5, "Cancelled", true},
      {"RejectedStatus", 0, 5, "Inactive", true},
      {"ExpiredStatus", 0, 5, "Cancelled", true},
      {"WaitToCancel", 1, 5, "PendingCancel", false},
      {"NewStatus", 0, 5, "Submitted", false},
      {"NewStatus", 4.9999999, 5, "Submitted", false},
      {"NewStatus", 5 - 1.0 / (1ull << 53), 5, "Filled", true},  // within 2^-52 of the request
      {"FilledStatus", 2, 5, "Filled", true},  // the broker's final word, even short of the request
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status + " " + std::to_string(row.executed));
    lb::LongbridgeOrderState order;
    order.order_id = "8";
    order.status = row.status;
    order.executed_quantity = row.executed;
    order.executed_price = 10;
    order.updated_at = "1700000000";
    auto answer = lb::reconciliation_of({"c", std::nullopt, row.requested}, order);
    EXPECT_EQ(answer.status, row.answer);
    EXPECT_EQ(answer.filledQuantity, row.executed);
    EXPECT_EQ(answer.completedAt.has_value(), row.completed);
    if (row.completed) {
      EXPECT_EQ(*answer.completedAt, "2023-11-14T22:13:20Z");
    }
  }
}

TEST(UniqueOrderForChild, MatchesTheWholeRemarkExactly) {
  lb::LongbridgeOrderState a, b, c;
  a.remark = "Ventorel i:buy:A:1";
  b.remark = "ventorel i:buy:A:1";
  c.remark = "Ventorel i:buy:A:1 ";
  a.order_id = "1";
  EXPECT_EQ((*lb::unique_order_for_child({b, a, c}, "i:buy:A:1"))->order_id, "1");
  EXPECT_FALSE(*lb::unique_order_for_child({b, c}, "i:buy:A:1"));
  EXPECT_EQ(lb::unique_order_for_child({a, b, a}, "i:buy:A:1").error(),
            "Longbridge order reconciliation found duplicate child remarks");
}

}  // namespace
