// The REST requests against the fake Longbridge: HTTP outcomes to texts for each kind of
// request, the headers, the order id check, submissions that repeat a client request id, and
// which requests ride a kept connection.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "base/records.hpp"
#include "fake_longbridge/fake_longbridge.hpp"
#include "longbridge/http/http.hpp"
#include "longbridge/http/pacer.hpp"
#include "longbridge/oauth/oauth_support.hpp"
#include "longbridge/oauth/session.hpp"
#include "longbridge/rest/rest.hpp"

namespace {

namespace lb = longbridge;
using fake_longbridge::Fault;
using longbridge_test::settings_for;

// GoogleTest builds a new fixture object for each test, so the fake's journal, its orders and any
// faults left unused start afresh every time. The helpers send whatever the token member holds
// when they run, which lets a test change the token halfway.
class RestRequests : public ::testing::Test {
 protected:
  fake_longbridge::FakeLongbridge fake{{0, std::string(longbridge_test::CLIENT_ID), std::nullopt}};
  // Members are initialised in the order they are declared, and both the settings and the token
  // are made from the fake, so it has to stay above them.
  lb::OAuthSettings settings = settings_for(fake);
  std::string token = fake.issue(3600).access_token;

  // Only the client request id varies. Two calls with the same id give the same submission, and
  // another id changes that field alone.
  lb::LongbridgeSubmitOrderRequest order(std::string client_request_id) {
    return {"AAPL.US", "LO", "187.25", "3", "Buy", "RTH_ONLY", "Day", "Ventorel i-1:buy:AAPL:1",
            std::move(client_request_id)};
  }

