// The broker's order objects, envelopes, decimals, status words and time texts, as tables.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "base/records.hpp"
#include "longbridge/clock/clock.hpp"
#include "longbridge/rest/orders.hpp"

namespace {

namespace lb = longbridge;
using records::Json;

// Starts from an order that parses and changes one key, so a refusal can be traced to that key. A
// key the base order lacks, such as msg, is added.
Json order_with(std::string_view key, Json value) {
  // The values are chosen to tell fields apart and to pass the cross-check: 4 executed is within
  // 10 ordered, and 187.23 and 187.2 would show if the two prices were swapped.
  Json order = {{"order_id", "701"},        {"symbol", "AAPL.US"},        {"side", "Buy"},
                {"status", "NewStatus"},    {"submitted_at", "1700000000"}, {"updated_at", "1700000001"},
                {"quantity", "10"},         {"executed_quantity", "4"},   {"price", "187.23"},
                {"executed_price", "187.2"}, {"remark", "Ventorel i-1:buy:AAPL:1"}};
  // A discarded value means "remove the key". It has to be caught before the assignment, or the
  // order would carry a discarded value in place of an absent field.
  if (value.is_discarded()) order.erase(std::string(key));
  else order[std::string(key)] = std::move(value);
  return order;
}

// Stands for an absent key in the tables below. Null cannot play that part, because a key holding
// null is a case of its own.
const Json GONE = Json(Json::value_t::discarded);

// Two fields are changed on the way in: the symbol loses its ".US" and the side becomes lower
// case. The status keeps the broker's word, which normalized_status translates later, and the
// times stay as text.
TEST(LongbridgeOrderState, ReadsEveryFieldOfAWellFormedOrder) {
  auto order = lb::parse_order_state(order_with("msg", "queued"));
  ASSERT_TRUE(order) << order.error();
  EXPECT_EQ(order->order_id, "701");
  EXPECT_EQ(order->symbol, "AAPL");
  EXPECT_EQ(order->side, "buy");
  EXPECT_EQ(order->status, "NewStatus");
  EXPECT_EQ(order->submitted_at, "1700000000");
  EXPECT_EQ(order->updated_at, "1700000001");
  EXPECT_EQ(order->remark, "Ventorel i-1:buy:AAPL:1");
  EXPECT_EQ(order->msg, "queued");
  EXPECT_EQ(order->quantity, 10);
  EXPECT_EQ(order->executed_quantity, 4);
  EXPECT_EQ(order->price, 187.23);
  EXPECT_EQ(order->executed_price, 187.2);
}

TEST(LongbridgeOrderState, EdgesOfTheOrderObject) {
  // The symbol has a default because it matters only to rows that read, and nearly all of those
  // keep the base order's AAPL.
  struct Row {
    std::string_view key;
    Json value;
    std::string error;  // empty: it reads
    std::string symbol = "AAPL";
  };
  // Rows that change the quantity are judged against the base order's 4 executed: "3" is too few,
  // and an absent quantity reads as 0, so both are reported under executed_quantity. Equal
  // amounts, 10 of 10, pass. "-0" passes because negative zero is not below zero. The market
  // suffix and the side are matched with their exact case. A submitted_at written as a number
  // counts as missing, while a remark or msg that is not text is let through.
  const std::vector<Row> rows = {
      {"symbol", "700.HK", "Longbridge order is outside the supported U.S. market"},
      {"symbol", "AAPL.us", "Longbridge order is outside the supported U.S. market"},
      {"symbol", ".US", "", ""},
      {"symbol", "", "Longbridge order is missing symbol"},
      {"symbol", 7, "Longbridge order is missing symbol"},
      {"symbol", GONE, "Longbridge order is missing symbol"},
      {"order_id", 701, "Longbridge order is missing order_id"},
      {"order_id", "", "Longbridge order is missing order_id"},
      {"side", "BUY", "Longbridge order has invalid side"},
      {"side", "buy", "Longbridge order has invalid side"},
      {"side", GONE, "Longbridge order is missing side"},
      {"quantity", "abc", "Longbridge order has invalid quantity"},
      {"quantity", "inf", "Longbridge order has invalid quantity"},
      {"quantity", "1e999", "Longbridge order has invalid quantity"},
      {"quantity", " 10", "Longbridge order has invalid quantity"},
      {"quantity", "0x10", "Longbridge order has invalid quantity"},
      {"executed_price", "NaN", "Longbridge order has invalid executed_price"},
      {"executed_quantity", true, "Longbridge order has invalid executed_quantity"},
      {"executed_quantity", Json::object(), "Longbridge order has invalid executed_quantity"},
      {"executed_quantity", Json::array({"4"}), "Longbridge order has invalid executed_quantity"},
      // An order that cannot be: more executed than ordered, or a negative size or price.
      {"executed_quantity", "10.5", "Longbridge order has invalid executed_quantity"},
      {"executed_quantity", 11, "Longbridge order has invalid executed_quantity"},
      {"quantity", "3", "Longbridge order has invalid executed_quantity"},
      {"quantity", GONE, "Longbridge order has invalid executed_quantity"},
      {"executed_quantity", "10", ""},
      {"quantity", "-10", "Longbridge order has invalid quantity"},
      {"executed_quantity", "-1", "Longbridge order has invalid executed_quantity"},
      {"price", "-0.01", "Longbridge order has invalid price"},
      {"price", -187.23, "Longbridge order has invalid price"},
      {"executed_price", "-187.2", "Longbridge order has invalid executed_price"},
      {"price", "-0", ""},
      {"status", "", "Longbridge order is missing status"},
      {"submitted_at", 1700000000, "Longbridge order is missing submitted_at"},
      {"remark", 5, ""},
      {"msg", nullptr, ""},
  };
  for (const auto& row : rows) {
    // The value goes into the trace because many rows share a key, and the key alone would not say
    // which one failed.
    SCOPED_TRACE(std::string(row.key) + " = " + row.value.dump());
    auto order = lb::parse_order_state(order_with(row.key, row.value));
    if (row.error.empty()) {
      ASSERT_TRUE(order) << order.error();
      EXPECT_EQ(order->symbol, row.symbol);
    } else {
      ASSERT_FALSE(order);
      EXPECT_EQ(order.error(), row.error);
    }
  }
}

// The broker leaves the time of the last update empty, or writes "0", when it has none: that is
// no time, never 1970, and never a reason to refuse the order.
TEST(LongbridgeOrderState, AnOrderMayCarryNoUpdateTime) {
  // Only the exact text "0" is cleared, so "00" is kept as it came. A number is dropped in silence
  // here, whereas submitted_at written as a number refuses the order.
  struct Row {
    Json value;
    std::string kept;
  };
  const std::vector<Row> rows = {{GONE, ""},          {"", ""},      {"0", ""},          {nullptr, ""},
                                 {1700000002, ""},     {"00", "00"}, {"1700000002", "1700000002"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.dump());
    auto order = lb::parse_order_state(order_with("updated_at", row.value));
    ASSERT_TRUE(order) << order.error();
    EXPECT_EQ(order->updated_at, row.kept);
  }
}

// One object is mended step by step. Each mend removes the error just reported and uncovers the
// next check, so the sequence of messages proves the order of the checks.
TEST(LongbridgeOrderState, ChecksRunInTheBrokersFieldOrder) {
  // Symbol before order id before side before the decimals before the times.
  Json all_bad = {{"symbol", "700.HK"}, {"side", "BUY"}, {"quantity", "abc"}};
  EXPECT_EQ(lb::parse_order_state(all_bad).error(), "Longbridge order is outside the supported U.S. market");
  all_bad["symbol"] = "AAPL.US";
  EXPECT_EQ(lb::parse_order_state(all_bad).error(), "Longbridge order is missing order_id");
  all_bad["order_id"] = "1";
  EXPECT_EQ(lb::parse_order_state(all_bad).error(), "Longbridge order has invalid side");
  all_bad["side"] = "Sell";
  EXPECT_EQ(lb::parse_order_state(all_bad).error(), "Longbridge order has invalid quantity");
  all_bad["quantity"] = "1";
  all_bad["executed_quantity"] = "2";  // more than ordered: refused once the four amounts are read
  EXPECT_EQ(lb::parse_order_state(all_bad).error(), "Longbridge order has invalid executed_quantity");
  // Without the key the executed quantity reads as zero, which fits within 1 ordered. The amounts
  // then pass and the status is the next thing found absent.
  all_bad.erase("executed_quantity");
  EXPECT_EQ(lb::parse_order_state(all_bad).error(), "Longbridge order is missing status");
  // A value that is not an object gives the same error as an object without a symbol, so callers
  // can hand over whatever the reply held.
  EXPECT_EQ(lb::parse_order_state(nullptr).error(), "Longbridge order is missing symbol");
}

// Runs the same value through both readers to show where they part. The order reader takes absent,
// null and empty as zero and accepts JSON numbers; the required reader refuses all of these.
TEST(LongbridgeDecimals, NumbersWhereTextIsRequired) {
  struct Row {
    Json value;
    std::optional<double> order_field;   // parse_decimal_field; none: its invalid text
    std::optional<double> required;      // required_decimal; none: an error
    // The required reader has two errors: "missing" when there is no text at all, which covers
    // numbers, booleans and null, and "invalid" when there is text, even empty text, that does not
    // name a finite number.
    std::string required_error;
  };
  // The whole text must be one number, so "1 " and "1,000" fail although they begin with a digit.
  // A single leading plus is taken, but "+-1" is not. The two ends of the range differ: "1e-400"
  // becomes 0, while "1e999" is refused instead of becoming infinity.
  const std::vector<Row> rows = {
      {"5", 5, 5, ""},
      // A number in an order is the value it names, where a balance or a position must be text.
      {5, 5, std::nullopt, "Longbridge response is missing net_assets"},
      {5.5, 5.5, std::nullopt, "Longbridge response is missing net_assets"},
      {-2, -2, std::nullopt, "Longbridge response is missing net_assets"},
      {false, std::nullopt, std::nullopt, "Longbridge response is missing net_assets"},
      {nullptr, 0, std::nullopt, "Longbridge response is missing net_assets"},
      {GONE, 0, std::nullopt, "Longbridge response is missing net_assets"},
      {"", 0, std::nullopt, "Longbridge response has invalid net_assets"},
      {"-12.5", -12.5, -12.5, ""},
      {"+3", 3, 3, ""},
      {".5", 0.5, 0.5, ""},
      {"5.", 5, 5, ""},
      {"1e3", 1000, 1000, ""},
      {"2.5E-2", 0.025, 0.025, ""},
      {"1e-400", 0, 0, ""},  // too small for a double: zero, as the broker's own reader gives
      {"NaN", std::nullopt, std::nullopt, "Longbridge response has invalid net_assets"},
      {"inf", std::nullopt, std::nullopt, "Longbridge response has invalid net_assets"},
      {"infinity", std::nullopt, std::nullopt, "Longbridge response has invalid net_assets"},
      {"1e999", std::nullopt, std::nullopt, "Longbridge response has invalid net_assets"},
      {"1,000", std::nullopt, std::nullopt, "Longbridge response has invalid net_assets"},
      {"1e", std::nullopt, std::nullopt, "Longbridge response has invalid net_assets"},
      {"--1", std::nullopt, std::nullopt, "Longbridge response has invalid net_assets"},
      {"+-1", std::nullopt, std::nullopt, "Longbridge response has invalid net_assets"},
      {"1 ", std::nullopt, std::nullopt, "Longbridge response has invalid net_assets"},
      {".", std::nullopt, std::nullopt, "Longbridge response has invalid net_assets"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.dump());
    Json object = Json::object();
    // For GONE the object stays empty, so both readers meet a truly absent key.
    if (!row.value.is_discarded()) {
      object["quantity"] = row.value;
      object["net_assets"] = row.value;
    }
    auto field = lb::parse_decimal_field(object, "quantity");
    if (row.order_field) {
      ASSERT_TRUE(field) << field.error();
      EXPECT_EQ(*field, *row.order_field);
    } else {
      EXPECT_EQ(field.error(), "Longbridge order has invalid quantity");
    }
    auto required = lb::required_decimal(object, "net_assets");
    if (row.required) {
      ASSERT_TRUE(required) << required.error();
      EXPECT_EQ(*required, *row.required);
    } else {
      EXPECT_EQ(required.error(), row.required_error);
    }
  }
}

// The type of the code matters as well as its value: the JSON library holds 0 and 0.0 to be equal,
// so a plain comparison would let 0.0 through. "-0" parses as an integer and is accepted. Data is
// not looked at here, as the second row shows; the reply parsers check it themselves.
TEST(LongbridgeEnvelope, OnlyTheIntegerZeroCodeIsAccepted) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {R"({"code":0,"data":{}})", true},   {R"({"code":-0})", true},         {R"({"code":0.0})", false},
      {R"({"code":"0"})", false},          {R"({"code":null})", false},      {R"({"data":{}})", false},
      {R"({"code":1})", false},            {R"({"code":false})", false},     {R"([0])", false},
      {R"({"code":401003})", false},
  };
  for (const auto& [text, accepted] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(lb::is_accepted(Json::parse(text)), accepted);
  }
}

