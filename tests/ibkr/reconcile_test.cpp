// Order reconciliation against the fake gateway: evidence gathered by order reference from the
// executions, completed orders and open orders, the answer rules, refusals before any
// connection, and lists that fall silent or break.
#include "ibkr/reconcile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "base/crypto.hpp"
#include "ibkr/account.hpp"
#include "fake_ib_gateway/fake_ib_gateway.hpp"
#include "support/fast_timing.hpp"
#include "ibkr/submit.hpp"
#include "ibkr/timing_profile.hpp"
#include "ibkr/command_call.hpp"
#include "planning/market_clock.hpp"
#include "planning/signed_envelope.hpp"

using namespace std::chrono_literals;
using test_support::JsonValue;

namespace {

// The fake rows and the hash built in request_for both use this account, so by default a row
// belongs to the account being reconciled. A test about another account replaces one of the two
// sides.
constexpr const char* ACCOUNT = "DU1234567";
// Rows are tied to this child through broker_order_ref(CHILD), never by carrying the child id
// itself, so a test that needs matching evidence has to put that derived reference into the row.
constexpr const char* CHILD = "intent-1:sell:SPY:1";

using test_support::fast_profile;

// Rows made for the QQQ children further down carry this SPY contract too and still match, because
// the order reference ties a row to its child and the symbol plays no part in these answers.
fake_ib::Contract spy() {
  fake_ib::Contract c;
  c.con_id = 756733;
  c.symbol = "SPY";
  c.primary_exchange = "ARCA";
  return c;
}

// Our SPY order of this id, placed by client 7.
fake_ib::OrderIdentity our_order(std::int64_t order_id) { return {order_id, 7, 5000 + order_id, ACCOUNT, spy()}; }

// Builds a row that reports the order's running total. Order id 41 is the default, so two calls
// without an id describe one order, while a different id under the same reference describes a
// second order.
fake_ib::Execution execution(double cumulative, double average, std::string order_ref, std::int64_t order_id = 41) {
  fake_ib::Execution e{our_order(order_id)};
  // The id is the cumulative quantity cut to a whole number: 40 gives 0001.40, 100 gives 0001.100
  // and 99.9999995 gives 0001.99. Rows of one order therefore need totals that differ in their
  // whole part to get distinct ids.
  e.exec_id = "0001." + std::to_string(static_cast<int>(cumulative));
  e.side = "SLD";
  // The share count repeats the running total instead of the increment. With rows of 40 and 100,
  // adding up shares would give 140, so an expected fill of 100 proves that the cumulative
  // quantity is what counts.
  e.shares = cumulative;
  e.price = average;
  e.cumulative_quantity = cumulative;
  e.average_price = average;
  e.order_ref = std::move(order_ref);
  return e;
}

// The filled quantity and completion time are left at their defaults. A test of a finished or
// partly filled order sets them itself, and the default id 41 makes the row belong to the same
// order as a default execution.
fake_ib::OrderRow order_row(std::string status, std::string order_ref, std::int64_t order_id = 41) {
  fake_ib::OrderRow o{our_order(order_id)};
  o.action = "SELL";
  o.quantity = 100;
  o.limit_price = 470.5;
  o.status = std::move(status);
  o.order_ref = std::move(order_ref);
  return o;
}

// Leaves the account field unset, so the account is identified by its hash alone. Tests that need
// a mismatch overwrite a single field afterwards and keep the rest of the request valid.
ibkr::IbkrOrderReconciliationRequest request_for(const fake_ib::FakeIbGateway& gateway,
                                                 std::vector<ibkr::OrderReconciliationTarget> orders) {
  ibkr::IbkrOrderReconciliationRequest r;
  r.host = "127.0.0.1";
  r.port = gateway.port();
  r.clientId = 7;
  r.localAccountHash = ibkr::account_hash(ACCOUNT);
  r.orders = std::move(orders);
  return r;
}

class Reconciliation : public ::testing::Test {
 protected:
  // Timing is set outside the request and the gateway, so it has to be in place before
  // reconcile_orders is called. A test without this fixture must make the same call itself.
  void SetUp() override { ibkr::set_timing(fast_profile()); }
  fake_ib::FakeIbGateway gateway;
};

}  // namespace