  std::string get_outcome() {
    auto r = lb::api_get(token, settings.api_base_url, lb::ACCOUNT_PATH);
    return r ? "ok" : r.error();
  }
  // Always sends request id "c-1", so a second call in one test repeats the first submission
  // instead of placing another order.
  std::string post_outcome() {
    auto r = lb::api_post_json(token, settings.api_base_url, lb::ORDER_PATH, order("c-1"));
    return r ? "ok" : r.error();
  }
  // "701" passes the digits check, so the request does go out. With no such order at the fake and
  // no fault set, the broker's refusal comes back.
  std::string cancel_outcome() {
    auto r = lb::cancel_order(token, settings.api_base_url, "701");
    return r ? "ok" : r.error();
  }
};

TEST_F(RestRequests, HttpOutcomesBecomeEachRequestsTexts) {
  struct Row {
    Fault fault;
    std::string get, post, cancel;
  };
  // The two drops share their texts although after drop_after_answer the broker has already acted.
  // From the text alone a caller cannot tell whether an order was placed, so "request failed" must
  // not be read as "no order".
  const std::vector<Row> rows = {
      {Fault::unauthorized, "Longbridge OAuth reauthorization is required", "Longbridge OAuth reauthorization is required",
       "Longbridge OAuth reauthorization is required"},
      {Fault::forbidden, "Longbridge account request returned HTTP 403", "Longbridge order submission returned HTTP 403",
       "Longbridge cancel request returned HTTP 403"},
      {Fault::server_error, "Longbridge account request returned HTTP 500",
       "Longbridge order submission returned HTTP 500", "Longbridge cancel request returned HTTP 500"},
      {Fault::drop_before_head, "Longbridge account request failed", "Longbridge order submission request failed",
       "Longbridge cancel request failed"},
      {Fault::drop_after_answer, "Longbridge account request failed", "Longbridge order submission request failed",
       "Longbridge cancel request failed"},
      {Fault::non_json, "Longbridge account response is invalid", "Longbridge order submission response is invalid",
       "Longbridge cancel response is invalid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.fault));
    // A fault is keyed by method and path without the query: this one meets the read of
    // /v1/asset/account?currency=USD. All three can therefore be set up front, each waiting for
    // its own request.
    fake.fault("GET /v1/asset/account", row.fault);
    fake.fault("POST /v1/trade/order", row.fault);
    fake.fault("DELETE /v1/trade/order", row.fault);
    EXPECT_EQ(get_outcome(), row.get);
    EXPECT_EQ(post_outcome(), row.post);
    EXPECT_EQ(cancel_outcome(), row.cancel);
  }
}

TEST_F(RestRequests, BodyThatStopsHalfWayIsInvalidOnceTheTimeLimitPasses) {
  fake.fault("GET /v1/trade/order/today", Fault::stall_body);
  // The same text as for a body that is not JSON, and not "request failed", which is kept for a
  // connection that drops.
  EXPECT_EQ(lb::read_today_orders(settings, token).error(), "Longbridge order list response is invalid");
}

// A failed read says which read it was: an order read refused for the rate limit once said
// "Longbridge account request returned HTTP 429".
TEST_F(RestRequests, EachReadNamesItselfInItsTexts) {
  struct Row {
    std::string path;
    std::string route;
    std::string name;
  };
  // api_get is given nothing but a path, so it has to work out the read's name from that. The last
  // three paths all begin with /v1/trade/order, and a match on that start alone would mix them up.
  // The history path already holds a query, hence the "&" before the span.
  const std::vector<Row> rows = {
      {std::string(lb::ACCOUNT_PATH), "GET /v1/asset/account", "account"},
      {std::string(lb::POSITIONS_PATH), "GET /v1/asset/stock", "positions"},
      {std::string(lb::TODAY_ORDERS_PATH), "GET /v1/trade/order/today", "order list"},
      {std::string(lb::ORDER_HISTORY_PATH) + "&start_at=1&end_at=2", "GET /v1/trade/order/history", "order history"},
      {std::string(lb::ORDER_DETAIL_PATH) + "701", "GET /v1/trade/order", "order detail"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto get = [&] { return lb::api_get(token, settings.api_base_url, row.path, std::chrono::milliseconds(0)); };
    fake.fault(row.route, Fault::rate_limited);
    EXPECT_EQ(get().error(), "Longbridge " + row.name + " request returned HTTP 429");
    fake.fault(row.route, Fault::server_error);
    EXPECT_EQ(get().error(), "Longbridge " + row.name + " request returned HTTP 500");
    fake.fault(row.route, Fault::non_json);
    EXPECT_EQ(get().error(), "Longbridge " + row.name + " response is invalid");
    // Twice: a read dropped on a kept connection is sent again on a new one.
    fake.fault(row.route, Fault::drop_before_head, 2);
    EXPECT_EQ(get().error(), "Longbridge " + row.name + " request failed");
    // The second drop is used up only if the first one hit a kept connection; clearing the route
    // removes it if it is left over.
    fake.clear_faults(row.route);
  }
}

TEST_F(RestRequests, AnEndlessBodyIsCutAtItsCapAsAnInvalidBodyLongBeforeTheTimeLimit) {
  const std::pair<std::string, std::function<std::string()>> rows[] = {
      {"GET /v1/asset/account", [&] { return get_outcome(); }},
      {"POST /v1/trade/order", [&] { return post_outcome(); }},
      {"DELETE /v1/trade/order", [&] { return cancel_outcome(); }},
  };
  const std::string expected[] = {"Longbridge account response is invalid",
                                  "Longbridge order submission response is invalid",
                                  "Longbridge cancel response is invalid"};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].first);
    fake.fault(rows[i].first, Fault::endless_body);
    // The fake keeps one running total over all the rows, so each row measures the difference from
    // here.
    const auto before = fake.endless_bytes_sent();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rows[i].second(), expected[i]);
    // A body cut by the time limit gives the same text as one cut at the cap. Only the short time
    // taken and the bytes counted below show that the cap did it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The fake's writer stops once the client has hung up: it took in a few MiB, not ten
    // seconds' worth of loopback.
    for (int wait = 0; wait < 200 && fake.endless_bytes_sent() == before; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto sent = fake.endless_bytes_sent() - before;
    // The client cannot reach its cap before that many bytes were sent, so less would mean it gave
    // up for another reason. The 64 MiB allowed on top leave room for bytes written but not read
    // before the connection closed.
    EXPECT_GE(sent, lb::http::MAX_BODY_BYTES);
    EXPECT_LT(sent, lb::http::MAX_BODY_BYTES + 64u * 1024 * 1024);
  }
}

TEST_F(RestRequests, ABodyJustUnderTheCapIsReadWhole) {
  // The JSON is 29 bytes long, so the whole body is 64 - 29 = 35 bytes under the cap. Spaces after
  // a JSON value are still valid JSON, so the padding does not spoil the parse.
  const std::string pad(lb::http::MAX_BODY_BYTES - 64, ' ');
  fake.broker().raw_reply("GET /v1/asset/account", R"({"code":0,"data":{"list":[]}})" + pad);
  auto r = lb::api_get(token, settings.api_base_url, lb::ACCOUNT_PATH);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["code"], 0);
}