TEST(LongbridgeStatusWords, BrokerWordsMapToTheProgramsWords) {
  struct Row {
    std::string broker;
    std::string_view ours;
    bool terminal;
  };
  // A word that is not known, even the empty one, counts as Submitted and not terminal, so an
  // order is never taken for finished on a word the program cannot place. The match is exact in
  // case and spelling.
  const std::vector<Row> rows = {
      {"FilledStatus", "Filled", true},
      {"PartialFilledStatus", "PartiallyFilled", false},
      {"WaitToCancel", "PendingCancel", false},
      {"PendingCancelStatus", "PendingCancel", false},
      {"CanceledStatus", "Cancelled", true},
      {"ExpiredStatus", "Cancelled", true},
      {"PartialWithdrawal", "Cancelled", true},
      {"RejectedStatus", "Inactive", true},
      {"NewStatus", "Submitted", false},
      {"NotReported", "Submitted", false},
      {"WaitToNew", "Submitted", false},
      {"Filled", "Submitted", false},  // without "Status" it is not the broker's filled word
      {"filledstatus", "Submitted", false},
      {"CancelledStatus", "Submitted", false},  // the broker spells it with one l
      {"", "Submitted", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.broker);
    // Only the status is set, since the mapping looks at the word alone. The rule that a covered
    // quantity makes a partial fill Filled belongs to reconciliation_of.
    lb::LongbridgeOrderState order;
    order.status = row.broker;
    EXPECT_EQ(lb::normalized_status(order), row.ours);
    EXPECT_EQ(lb::is_terminal(order), row.terminal);
  }
}

