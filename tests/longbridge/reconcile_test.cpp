// Order reconciliation against the fake broker: by order id, by remark among today's orders,
// and every way the whole command fails.
#include <gtest/gtest.h>

#include "base/records.hpp"
#include "longbridge/reconcile.hpp"
#include "longbridge/rest_support.hpp"

namespace {

namespace lb = longbridge;
using fake_longbridge::Fault;
using fake_longbridge::SeededOrder;
using longbridge_rest_test::LOCAL_ACCOUNT_HASH;

// Quantity is always "5" and the executed price always 187.25, so the executed text alone decides
// how much of the order is filled. The default update time, 1700000000, is the
// 2023-11-14T22:13:20Z that the completion times below expect.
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
  // The hash defaults to that of the fake's own account, so a test passes one only to make the
  // account check refuse. Both arguments are moved into the command, which is built afresh on each
  // call.
  std::expected<std::vector<lb::LongbridgeOrderReconciliation>, std::string> reconcile(
      std::vector<lb::LongbridgeOrderReconciliationTarget> targets, std::string hash = std::string(LOCAL_ACCOUNT_HASH)) {
    return lb::reconcile_with_session(settings, session, {std::move(hash), std::move(targets)});
  }
};

// The three targets take the three paths. The first names its order; the second is matched to
// "Ventorel " plus its child id and so becomes 8002; the third matches no remark and is answered
// as Unknown instead of failing the command.
TEST_F(Reconciliation, AnswersEachChildByItsOrderIdOrItsRemark) {
  fake.broker().seed(seeded("8001", "Ventorel i-1:sell:SPY:1", "FilledStatus", "5"));
  fake.broker().seed(seeded("8002", "Ventorel i-1:buy:AAPL:1", "PartialFilledStatus", "3"));
  auto answers = reconcile({{"i-1:sell:SPY:1", "8001", 5},
                            {"i-1:buy:AAPL:1", std::nullopt, 5},  // found only by its remark
                            {"i-1:buy:AAPL:2", std::nullopt, 5}});
  ASSERT_TRUE(answers) << answers.error();
  // Comparing the written text also holds the order of the answers to the order of the targets,
  // and requires an absent order id or completion time to appear as null. Order 8002 has 3 of 5
  // filled and is not finished, hence its null time.
  EXPECT_EQ(records::write(*answers).dump(),
            R"([{"childId":"i-1:sell:SPY:1","orderId":"8001","status":"Filled","filledQuantity":5.0,)"
            R"("averageFillPrice":187.25,"completedAt":"2023-11-14T22:13:20Z","evidence":"order_detail"},)"
            R"({"childId":"i-1:buy:AAPL:1","orderId":"8002","status":"PartiallyFilled","filledQuantity":3.0,)"
            R"("averageFillPrice":187.25,"completedAt":null,"evidence":"order_detail"},)"
            R"({"childId":"i-1:buy:AAPL:2","orderId":null,"status":"Unknown","filledQuantity":0.0,)"
            R"("averageFillPrice":0.0,"completedAt":null,"evidence":"none"}])");
  EXPECT_EQ(fake.count("GET /v1/trade/order/today"), 1u);  // once, before the first child
  // Two detail reads serve three targets, since the child without a match has no order to look up.
  EXPECT_EQ(fake.count("GET /v1/trade/order"), 2u);
}

TEST_F(Reconciliation, ChildrenWithOrderIdsNeedNoReadOfTodaysOrders) {
  fake.broker().seed(seeded("8001", "", "NewStatus", "0"));
  // With this read set to fail, a needless request for today's orders would end the command with
  // an error instead of two answers.
  fake.fault("GET /v1/trade/order/today", Fault::unauthorized);
  auto answers = reconcile({{"a", "8001", 5}, {"a", "8001", 5}});
  ASSERT_TRUE(answers) << answers.error();
  EXPECT_EQ(answers->size(), 2u);  // the same child twice is answered twice
  EXPECT_EQ((*answers)[0].status, "Submitted");
  EXPECT_EQ(fake.count("GET /v1/trade/order/today"), 0u);
}