// A refused token is dead: the stored session of it goes, so that the next Connect authorizes
// again; a session of another token stays.
TEST_F(RestRequests, ATokenTheBrokerNoLongerKnowsCallsForReauthorizationAndDropsItsSession) {
  const lb::StoredOAuthSession kept{token, "refresh", "Bearer", "6 10 11", "local", lb::now_epoch_seconds() + 3600};
  ASSERT_TRUE(lb::session_store::save_session(kept));
  // The fake never issued this token, so the refusals are its own and not a set fault. They
  // concern a token other than the stored one, which must leave the store alone.
  token = "access-forgotten";
  EXPECT_EQ(get_outcome(), "Longbridge OAuth reauthorization is required");
  EXPECT_EQ(lb::read_order_detail(settings, token, "1").error(), "Longbridge OAuth reauthorization is required");
  // The star opens the result of the load; what is tested is whether a session is stored, not
  // merely whether the store could be read.
  ASSERT_TRUE(*lb::session_store::load_session());

  // Now the refused token is the stored one. The fake still knows it, so the refusal has to come
  // from a fault, and it is met by an order, to show that not only reads drop the session.
  token = kept.access_token;
  fake.fault("POST /v1/trade/order", Fault::unauthorized);
  EXPECT_EQ(post_outcome(), "Longbridge OAuth reauthorization is required");
  EXPECT_FALSE(*lb::session_store::load_session());
}

// The broker's gateway routes by x-dc-region, and only the account's own data centre knows its
// token: a US account's token reaches it only with "us", an AP account's without the header or
// with "ap".
TEST_F(RestRequests, ATokenIsKnownOnlyInItsOwnDataCentre) {
  // Issued before the switch to a US account, so it stays an AP token, and the fake goes on
  // accepting it as one in the checks below.
  const std::string ap = token;
  fake.set_us_account(true);
  const std::string us = fake.issue(3600).access_token;
  ASSERT_TRUE(us.starts_with("us_"));
  token = us;
  EXPECT_EQ(get_outcome(), "ok");
  EXPECT_EQ(fake.journal().back().headers.at("x-dc-region"), "us");
  // Builds the request by hand, because the client picks the region from the token itself and
  // could not send a wrong one or none. A request that gets no reply gives -1, which matches no
  // expected status.
  const auto status = [&](const std::string& bearer, std::optional<std::string> region) {
    lb::http::Request request{"GET", settings.api_base_url + std::string(lb::POSITIONS_PATH),
                              {{"Authorization", "Bearer " + bearer}}, ""};
    if (region) request.headers.emplace_back("x-dc-region", *region);
    // Sent past the pacer: kept the broker's least spacing apart by hand, so that no answer is a 429.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto sent = lb::http::send(request);
    return sent ? sent->status : -1L;
  };
  EXPECT_EQ(status(us, std::nullopt), 401);
  EXPECT_EQ(status(us, "ap"), 401);
  EXPECT_EQ(status(us, "us"), 200);
  EXPECT_EQ(status(ap, "us"), 401);
  EXPECT_EQ(status(ap, std::nullopt), 200);
  EXPECT_EQ(status(ap, "ap"), 200);
  // The prefix counts only in lower case and at the very start of the token; the other tokens go
  // to "ap".
  EXPECT_EQ(lb::http::data_centre("us_x"), "us");
  EXPECT_EQ(lb::http::data_centre("US_x"), "ap");
  EXPECT_EQ(lb::http::data_centre("xus_"), "ap");
}

TEST_F(RestRequests, EveryRequestCarriesTheBearerAndAcceptHeadersAndTheBodyItsType) {
  ASSERT_EQ(get_outcome(), "ok");
  ASSERT_EQ(post_outcome(), "ok");
  const auto orders = fake.broker().orders();
  ASSERT_EQ(orders.size(), 1u);
  ASSERT_TRUE(lb::cancel_order(token, settings.api_base_url, orders[0].order_id));
  const auto journal = fake.journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].target, "/v1/asset/account?currency=USD");
  EXPECT_EQ(journal[1].route(), "POST /v1/trade/order");
  // Compared as text, so the order of the fields and the quantities written as strings are part of
  // what is checked.
  EXPECT_EQ(journal[1].body,
            R"({"symbol":"AAPL.US","order_type":"LO","submitted_price":"187.25","submitted_quantity":"3",)"
            R"("side":"Buy","outside_rth":"RTH_ONLY","time_in_force":"Day","remark":"Ventorel i-1:buy:AAPL:1",)"
            R"("client_request_id":"c-1"})");
  EXPECT_EQ(journal[2].route(), "DELETE /v1/trade/order");
  // The target keeps the query that route() leaves out. A cancel names its order here and again in
  // the body.
  EXPECT_EQ(journal[2].target, "/v1/trade/order?order_id=" + orders[0].order_id);
  EXPECT_EQ(journal[2].body, R"({"order_id":")" + orders[0].order_id + R"("})");
  for (const auto& r : journal) {
    SCOPED_TRACE(r.route());
    EXPECT_EQ(r.headers.at("authorization"), "Bearer " + token);
    EXPECT_EQ(r.headers.at("accept"), "application/json");
    EXPECT_EQ(r.headers.at("x-dc-region"), "ap");
    if (r.method != "GET") EXPECT_EQ(r.headers.at("content-type"), "application/json");
    else EXPECT_EQ(r.headers.count("content-type"), 0u);
  }
}