// Whether a history answer holds all of the asked time: the broker's "has_more", which an answer
// must carry, whatever the size of its page.
TEST(LongbridgeReplies, HistoryPagesSayWhetherTheBrokerHoldsMore) {
  const Json good = Json::parse(order_with("msg", "").dump());
  // An empty optional leaves has_more out of the reply, while Json(nullptr) writes it as null. The
  // cases after the table need both, and both are reported as missing.
  const auto page_of = [&](std::size_t orders, std::optional<Json> has_more) {
    Json data{{"orders", Json::array()}};
    for (std::size_t i = 0; i < orders; ++i) data["orders"].push_back(good);
    if (has_more) data["has_more"] = *has_more;
    return lb::parse_history_orders_response(Json{{"code", 0}, {"data", data}});
  };
  struct Row {
    std::string name;
    std::size_t orders;
    std::optional<Json> has_more;
    bool incomplete;
  };
  // The page of 1000 orders with has_more false is whole: a large page does not by itself mean
  // that more is held back.
  const std::vector<Row> rows = {
      {"has more", 2, Json(true), true},
      {"whole", 2, Json(false), false},
      {"whole page said whole", 1000, Json(false), false},
      {"empty and whole", 0, Json(false), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto page = page_of(row.orders, row.has_more);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->orders.size(), row.orders);
    EXPECT_EQ(page->incomplete, row.incomplete);
  }
  EXPECT_EQ(page_of(1, Json("true")).error(), "Longbridge response has invalid has_more");
  // Without the word a short page is no proof that the span held no more.
  EXPECT_EQ(page_of(1, std::nullopt).error(), "Longbridge response is missing has_more");
  EXPECT_EQ(page_of(0, Json(nullptr)).error(), "Longbridge response is missing has_more");
  // has_more is present and valid here, so the absent order array is the sole reason for the
  // error.
  EXPECT_EQ(lb::parse_history_orders_response(Json{{"code", 0}, {"data", {{"has_more", false}}}}).error(),
            "Longbridge response is missing orders");
  // The code is judged before the data, so a refused reply reports the failed lookup and not the
  // fields it lacks.
  EXPECT_EQ(lb::parse_history_orders_response(Json{{"code", 7}}).error(), "Longbridge order lookup failed");
}