TEST_F(Reconciliation, AFillWrittenAsAJsonNumberIsAFillAndAnImpossibleOrderIsRefused) {
  // The amounts come in as a ready piece of JSON, so a caller can write them bare or quoted. The
  // status stays PartialFilledStatus, so an answer of Filled can come only from the amounts: 5
  // executed covers 5 requested.
  const auto order = [](std::string id, std::string decimals) {
    return R"({"order_id":")" + id + R"(","symbol":"SPY.US","side":"Buy","status":"PartialFilledStatus",)" +
           R"("submitted_at":"1700000000","updated_at":"1700000000","remark":"Ventorel i-1:buy:SPY:1",)" + decimals +
           "}";
  };
  // The limit price 187.25 and the executed price 187.2 differ on purpose: the average fill price
  // must come from the second.
  fake.broker().seed(
      {.order_id = "8011", .raw_object = order("8011", R"("quantity":5,"executed_quantity":5,"price":187.25,"executed_price":187.2)")});
  auto answers = reconcile({{"i-1:buy:SPY:1", "8011", 5}});
  ASSERT_TRUE(answers) << answers.error();
  EXPECT_EQ((*answers)[0].status, "Filled");
  EXPECT_EQ((*answers)[0].filledQuantity, 5);
  EXPECT_EQ((*answers)[0].averageFillPrice, 187.2);

  fake.broker().seed({.order_id = "8012", .raw_object = order("8012", R"("quantity":"5","executed_quantity":"6")")});
  EXPECT_EQ(reconcile({{"i-1:buy:SPY:1", "8012", 5}}).error(), "Longbridge order has invalid executed_quantity");
  // This order has no executed quantity, which reads as zero and passes the check against the
  // quantity of 5, leaving the negative price as the reason for refusal.
  fake.broker().seed({.order_id = "8013", .raw_object = order("8013", R"("quantity":"5","price":"-187.25")")});
  EXPECT_EQ(reconcile({{"i-1:buy:SPY:1", "8013", 5}}).error(), "Longbridge order has invalid price");
}

TEST_F(Reconciliation, WholeCommandFailures) {
  // The two "dup" orders differ in status, one cancelled and one new. Both still count as matches,
  // so a finished order does not give way to a live one with the same remark.
  fake.broker().seed(seeded("8001", "Ventorel dup", "CanceledStatus", "0"));
  fake.broker().seed(seeded("8002", "Ventorel dup", "NewStatus", "0"));
  fake.broker().seed(seeded("8003", "Ventorel ok", "FilledStatus", "5"));
  struct Row {
    std::string name;
    std::vector<lb::LongbridgeOrderReconciliationTarget> targets;
    std::string error;
  };
  // One bad target costs the whole command its answers: the good child 8003 is not returned when
  // the next target has quantity 0. Blank child ids include those made of the wide space U+3000.
  // The id "404" is well formed, so it passes the id check and fails at the lookup.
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
    // The assertion must come before error(), because reading the error of an expected that holds
    // a value is undefined behaviour.
    ASSERT_FALSE(answers);
    EXPECT_EQ(answers.error(), row.error);
  }
}

TEST_F(Reconciliation, AnotherAuthorizationsHashIsRefusedBeforeAnyRead) {
  auto answers = reconcile({{"a", "1", 1}}, "longbridge_" + std::string(64, '0'));
  EXPECT_EQ(answers.error(), "Longbridge account changed before order reconciliation");
  EXPECT_TRUE(fake.journal().empty());
}

// The target picks the read that fails: one without an order id needs today's orders, one with an
// id goes to the order detail.
TEST_F(Reconciliation, ReadsThatFailEndTheCommandWithTheirText) {
  fake.fault("GET /v1/trade/order/today", Fault::unauthorized);
  EXPECT_EQ(reconcile({{"a", std::nullopt, 1}}).error(), "Longbridge OAuth reauthorization is required");
  fake.fault("GET /v1/trade/order", Fault::server_error);
  EXPECT_EQ(reconcile({{"a", "1", 1}}).error(), "Longbridge account request returned HTTP 500");
  fake.broker().seed(seeded("8004", "", "NewStatus", "0"));
  // The reply lacks side, status and times too, but the symbol is checked first, so the market
  // error is the one reported.
  fake.broker().raw_reply("GET /v1/trade/order", R"({"code":0,"data":{"order_id":"8004","symbol":"700.HK"}})");
  EXPECT_EQ(reconcile({{"a", "8004", 1}}).error(), "Longbridge order is outside the supported U.S. market");
}

TEST(ReconciliationOfOneOrder, StatusFilledQuantityAndCompletionTime) {
  struct Row {
    std::string status;
    double executed;
    double requested;
    std::string_view answer;
    bool completed;
  };
  // A shortfall of 0.0000001, as in 4.9999999 of 5, is still too much to count as filled. A
  // cancelled order with 3 of 5 executed stays Cancelled, yet it keeps its filled quantity of 3
  // and has a completion time.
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
    // The requested quantity comes from the target, not from the order, whose own quantity is left
    // unset here. The completion time is the order's update time, given only when the answer is
    // final.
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
  // The result has two layers: the outer one holds the error for duplicates, the inner one is
  // empty when nothing matches. Here b differs by a small v and c by a trailing space, so a is
  // found between them.
  EXPECT_EQ((*lb::unique_order_for_child({b, a, c}, "i:buy:A:1"))->order_id, "1");
  EXPECT_FALSE(*lb::unique_order_for_child({b, c}, "i:buy:A:1"));
  // The same order listed twice is refused as well: matches are counted by remark, without merging
  // equal order ids.
  EXPECT_EQ(lb::unique_order_for_child({a, b, a}, "i:buy:A:1").error(),
            "Longbridge order reconciliation found duplicate child remarks");
}

}  // namespace