// Reads ride the connection an earlier read left open; an order and a cancel each go out on a
// connection of their own that no later request rides.
TEST_F(RestRequests, ReadsShareAKeptConnectionWhileOrdersAndCancelsEachHaveTheirOwn) {
  ASSERT_EQ(get_outcome(), "ok");
  ASSERT_TRUE(lb::read_today_orders(settings, token));
  ASSERT_EQ(post_outcome(), "ok");
  ASSERT_TRUE(lb::cancel_order(token, settings.api_base_url, fake.broker().orders()[0].order_id));
  // Reads come after the order and the cancel as well, to show that they return to the first
  // connection and not to one of those two.
  ASSERT_TRUE(lb::read_order_detail(settings, token, fake.broker().orders()[0].order_id));
  ASSERT_EQ(get_outcome(), "ok");
  const auto journal = fake.journal();
  ASSERT_EQ(journal.size(), 6u);
  std::map<std::size_t, std::vector<std::string>> on_connection;
  for (const auto& r : journal) on_connection[r.connection].push_back(r.route());
  const std::size_t reads = journal[0].connection;
  for (const auto& r : journal) {
    SCOPED_TRACE(r.route());
    if (r.method == "GET") {
      EXPECT_EQ(r.connection, reads);
    } else {
      EXPECT_NE(r.connection, reads);
      EXPECT_EQ(on_connection[r.connection], std::vector<std::string>{r.route()});
    }
  }
  // One connection for the four reads, one for the order and one for the cancel.
  EXPECT_EQ(on_connection.size(), 3u);
}

// curl sends a request again by itself when the kept connection it went out on turns out closed:
// right for a read, never for an order, which therefore never rides one.
TEST_F(RestRequests, AReadWhoseKeptConnectionDropsGoesOnceMoreOnANewOneAndAnOrderNever) {
  ASSERT_EQ(get_outcome(), "ok");
  fake.fault("GET /v1/asset/account", Fault::drop_before_head);
  EXPECT_EQ(get_outcome(), "ok");
  auto journal = fake.journal();
  // The first read, the attempt that was dropped and its repeat: the fake records a dropped
  // request too.
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[1].connection, journal[0].connection);
  EXPECT_NE(journal[2].connection, journal[1].connection);
  // Dropped on the new connection too: the read fails, and is not sent a third time.
  fake.fault("GET /v1/asset/account", Fault::drop_before_head, 2);
  EXPECT_EQ(get_outcome(), "Longbridge account request failed");
  // Three from before, then the drop on the kept connection and the drop on the new one.
  EXPECT_EQ(fake.count("GET /v1/asset/account"), 5u);

  // Leaves an open connection behind again, so that the order below has one it could wrongly ride.
  ASSERT_EQ(get_outcome(), "ok");
  fake.fault("POST /v1/trade/order", Fault::drop_after_answer);
  EXPECT_EQ(post_outcome(), "Longbridge order submission request failed");
  EXPECT_EQ(fake.count("POST /v1/trade/order"), 1u);
  // The client reported a failure, yet the broker holds the order; sending it again unseen is what
  // must not happen.
  EXPECT_EQ(fake.broker().orders().size(), 1u);
}

TEST(KeptConnection, OneTheBrokerClosedWhileIdleIsNotAFailure) {
  // This fake closes a connection after 50 ms idle, and the 300 ms sleep below goes well past
  // that.
  fake_longbridge::FakeLongbridge fake{{0, std::string(longbridge_test::CLIENT_ID), std::nullopt, std::chrono::milliseconds(50)}};
  const auto settings = settings_for(fake);
  const std::string token = fake.issue(3600).access_token;
  ASSERT_TRUE(lb::api_get(token, settings.api_base_url, lb::ACCOUNT_PATH));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto again = lb::api_get(token, settings.api_base_url, lb::ACCOUNT_PATH);
  ASSERT_TRUE(again) << again.error();
  const auto journal = fake.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_NE(journal[0].connection, journal[1].connection);
}