TEST(LongbridgeReplies, OrderDetailTodayOrdersAndSubmission) {
  const Json good = Json::parse(order_with("msg", "").dump());
  // The order inside is good, but a code of 0.0 is not acceptance, so it is not used.
  EXPECT_EQ(lb::parse_order_detail_response(Json{{"code", 0.0}, {"data", good}}).error(),
            "Longbridge order detail lookup failed");
  EXPECT_EQ(lb::parse_order_detail_response(Json{{"code", 0}}).error(),
            "Longbridge order detail response is missing data");
  // Absent data and null data part ways: the first is caught by the reply parser, the second goes
  // on to the order parser, which stops at its first check, the symbol.
  EXPECT_EQ(lb::parse_order_detail_response(Json{{"code", 0}, {"data", nullptr}}).error(),
            "Longbridge order is missing symbol");
  EXPECT_EQ(lb::parse_order_detail_response(Json{{"code", 0}, {"data", good}})->order_id, "701");

  EXPECT_EQ(lb::parse_today_orders_response(Json{{"code", 1}}).error(), "Longbridge order lookup failed");
  EXPECT_TRUE(lb::parse_today_orders_response(Json{{"code", 0}, {"data", {{"orders", Json::array()}}}})->empty());
  // A reply without its order array is no day without orders.
  for (const auto& reply : {Json{{"code", 0}}, Json{{"code", 0}, {"data", nullptr}}, Json{{"code", 0}, {"data", Json::object()}},
                            Json{{"code", 0}, {"data", {{"orders", nullptr}}}}, Json{{"code", 0}, {"data", {{"orders", "none"}}}},
                            Json{{"code", 0}, {"data", {{"orders", Json::object()}}}}, Json{{"code", 0}, {"data", Json::array()}}}) {
    SCOPED_TRACE(reply.dump());
    EXPECT_EQ(lb::parse_today_orders_response(reply).error(), "Longbridge response is missing orders");
    // The narrower scope skips orders, not the need for an array of them, so it gives the same
    // error.
    EXPECT_EQ(lb::parse_today_orders_response(reply, lb::OrderScope::ours).error(), "Longbridge response is missing orders");
  }
  // The inner braces become a JSON array because their elements are objects, not pairs of a name
  // and a value. The two ids differ, so the check on the second also shows that the broker's
  // sequence is kept.
  auto two = lb::parse_today_orders_response(
      Json{{"code", 0}, {"data", {{"orders", {good, order_with("order_id", "702")}}}}});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].order_id, "702");
  // One bad order fails the whole list: no partial list.
  EXPECT_EQ(lb::parse_today_orders_response(
                Json{{"code", 0}, {"data", {{"orders", {good, order_with("symbol", "700.HK")}}}}})
                .error(),
            "Longbridge order is outside the supported U.S. market");
  // Where only our orders count, another client's order is passed over unread, whatever it holds;
  // one that carries our remark is still read, and fails the list when it cannot be.
  Json foreign = order_with("symbol", "700.HK");
  foreign["remark"] = "bought in the broker's app";
  // This order has a side that would be refused and no remark at all. Like the foreign one it
  // could not be parsed, so a successful list proves that both were passed over before their
  // fields were checked.
  Json nameless = order_with("side", "BUY");
  nameless.erase("remark");
  auto ours = lb::parse_today_orders_response(
      Json{{"code", 0}, {"data", {{"orders", {foreign, good, nameless}}}}}, lb::OrderScope::ours);
  ASSERT_TRUE(ours) << ours.error();
  ASSERT_EQ(ours->size(), 1u);
  EXPECT_EQ((*ours)[0].order_id, "701");
  // The same foreign order without the scope argument: the default reads every order and fails on
  // this one.
  EXPECT_EQ(lb::parse_today_orders_response(Json{{"code", 0}, {"data", {{"orders", {foreign, good}}}}}).error(),
            "Longbridge order is outside the supported U.S. market");
  // The order keeps the "Ventorel " remark of the base order, so it counts as ours and its bad
  // side is reported.
  EXPECT_EQ(lb::parse_today_orders_response(Json{{"code", 0}, {"data", {{"orders", {order_with("side", "BUY")}}}}},
                                            lb::OrderScope::ours)
                .error(),
            "Longbridge order has invalid side");

  struct Row {
    std::string reply;
    std::string result;  // the id, or the error
  };
  // A number is accepted as an id and turned into text, 123 into "123". A key with an unusable
  // value is "invalid", while no key, or data that is not an object, is "missing". The array
  // ["order_id"] holds the name as an element, not as a key. An id beside a refusing code is
  // ignored.
  const std::vector<Row> rows = {
      {R"({"code":0,"data":{"order_id":"7010"}})", "7010"},
      {R"({"code":0,"data":{"order_id":123}})", "123"},
      {R"({"code":0,"data":{"order_id":""}})", "Longbridge order response has an invalid order_id"},
      {R"({"code":0,"data":{"order_id":null}})", "Longbridge order response has an invalid order_id"},
      {R"({"code":0,"data":{"order_id":true}})", "Longbridge order response has an invalid order_id"},
      {R"({"code":0,"data":{"order_id":["1"]}})", "Longbridge order response has an invalid order_id"},
      {R"({"code":0,"data":{}})", "Longbridge order response is missing order_id"},
      {R"({"code":0,"data":["order_id"]})", "Longbridge order response is missing order_id"},
      {R"({"code":0})", "Longbridge order response is missing order_id"},
      {R"({"code":602001,"data":{"order_id":"1"}})", "Longbridge rejected the order submission"},
      {R"({"code":0.0,"data":{"order_id":"1"}})", "Longbridge rejected the order submission"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply);
    auto id = lb::parse_submit_order_response(Json::parse(row.reply));
    EXPECT_EQ(id ? *id : id.error(), row.result);
  }
}