// The prefix has 9 characters and the shortened hash 24, so a reference is 33 characters long
// whatever the length of the child id. The second call checks that the same id gives the same
// reference again, which later matching by reference depends on.
TEST(BrokerOrderRef, IsVrlProdAndTwentyFourHexDigitsOfTheChildIdHash) {
  const auto ref = ibkr::broker_order_ref(CHILD);
  EXPECT_EQ(ref, "vrl_prod_" + crypto::sha256_hex(CHILD).substr(0, 24));
  EXPECT_EQ(ref, ibkr::broker_order_ref(CHILD));
  ASSERT_EQ(ref.size(), 9u + 24u);
  for (char c : ref.substr(9)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << ref;
  // The id is hashed exactly as given. One trailing blank yields another reference, so trimming
  // ids on one path but not on another would cut a child off from its orders.
  EXPECT_NE(ibkr::broker_order_ref("intent-1:sell:SPY:1 "), ref);
}

TEST(ReconciliationEvidence, EachCaseAnswersFromTheMatchingSources) {
  ibkr::set_timing(fast_profile());
  const std::string ref = ibkr::broker_order_ref(CHILD);
  // The request_order_id goes into the target and order_id is what the answer must report. They
  // are kept apart because an id can come from the evidence when the request has none, or stay as
  // requested when nothing matches.
  struct Case {
    const char* name;
    std::function<void(fake_ib::FakeIbGateway&)> setup;
    double requested;
    std::optional<std::int32_t> request_order_id;
    std::string status;
    double filled;
    double average;
    std::optional<std::string> completed_at;  // "now" stands for the reconciliation time
    std::string evidence;
    std::optional<std::int32_t> order_id;
  };
  // Each row seeds a gateway and names the full expected answer. In the tolerance case 99.9999995
  // of 100 shares is short by 0.0000005, which still counts as Filled, yet the reported quantity
  // stays 99.9999995 and is not rounded up.
  const Case cases[] = {
      {"two executions of one order raise the fill to 100",
       [&](auto& g) {
         // Both rows belong to order 41, so the larger running total decides: the fill is 100 at
         // 470.2, not 140 and not a mix of the two prices. No row supplies a completion time, so
         // the full fill gets the reconciliation time.
         g.add_execution(execution(40, 470.1, ref));
         g.add_execution(execution(100, 470.2, ref));
       },
       100, std::nullopt, "Filled", 100, 470.2, "now", "execution", 41},
      {"a fill within the share tolerance is a full fill",
       [&](auto& g) { g.add_execution(execution(99.9999995, 470, ref)); }, 100, std::nullopt, "Filled", 99.9999995,
       470, "now", "execution", 41},
      {"a partial fill then a cancellation",
       [&](auto& g) {
         // The two sources complement each other here: the execution gives the average price 470.3
         // and the order id 41, and the completed order gives the Cancelled status. The completion
         // time is passed on as the gateway wrote it, without conversion to UTC.
         g.add_execution(execution(60, 470.3, ref));
         auto o = order_row("Cancelled", ref);
         o.filled = 60;
         o.completed_time = "20240102 09:46:00 America/New_York";
         g.add_completed_order(o);
       },
       100, std::nullopt, "Cancelled", 60, 470.3, "20240102 09:46:00 America/New_York", "execution+completed_order",
       41},
      {"an order still working among the open orders",
       [&](auto& g) { g.add_open_order(order_row("Submitted", ref, 55)); }, 100, 55, "Submitted", 0, 0,
       std::nullopt, "open_order", 55},
      {"another order of the reference is not the order placed for the child",
       [&](auto& g) { g.add_open_order(order_row("Submitted", ref, 55)); }, 100, 12, "Unknown", 0, 0,
       std::nullopt, "none", 12},
      {"an earlier order's fills under the same reference never fill the child",
       [&](auto& g) {
         // Order 5 filled 100 shares under the same reference, but the target names order 12. Only
         // the open order with id 12 counts, so the fill stays 0 and the evidence does not mention
         // the execution. Accepting the reference alone would report a full fill that never
         // happened for this child.
         g.add_execution(execution(100, 99, ref, 5));
         g.add_open_order(order_row("Submitted", ref, 12));
       },
       100, 12, "Submitted", 0, 0, std::nullopt, "open_order", 12},
      {"a reference that two orders carry answers Unknown without an order id",
       [&](auto& g) {
         // These are the same rows as in the case before, but the target has no order id to choose
         // between orders 5 and 12. Neither is used, not even for its fill or status, because
         // picking one could report another order's outcome.
         g.add_execution(execution(100, 99, ref, 5));
         g.add_open_order(order_row("Submitted", ref, 12));
       },
       100, std::nullopt, "Unknown", 0, 0, std::nullopt, "none", std::nullopt},
      {"a cancelled order's partial fill found only among the completed orders",
       [&](auto& g) {
         // Without an execution there is no price, so the average is 0 although 60 shares are
         // filled. The row carries id 41, yet the answer has no order id: a completed order does
         // not supply one.
         auto o = order_row("Cancelled", ref);
         o.filled = 60;
         o.completed_time = "20240102 09:46:00 America/New_York";
         g.add_completed_order(o);
       },
       100, std::nullopt, "Cancelled", 60, 0, "20240102 09:46:00 America/New_York", "completed_order",
       std::nullopt},
      {"a partial fill with no status anywhere",
       [&](auto& g) { g.add_execution(execution(30, 470, ref)); }, 100, std::nullopt, "PartiallyFilled", 30, 470,
       std::nullopt, "execution", 41},
      {"no trace of the child keeps the page's order id", [&](auto&) {}, 100, 12, "Unknown", 0, 0, std::nullopt,
       "none", 12},
      {"no trace and no order id", [&](auto&) {}, 100, std::nullopt, "Unknown", 0, 0, std::nullopt, "none",
       std::nullopt},
      {"a completed order of another account is ignored",
       [&](auto& g) {
         auto o = order_row("Filled", ref);
         // Reference, status and quantity would all match a full fill, so the account is the one
         // thing that keeps this row out of the answer.
         o.account = "DU7654321";
         o.filled = 100;
         o.completed_time = "20240102 09:46:00 America/New_York";
         g.add_completed_order(o);
       },
       100, std::nullopt, "Unknown", 0, 0, std::nullopt, "none", std::nullopt},
      {"the open order's status and id win over the completed order's",
       [&](auto& g) {
         auto done = order_row("Cancelled", ref);
         done.completed_time = "20240102 09:46:00 America/New_York";
         g.add_completed_order(done);
         auto open = order_row("PreSubmitted", ref, 56);
         // our_order derives this value from the order id, which would give 5041 for order 41 and
         // 5056 for order 56. Sharing it joins the two rows into one order; otherwise the
         // reference would be carried by two orders and the answer would be Unknown.
         open.perm_id = done.perm_id;  // the same order, listed in both
         g.add_open_order(open);
       },
       100, std::nullopt, "PreSubmitted", 0, 0, std::nullopt, "completed_order+open_order", 56},
      {"an execution of the same order id under another reference is not this child's",
       [&](auto& g) { g.add_execution(execution(100, 470, ibkr::broker_order_ref("intent-0:sell:SPY:1"), 12)); },
       100, 12, "Unknown", 0, 0, std::nullopt, "none", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gateway for each case keeps seeded rows apart. All cases use the same reference, so a
    // row left over from an earlier case would count as evidence in the next.
    fake_ib::FakeIbGateway gateway;
    c.setup(gateway);
    const auto before = std::chrono::system_clock::now();
    auto answers = ibkr::reconcile_orders(request_for(gateway, {{CHILD, c.request_order_id, c.requested}}));
    ASSERT_TRUE(answers.has_value()) << answers.error();
    ASSERT_EQ(answers->size(), 1u);
    const auto& a = answers->front();
    EXPECT_EQ(a.childId, CHILD);
    EXPECT_EQ(a.status, c.status);
    EXPECT_DOUBLE_EQ(a.filledQuantity, c.filled);
    EXPECT_DOUBLE_EQ(a.averageFillPrice, c.average);
    EXPECT_EQ(a.evidence, c.evidence);
    EXPECT_EQ(a.orderId, c.order_id);
    if (c.completed_at == std::optional<std::string>("now")) {
      ASSERT_TRUE(a.completedAt.has_value());
      const auto at = planning::parse_rfc3339(*a.completedAt);
      ASSERT_TRUE(at.has_value()) << *a.completedAt;
      // The start time is cut to whole seconds because the answer's text may carry no fraction. A
      // start at 12:00:00.8 and an answer of 12:00:00Z would otherwise look as if the answer came
      // first.
      EXPECT_GE(*at, std::chrono::floor<std::chrono::seconds>(before));
      EXPECT_EQ(a.completedAt->back(), 'Z');
    } else {
      EXPECT_EQ(a.completedAt, c.completed_at);
    }
    // The filter names the account and no client.
    const auto executions = gateway.requests(7);
    // Message 7 is the executions request. One is expected per reconciliation, and the size is
    // asserted before the first entry is indexed.
    ASSERT_EQ(executions.size(), 1u);
    EXPECT_EQ(executions[0].fields[3], "0");  // client id 0: every client
    EXPECT_EQ(executions[0].fields[4], ACCOUNT);
  }
}

TEST_F(Reconciliation, AnswersFollowTheRequestOrder) {
  const std::string second = "intent-1:buy:QQQ:1";
  // Evidence exists for the second target alone. Its answer must still come second, after an
  // Unknown for the first, so callers can pair answers with targets by position.
  gateway.add_execution(execution(5, 400, ibkr::broker_order_ref(second), 43));
  auto answers = ibkr::reconcile_orders(request_for(gateway, {{CHILD, 41, 10}, {second, 43, 5}}));
  ASSERT_TRUE(answers.has_value()) << answers.error();
  ASSERT_EQ(answers->size(), 2u);
  EXPECT_EQ((*answers)[0].childId, CHILD);
  EXPECT_EQ((*answers)[0].status, "Unknown");
  EXPECT_EQ((*answers)[1].childId, second);
  EXPECT_EQ((*answers)[1].status, "Filled");
}

TEST_F(Reconciliation, InvalidOrDuplicateTargetsAreRefusedBeforeAnyConnection) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<ibkr::OrderReconciliationTarget> orders;
    std::string error;
  };
  // NaN needs its own case because comparisons with it are false, so a plain test for zero or less
  // would let it pass. Duplicates are judged by child id alone: order ids 1 and 2 do not make two
  // targets out of one child.
  const Case cases[] = {
      {{{"   ", std::nullopt, 1}}, "Order reconciliation target is invalid"},
      {{{CHILD, std::nullopt, 0}}, "Order reconciliation target is invalid"},
      {{{CHILD, std::nullopt, -1}}, "Order reconciliation target is invalid"},
      {{{CHILD, std::nullopt, inf}}, "Order reconciliation target is invalid"},
      {{{CHILD, std::nullopt, nan}}, "Order reconciliation target is invalid"},
      {{{CHILD, 1, 5}, {CHILD, 2, 5}}, "Order reconciliation contains a duplicate child"},
      // The first broken rule decides, in target order.
      {{{CHILD, 1, 5}, {" ", 2, 5}, {CHILD, 3, 5}}, "Order reconciliation target is invalid"},
  };
  for (const auto& c : cases) {
    auto answers = ibkr::reconcile_orders(request_for(gateway, c.orders));
    ASSERT_FALSE(answers.has_value());
    EXPECT_EQ(answers.error(), c.error);
  }
  EXPECT_EQ(gateway.connections(), 0);
  // An empty list is no error. It gives an empty answer, and the connection count stays at zero
  // because there is nothing to look up.
  auto empty = ibkr::reconcile_orders(request_for(gateway, {}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(gateway.connections(), 0);
  // A trailing blank makes another child.
  auto distinct = ibkr::reconcile_orders(request_for(gateway, {{CHILD, 1, 5}, {std::string(CHILD) + " ", 2, 5}}));
  // A child id made of blanks alone is refused, but ids are compared untrimmed. This agrees with
  // broker_order_ref, which gives these two ids different references.
  ASSERT_TRUE(distinct.has_value()) << distinct.error();
  EXPECT_EQ(distinct->size(), 2u);
}

TEST_F(Reconciliation, AnotherAccountIsRefusedBeforeAnyOrderIsRead) {
  // The row would answer Filled for this child, so a missing account check would show up as a
  // successful result instead of the refusal.
  gateway.add_execution(execution(100, 470, ibkr::broker_order_ref(CHILD)));
  auto request = request_for(gateway, {{CHILD, 41, 100}});
  request.localAccountHash = ibkr::account_hash("DU0000001");
  auto answers = ibkr::reconcile_orders(request);
  ASSERT_FALSE(answers.has_value());
  EXPECT_EQ(answers.error(), "IBKR account changed before order reconciliation");
  // Messages 7, 99 and 16 request executions, completed orders and open orders. None may be sent
  // once the hash differs, so the refusal has to come after the account is known and before the
  // first list.
  EXPECT_TRUE(gateway.requests(7).empty());
  EXPECT_TRUE(gateway.requests(99).empty());
  EXPECT_TRUE(gateway.requests(16).empty());
}

TEST_F(Reconciliation, ConnectionAndAccountFailuresCarryTheirPrefixes) {
  gateway.refuse_every_client_id(true);
  auto refused = ibkr::reconcile_orders(request_for(gateway, {{CHILD, 41, 100}}));
  ASSERT_FALSE(refused.has_value());
  // Searching from position 0 for a match at 0 is a prefix test. The text after the prefix is left
  // open, since it carries the details of the failed attempt.
  EXPECT_EQ(refused.error().rfind("IBKR reconciliation connection failed: preferred client ID 7 failed: ", 0), 0u)
      << refused.error();
  gateway.refuse_every_client_id(false);
  auto request = request_for(gateway, {{CHILD, 41, 100}});
  // The hash still belongs to the gateway's account, so it is the explicitly named account that
  // causes this refusal, and its message carries no reconciliation prefix.
  request.account = "U999";
  auto unknown = ibkr::reconcile_orders(request);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Requested IBKR account is not in the managed accounts list");
}

TEST_F(Reconciliation, SilenceEndsAListAndTheAnswerUsesWhatItHas) {
  gateway.add_execution(execution(100, 470, ibkr::broker_order_ref(CHILD)));
  // The executions and open orders never get their end marker, while the completed orders end
  // normally. The execution row has already arrived when the silence begins, so it is kept and is
  // enough for a full fill.
  gateway.withhold_list_end(7);
  gateway.withhold_list_end(16);
  const auto start = std::chrono::steady_clock::now();
  auto answers = ibkr::reconcile_orders(request_for(gateway, {{CHILD, std::nullopt, 100}}));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(answers.has_value()) << answers.error();
  EXPECT_EQ(answers->front().status, "Filled");
  EXPECT_EQ(answers->front().evidence, "execution");
  // Two silent lists, each ended by one gap of silence.
  EXPECT_GE(elapsed, 2 * fast_profile().reconciliation_gap);
  // The upper limit leaves room for a slow machine but still catches a wait that runs far beyond
  // the gap, such as a long overall timeout used for each silent list.
  EXPECT_LT(elapsed, 5 * fast_profile().reconciliation_gap + 1s);
}

// Silence ends a list with the rows received so far, but a lost connection must fail the whole
// call. Treating it as an empty list could answer Unknown for an order that exists. The prefix
// tells which of the three lists broke.
TEST_F(Reconciliation, ADroppedConnectionInAnyListIsAnErrorNotAnEmptyList) {
  struct Case {
    int message_id;
    std::string prefix;
  };
  const Case cases[] = {
      {7, "IBKR execution reconciliation failed: "},
      {99, "IBKR completed-order reconciliation failed: "},
      {16, "IBKR open-order reconciliation failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_id);
    fake_ib::FakeIbGateway dropping;
    dropping.drop_on_request(c.message_id);
    auto answers = ibkr::reconcile_orders(request_for(dropping, {{CHILD, 41, 100}}));
    ASSERT_FALSE(answers.has_value());
    EXPECT_EQ(answers.error().rfind(c.prefix, 0), 0u) << answers.error();
  }
}

TEST_F(Reconciliation, TheCommandTakesObjectAndArrayFormsAndAnswersSevenKeyRecords) {
  shell::HeadlessShell shell{std::filesystem::temp_directory_path()};
  const std::string ref = ibkr::broker_order_ref(CHILD);
  gateway.add_execution(execution(40, 470.1, ref));
  gateway.add_execution(execution(100, 470.2, ref));
  const std::string cancelled_child = "intent-1:sell:QQQ:1";
  const std::string cancelled_ref = ibkr::broker_order_ref(cancelled_child);
  gateway.add_execution(execution(60, 400.5, cancelled_ref, 42));
  auto cancelled_order = order_row("Cancelled", cancelled_ref, 42);
  cancelled_order.filled = 60;
  cancelled_order.completed_time = "20240102 09:46:00 America/New_York";
  gateway.add_completed_order(cancelled_order);
  const std::string hash = ibkr::account_hash(ACCOUNT);
  // The first target leaves out orderId and the third sends null; both mean that no order id is
  // known. The array form below has no names, so its values must follow the order host, port,
  // client id, account, account hash, orders.
  const JsonValue object_form = JsonValue::object(
      {{"host", "127.0.0.1"}, {"port", gateway.port()}, {"clientId", 7}, {"account", nullptr},
       {"localAccountHash", hash},
       {"orders", JsonValue::array({JsonValue::object({{"childId", CHILD}, {"requestedQuantity", 100}}),
                                    JsonValue::object({{"childId", "intent-1:buy:QQQ:1"}, {"orderId", 12},
                                                       {"requestedQuantity", 3}}),
                                    JsonValue::object({{"childId", cancelled_child}, {"orderId", nullptr},
                                                       {"requestedQuantity", 100}})})}});
  const JsonValue array_form = JsonValue::array({"127.0.0.1", gateway.port(), 7, ACCOUNT, hash,
                                                 JsonValue::array({JsonValue::array({CHILD, nullptr, 100}),
                                                                   JsonValue::array({"intent-1:buy:QQQ:1", 12, 3}),
                                                                   JsonValue::array({cancelled_child, nullptr, 100})})});
  // Both forms run against the same seeded gateway and must give identical answers, so a
  // difference points to how the arguments are decoded and not to the evidence.
  for (const auto& form : {object_form, array_form}) {
    SCOPED_TRACE(form.text());
    auto answer = ibkr_test::call_command(shell, "ibkr_reconcile_orders", JsonValue::object({{"request", form}}));
    ASSERT_TRUE(answer.ok) << answer.error;
    ASSERT_EQ(answer.value.kind(), "array");
    ASSERT_EQ(answer.value.size(), 3u);
    const auto& filled = answer.value.at("/0");
    const std::vector<std::string> keys = filled.keys();
    // Comparing vectors checks the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"childId", "orderId", "status", "filledQuantity", "averageFillPrice",
                                              "completedAt", "evidence"}));
    EXPECT_EQ(filled.at("/status"), "Filled");
    EXPECT_EQ(filled.at("/filledQuantity"), 100.0);
    EXPECT_EQ(filled.at("/evidence"), "execution");
    EXPECT_EQ(filled.at("/orderId"), 41);
    const auto& unknown = answer.value.at("/1");
    EXPECT_EQ(unknown.at("/status"), "Unknown");
    EXPECT_EQ(unknown.at("/orderId"), 12);
    // An absent completion time is written as an explicit null, so the record keeps all seven
    // keys.
    EXPECT_EQ(unknown.kind("/completedAt"), "null");
    EXPECT_EQ(unknown.at("/evidence"), "none");
    const auto& cancelled = answer.value.at("/2");
    EXPECT_EQ(cancelled.at("/status"), "Cancelled");
    EXPECT_EQ(cancelled.at("/filledQuantity"), 60.0);
    EXPECT_EQ(cancelled.at("/completedAt"), "20240102 09:46:00 America/New_York");
    EXPECT_EQ(cancelled.at("/evidence"), "execution+completed_order");
    // The target sent a null order id, so 42 comes from the execution; the completed order alone
    // would have left it empty.
    EXPECT_EQ(cancelled.at("/orderId"), 42);
  }
  struct Bad {
    JsonValue request;
    std::string error;
  };
  // Array forms are checked by length at both levels, and the message names the record that is too
  // short. The object case leaves out account as well as localAccountHash, but only the hash is
  // reported, because account is optional.
  const Bad bad[] = {
      {JsonValue::array({"127.0.0.1", gateway.port(), 7, nullptr, hash}),
       "invalid args `request` for command `ibkr_reconcile_orders`: invalid length 5, expected struct "
       "IbkrOrderReconciliationRequest with 6 elements"},
      {JsonValue::object({{"host", "127.0.0.1"}, {"port", gateway.port()}, {"clientId", 7}, {"orders", JsonValue::array()}}),
       "invalid args `request` for command `ibkr_reconcile_orders`: missing field `localAccountHash`"},
      {JsonValue::array({"127.0.0.1", gateway.port(), 7, nullptr, hash, JsonValue::array({JsonValue::array({CHILD, 100})})}),
       "invalid args `request` for command `ibkr_reconcile_orders`: invalid length 2, expected struct "
       "OrderReconciliationTarget with 3 elements"},
  };
  for (const auto& b : bad) {
    auto answer = ibkr_test::call_command(shell, "ibkr_reconcile_orders", JsonValue::object({{"request", b.request}}));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, b.error);
  }
}