TEST_F(RestRequests, ACancelWithItsIdInTheBodyAloneReachesNoOrderWhileTheClientsCancelDoes) {
  ASSERT_EQ(post_outcome(), "ok");
  const std::string id = fake.broker().orders()[0].order_id;
  // What a client that trusts the body sends: the broker reads no id, and the order stays working.
  // It is a client of the account too, and waits its turn.
  auto body_only = [&] {
    // Held in a named variable so that it lives until the send has returned; a temporary would end
    // before the request went out.
    auto turn = lb::http::trade_pacer().turn();
    return lb::http::send({"DELETE", settings.api_base_url + "/v1/trade/order",
                           {{"Authorization", lb::http::bearer(token)}, {"Content-Type", "application/json"}},
                           R"({"order_id":")" + id + R"("})"});
  }();
  ASSERT_TRUE(body_only);
  EXPECT_EQ(body_only->status, 400);
  EXPECT_FALSE(fake.broker().orders()[0].cancel_requested);
  ASSERT_TRUE(lb::cancel_order(token, settings.api_base_url, id));
  EXPECT_TRUE(fake.broker().orders()[0].cancel_requested);
}

TEST_F(RestRequests, CancelOfAnIdThatIsNotDigitsIsRefusedBeforeAnyRequest) {
  // Put into the URL as it stands, the third id would add a second order_id parameter.
  for (const std::string id : {"12a", "", "1&order_id=2", "1 2"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(lb::cancel_order(token, settings.api_base_url, id).error(), "Longbridge order ID is invalid");
  }
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(RestRequests, CancelOfAnOrderTheBrokerRefusesIsRejected) {
  EXPECT_EQ(cancel_outcome(), "Longbridge rejected the cancel request");  // no such order
}

TEST_F(RestRequests, OrderIdsThatAreNotDigitsAreRefusedBeforeAnyRequest) {
  for (const std::string id : {"12a", "", " 12", "-1", "1.0", "\xd9\xa3"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(lb::read_order_detail(settings, token, id).error(), "Longbridge order ID is invalid");
  }
  EXPECT_TRUE(fake.journal().empty());
  // A well-formed id does reach the broker, which knows no such order, and the text differs. This
  // comes after the journal check because it adds an entry.
  EXPECT_EQ(lb::read_order_detail(settings, token, "99").error(), "Longbridge order detail lookup failed");
}

TEST_F(RestRequests, ASubmissionLostOnTheWayBackIsOneOrderWhenRepeatedWithItsRequestId) {
  fake.fault("POST /v1/trade/order", Fault::drop_after_answer);
  EXPECT_EQ(post_outcome(), "Longbridge order submission request failed");
  auto again = lb::api_post_json(token, settings.api_base_url, lb::ORDER_PATH, order("c-1"));
  ASSERT_TRUE(again) << again.error();
  const auto id = lb::parse_submit_order_response(*again);
  ASSERT_TRUE(id) << id.error();
  const auto orders = fake.broker().orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(*id, orders[0].order_id);
  EXPECT_EQ(fake.broker().repeated_submissions(), 1);
  // Another request id is another order.
  ASSERT_TRUE(lb::api_post_json(token, settings.api_base_url, lb::ORDER_PATH, order("c-2")));
  EXPECT_EQ(fake.broker().orders().size(), 2u);
}

TEST_F(RestRequests, ScriptedOrderWalksItsStatusesOneDetailReadAtATime) {
  // Set before the order is submitted. Each step gives a status, the total executed so far and the
  // price of the newly filled part.
  fake.broker().script("AAPL.US", {{{"NewStatus", 0, {}}, {"PartialFilledStatus", 1, 187.2}, {"FilledStatus", 3, 187.25}},
                                   {}, false});
  ASSERT_EQ(post_outcome(), "ok");
  const std::string id = fake.broker().orders()[0].order_id;
  std::vector<std::string> seen;
  // Four reads for three steps: the last step is repeated once the script has run out.
  for (int i = 0; i < 4; ++i) {
    auto order = lb::read_order_detail(settings, token, id);
    ASSERT_TRUE(order) << order.error();
    seen.push_back(std::string(lb::normalized_status(*order)) + " " + std::to_string(order->executed_quantity));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Submitted 0.000000", "PartiallyFilled 1.000000", "Filled 3.000000",
                                            "Filled 3.000000"}));
  auto filled = lb::read_order_detail(settings, token, id);
  // The average weighs each fill by its own size: 1 share at 187.20 and 3 - 1 = 2 at 187.25 make
  // 561.70 / 3, about 187.2333.
  EXPECT_NEAR(filled->executed_price, (187.2 + 2 * 187.25) / 3, 1e-9);
  EXPECT_EQ(filled->remark, "Ventorel i-1:buy:AAPL:1");
}

}  // namespace