// The bodies are compared as text, so a change in the sequence of keys or an added space fails the
// test even where the JSON would mean the same.
TEST(LongbridgeOrderBodies, AreCompactWithKeysInTheBrokersOrder) {
  lb::LongbridgeSubmitOrderRequest submit{"AAPL.US", "LO", "187.25", "3", "Buy", "RTH_ONLY", "Day",
                                          "Ventorel i-1:buy:AAPL:1", "c0ffee"};
  EXPECT_EQ(lb::body_text(submit),
            R"({"symbol":"AAPL.US","order_type":"LO","submitted_price":"187.25","submitted_quantity":"3",)"
            R"("side":"Buy","outside_rth":"RTH_ONLY","time_in_force":"Day","remark":"Ventorel i-1:buy:AAPL:1",)"
            R"("client_request_id":"c0ffee"})");
  submit.submitted_price.reset();
  // An order without a price still sends the key, with null. The expected beginning is exactly 60
  // characters long, ending with that null.
  EXPECT_EQ(lb::body_text(submit)->substr(0, 60), R"({"symbol":"AAPL.US","order_type":"LO","submitted_price":null)");
  // The byte 0xFF cannot occur in UTF-8. The caller gets an error in the result, so it must check
  // body_text before sending.
  submit.remark = "\xff";  // not UTF-8: cannot be sent
  EXPECT_FALSE(lb::body_text(submit));
  EXPECT_EQ(lb::body_text(lb::LongbridgeCancelOrderRequest{"701"}), R"({"order_id":"701"})");
}

TEST(LongbridgeTimes, EpochTextsBecomeRfc3339OrNow) {
  // The clock is passed in as a callable, so the fallback time can be known beforehand. The extra
  // 250 milliseconds show up as ".25", which marks an answer taken from the clock and not from the
  // text.
  const auto fixed = [] { return planning::Instant(std::chrono::seconds(1'800'000'000) + std::chrono::milliseconds(250)); };
  const std::string now = "2027-01-15T08:00:00.25Z";
  // Years 0000 to 9999 can be written, and one second beyond either end gives the clock's time, as
  // does text that is not a whole number. "0" is 1970 here, but parse_order_state turns an update
  // time of "0" into empty text, and empty text gives now. The smallest 64-bit value parses yet
  // lies far outside those years.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"1700000000", "2023-11-14T22:13:20Z"},
      {"0", "1970-01-01T00:00:00Z"},
      {"+0", "1970-01-01T00:00:00Z"},
      {"-1", "1969-12-31T23:59:59Z"},
      {"-62167219200", "0000-01-01T00:00:00Z"},
      {"253402300799", "9999-12-31T23:59:59Z"},
      {"253402300800", now},  // year 10000
      {"-62167219201", now},  // before year 0000
      {"-99999999999", now},
      {"", now},
      {"-", now},
      {" 1700000000", now},
      {"1700000000.5", now},
      {"2023-11-14T22:13:20Z", now},
      {"9223372036854775808", now},  // past 64 bits
      {"-9223372036854775808", now},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(lb::epoch_to_rfc3339(text, fixed), expected);
  }
  EXPECT_EQ(lb::now_rfc3339(fixed), now);
  // The fraction is dropped: 1800000000.25 seconds gives 1800000000.
  EXPECT_EQ(lb::now_epoch_seconds(fixed), 1'800'000'000);
  // On a whole second no fraction is written at all, not even ".0".
  EXPECT_EQ(lb::now_rfc3339([] { return planning::Instant(std::chrono::seconds(1'800'000'000)); }),
            "2027-01-15T08:00:00Z");
}

}  // namespace
