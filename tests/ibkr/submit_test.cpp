// One child order against the fake gateway: refusals before placement, the order as sent, the
// progress of a fill, and the follow-up of an order whose fate is unclear (lost reports, a broken
// connection, a write of the order frame that broke part-way).
#include "ibkr/submit.hpp"

#include <dlfcn.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "fake_ib_gateway/fake_ib_gateway.hpp"
#include "support/fast_timing.hpp"
#include "ibkr/connection.hpp"
#include "ibkr/timing_profile.hpp"
#include "planning/signed_envelope.hpp"
#include "shell/channel.hpp"
#include "shell/headless_shell.hpp"
#include "support/record_text.hpp"

using namespace std::chrono_literals;

// ---- a fault in the client's own socket writes ----
//
// The test binary's own `send` stands in front of the C library's, so a test can make the
// client's write of one order frame fail: before its first byte, half-way, or after every byte
// reached the gateway. Only frames of the arming thread whose body is a placeOrder are touched.
namespace {

// Says how much of the order frame the gateway receives before the client sees a failure: nothing,
// half, or all of it.
enum class WriteFault { none, before_first_byte, half_way, after_last_byte };
// Set by a test just before submitting and used once. It returns to none when the failure is
// delivered, so writes after a reconnect go through normally.
thread_local WriteFault ARMED_FAULT = WriteFault::none;
thread_local bool FAULT_PENDING = false;  // the frame's first part went out, the failure is next

using SendFn = ssize_t (*)(int, const void*, size_t, int);
// RTLD_NEXT finds the next definition after this binary's own, which is the C library's. Calling
// send by name here would run the replacement below again without end. The static keeps the lookup
// to one.
SendFn real_send() {
  static SendFn fn = reinterpret_cast<SendFn>(dlsym(RTLD_NEXT, "send"));
  return fn;
}

// A frame starts with a four-byte length, then the message number as text ended by a zero byte.
// Checking for '3' and then the zero keeps out longer numbers such as 30. The length test comes
// first so that short buffers are not read past their end.
bool is_place_order_frame(const void* buffer, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  return length > 6 && bytes[4] == '3' && bytes[5] == '\0';
}

}  // namespace

// C linkage gives it the plain symbol name, so calls to send resolve here. The pending failure is
// checked first, because the rest of a split frame no longer looks like an order.
extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags) {
  // Second step of half_way and after_last_byte: the thread's next write fails whatever it holds,
  // and both variables are cleared so that only this one fails.
  if (FAULT_PENDING) {
    FAULT_PENDING = false;
    ARMED_FAULT = WriteFault::none;
    errno = EPIPE;
    return -1;
  }
  if (ARMED_FAULT != WriteFault::none && is_place_order_frame(buffer, length)) {
    switch (ARMED_FAULT) {
      case WriteFault::before_first_byte:
        ARMED_FAULT = WriteFault::none;
        // Nothing is passed on, so the gateway cannot have seen any part of the order.
        errno = ECONNRESET;
        return -1;
      case WriteFault::half_way: {
        FAULT_PENDING = true;
        // A short count is a valid result of send, so the client has to write the remainder, and
        // that write meets the pending failure.
        return real_send()(fd, buffer, length / 2, flags);
      }
      case WriteFault::after_last_byte: {
        // Every byte goes out, but the call reports one short, so the next write fails.
        const ssize_t n = real_send()(fd, buffer, length, flags);
        // If the real call itself was short or failed, its result is passed on and the fault stays
        // armed, since the whole frame has not gone out yet.
        if (n != static_cast<ssize_t>(length)) return n;
        FAULT_PENDING = true;
        // For a frame of 200 bytes the client is told 199. It tries to send one more and fails,
        // while the gateway already holds the complete order.
        return n - 1;
      }
      case WriteFault::none:
        break;
    }
  }
  return real_send()(fd, buffer, length, flags);
}

namespace {

constexpr const char* ACCOUNT = "DU1234567";
constexpr const char* INTENT = "intent-1";
constexpr const char* CHILD = "intent-1:sell:SPY:1";

using test_support::fast_profile;

// Fixture with a client already connected as id 7, which submit() passes on by reference. Gateway
// faults are set inside the tests, after that connection exists. The gateway is declared before
// the client and the shell before the channel that points to it, so each outlives its user.
class ChildOrderSubmission : public ::testing::Test {
 protected:
  void SetUp() override {
    ibkr::set_timing(fast_profile());
    request.host = "127.0.0.1";
    request.port = gateway.port();
    request.clientId = 7;
    request.account = ACCOUNT;
    request.localAccountHash = ibkr::account_hash(ACCOUNT);
    request.intentId = INTENT;
    contract = {"SPY", "SMART", "ARCA", 756733, "USD"};
    auto connected = ibkr::connect_gateway(gateway.address(), 7);
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so tests may use the
    // client without checking it.
    ASSERT_TRUE(connected.has_value()) << connected.error();
    client.emplace(std::move(*connected));
  }

  ibkr::ChildOrder child(std::string type = "LMT") const {
    return {CHILD, "SPY", "sell", std::move(type), 3, 100, type == "MKT" ? 0.0 : 470.25};
  }

  // Submits under order id 41 and blocks until the order is settled or given up on. An error means
  // nothing was placed; an order that may have reached the broker gives a receipt, even when its
  // fate is unclear.
  std::expected<ibkr::BrokerOrderReceipt, std::string> submit(const ibkr::ChildOrder& order,
                                                              planning::TradingSession session,
                                                              bool with_channel = true) {
    // Without a channel the pointer is null, which the submission must accept as a run nobody
    // watches.
    ibkr::ChildContext context{5, *client, request, account, contract, with_channel ? &channel : nullptr, session};
    return ibkr::submit_and_wait(context, 41, order);
  }

  // Keeps only messages of channel 5, the one the fixture's channel writes to, in the order the
  // page received them.
  std::vector<test_support::JsonValue> progress() const {
    std::vector<test_support::JsonValue> out;
    for (const auto& m : shell.page_messages())
      if (m.kind == shell::PageMessage::Kind::channel && m.channel == 5) out.push_back(test_support::payload(m));
    return out;
  }

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& p : progress()) out.push_back(p.string("/status").value());
    return out;
  }

  fake_ib::FakeIbGateway gateway;
  planning::IbkrExecutionRequest request;
  std::string account = ACCOUNT;
  planning::SessionContract contract;
  std::optional<tws::Client> client;
  shell::HeadlessShell shell{std::filesystem::temp_directory_path()};
  shell::ProgressChannel channel{&shell, 5};
};

}  // namespace

// These refusals come before any frame is written and before any progress event. The type is
// matched by exact case, so "lmt" is refused like an unknown one, and MKT is refused in each
// session tried outside regular hours.
TEST_F(ChildOrderSubmission, RefusedOrderTypesAndSessionsPlaceNothing) {
  struct Case {
    std::string type;
    planning::TradingSession session;
    std::string error;
  };
  const Case cases[] = {
      {"STP", planning::TradingSession::regular, "Unsupported automatic order type"},
      {"lmt", planning::TradingSession::regular, "Unsupported automatic order type"},
      {"MKT", planning::TradingSession::pre_market, "Market orders are allowed only during the regular trading session"},
      {"MKT", planning::TradingSession::after_hours, "Market orders are allowed only during the regular trading session"},
      {"MKT", planning::TradingSession::overnight, "Market orders are allowed only during the regular trading session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto receipt = submit(child(c.type), c.session);
    ASSERT_FALSE(receipt.has_value());
    EXPECT_EQ(receipt.error(), c.error);
  }
  // Checked once after the loop, so it covers all five cases on the same gateway.
  EXPECT_TRUE(gateway.requests(3).empty());
  EXPECT_TRUE(progress().empty());
}

// Reads the order frame field by field as the gateway got it. Only the outside-hours flag depends
// on the session: 0 in the regular one, 1 before and after it.
TEST_F(ChildOrderSubmission, TheOrderCarriesReferenceAccountPriceAndOutsideHoursFlag) {
  struct Case {
    planning::TradingSession session;
    const char* outside_rth;
  };
  const Case cases[] = {{planning::TradingSession::regular, "0"},
                        {planning::TradingSession::after_hours, "1"},
                        {planning::TradingSession::pre_market, "1"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto receipt = submit(child(), cases[i].session);
    ASSERT_TRUE(receipt.has_value()) << receipt.error();
    const auto placed = gateway.requests(3);
    // The gateway keeps earlier requests, so the count grows by one per pass and back() is the
    // order just sent.
    ASSERT_EQ(placed.size(), i + 1);
    // Fields are addressed by position, with the message number at 0. A field added or dropped in
    // the encoder shifts everything behind it and shows up here.
    const auto& f = placed.back().fields;
    EXPECT_EQ(f[1], "41");                         // order id
    EXPECT_EQ(f[2], "756733");                     // contract id
    EXPECT_EQ(f[9], "SMART");                      // route
    EXPECT_EQ(f[10], "ARCA");                      // primary exchange
    EXPECT_EQ(f[16], "SELL");
    EXPECT_EQ(f[17], "100");
    EXPECT_EQ(f[18], "LMT");
    EXPECT_EQ(f[19], "470.25");
    EXPECT_EQ(f[21], "DAY");
    EXPECT_EQ(f[23], ACCOUNT);
    // The reference is computed from the child id, which ties the order at the broker to this
    // child.
    EXPECT_EQ(f[26], ibkr::broker_order_ref(CHILD));
    EXPECT_EQ(f[33], cases[i].outside_rth);
  }
  EXPECT_TRUE(gateway.protocol_errors().empty());
}

TEST_F(ChildOrderSubmission, AnImmediateFillReportsEveryEventAndNeedsNoCancel) {
  auto receipt = submit(child(), planning::TradingSession::regular);
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  // Repeated statuses are passed on and not merged, hence Submitted twice.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"PendingSubmit", "Submitted", "Submitted", "Filled"}));
  const auto events = progress();
  EXPECT_EQ(events.back().keys(),
            (std::vector<std::string>{"intentId", "childId", "sequence", "orderId", "symbol", "side",
                                      "requestedQuantity", "filledQuantity", "orderType", "limitPrice",
                                      "averageFillPrice", "status", "at", "message", "executionSession", "route",
                                      "primaryExchange", "contractId"}));
  EXPECT_EQ(events.front().at("/intentId"), "intent-1");
  EXPECT_EQ(events.front().at("/filledQuantity"), 0.0);
  EXPECT_EQ(events.back().at("/filledQuantity"), 100.0);
  EXPECT_EQ(events.back().at("/averageFillPrice"), 470.25);
  // The key is present with a null value, so the page can rely on the same keys in every event.
  EXPECT_EQ(events.back().kind("/message"), "null");
  EXPECT_EQ(events.back().at("/executionSession"), "regular");
  EXPECT_EQ(events.back().at("/contractId"), 756733);
  EXPECT_EQ(receipt->status, "Filled");
  EXPECT_EQ(receipt->filledQuantity, 100);
  EXPECT_FALSE(receipt->message.has_value());
  const auto json = test_support::written(*receipt);
  // The receipt differs from a progress event: it has no intentId, and submittedAt and completedAt
  // take the place of the single time.
  EXPECT_EQ(json.keys(),
            (std::vector<std::string>{"childId", "sequence", "orderId", "symbol", "side", "requestedQuantity",
                                      "filledQuantity", "orderType", "limitPrice", "averageFillPrice", "status",
                                      "submittedAt", "completedAt", "message", "executionSession", "route",
                                      "primaryExchange", "contractId"}));
  EXPECT_EQ(json.kind("/message"), "null");
  EXPECT_TRUE(gateway.requests(4).empty());  // no cancel

  // Without a channel the order is handled the same and nothing is sent.
  const auto sent = progress().size();
  auto quiet = submit(child(), planning::TradingSession::regular, false);
  ASSERT_TRUE(quiet.has_value()) << quiet.error();
  EXPECT_EQ(quiet->status, "Filled");
  // The count from the first order is unchanged, so the second one sent no events.
  EXPECT_EQ(progress().size(), sent);
}

// The run's intent id is carried as given, never read back out of the child id: an id that holds
// a colon itself reaches the page whole.
TEST_F(ChildOrderSubmission, ProgressCarriesTheRunsIntentIdWhole) {
  request.intentId = "batch:7";
  ibkr::ChildOrder order = child();
  // Cutting this at its first colon would give "batch", and the assertions below would catch it.
  order.childId = "batch:7:sell:SPY:1";
  auto receipt = submit(order, planning::TradingSession::regular);
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  const auto events = progress();
  ASSERT_FALSE(events.empty());
  for (const auto& event : events) {
    EXPECT_EQ(event.at("/intentId"), "batch:7");
    EXPECT_EQ(event.at("/childId"), "batch:7:sell:SPY:1");
  }
}

// The fill happened but its report did not arrive. The submission asks for a cancel, reconnects
// and reads the executions, which settle the order as filled.
TEST_F(ChildOrderSubmission, AFillWhoseReportWasLostIsFoundInTheExecutionsAfterASameClientReconnect) {
  gateway.set_fill_mode(fake_ib::FillMode::lost_report_and_drop);
  auto receipt = submit(child(), planning::TradingSession::regular);
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  EXPECT_EQ(receipt->status, "Filled");
  EXPECT_EQ(receipt->filledQuantity, 100);
  ASSERT_TRUE(receipt->message.has_value());
  // rfind with position 0 is a test for a prefix. The stream failure stays in the message although
  // the order turned out to be filled.
  EXPECT_EQ(receipt->message->rfind("SPY order stream failed: ", 0), 0u) << *receipt->message;
  EXPECT_EQ(statuses(), (std::vector<std::string>{"PendingSubmit", "Submitted", "PendingCancel", "Filled"}));
  // One reconnect, with the same client id.
  const auto starts = gateway.requests(71);
  // The first start belongs to SetUp, so this allows exactly one reconnect.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].fields[2], "7");
  // The reconnect must repair the caller's own client, which is still usable after the call.
  EXPECT_TRUE(client->is_connected());
}

// Here every way of learning the order's fate fails. The result is still a receipt and not an
// error, as the order may be live at the broker.
TEST_F(ChildOrderSubmission, CancelReconciliationAndReconnectAllFailingLeaveTheOrderUnresolved) {
  gateway.set_fill_mode(fake_ib::FillMode::lost_report_and_drop);
  gateway.refuse_every_client_id(true);  // the connection in use stays; any new one is refused
  auto receipt = submit(child(), planning::TradingSession::regular);
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  EXPECT_EQ(receipt->status, "PendingCancel");
  ASSERT_TRUE(receipt->message.has_value());
  const std::string& m = *receipt->message;
  const std::string marker = "; broker order remains unresolved and no later child was submitted: ";
  const auto at = m.find(marker);
  ASSERT_NE(at, std::string::npos) << m;
  EXPECT_EQ(m.rfind("SPY order stream failed: ", 0), 0u) << m;
  // The part after the marker lists the failed steps in the order they were tried: cancel,
  // reconciliation, then reconnect.
  const std::string notes = m.substr(at + marker.size());
  EXPECT_EQ(notes.rfind("IBKR cancel request failed: ", 0), 0u) << notes;
  EXPECT_NE(notes.find("; IBKR execution reconciliation request failed: "), std::string::npos) << notes;
  EXPECT_NE(notes.find("; same-client reconnect for order reconciliation failed: IBKR connection failed: client ID 7 "
                       "reconnect failed: attempt 1: "),
            std::string::npos)
      << notes;
  EXPECT_EQ(statuses().back(), "PendingCancel");
  // The page's last event carries the same full text as the receipt, so both tell one story.
  EXPECT_EQ(progress().back().at("/message"), m);
}

TEST_F(ChildOrderSubmission, AnOrderFrameRefusedBeforeItsFirstByteIsAnErrorWithNothingPlaced) {
  // Refused before the first byte: nothing can be at the broker, so it is a plain error.
  ARMED_FAULT = WriteFault::before_first_byte;
  auto refused = submit(child(), planning::TradingSession::regular);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().rfind("Unable to submit SPY order: ", 0), 0u) << refused.error();
  EXPECT_TRUE(progress().empty());
  // No placeOrder reached the gateway, which is what justifies a plain error here.
  EXPECT_TRUE(gateway.requests(3).empty());
}

// A failed write does not prove that the order is absent. Treating it as an error could lead to
// the same order being placed twice, so the submission has to ask the gateway.
TEST_F(ChildOrderSubmission, AnOrderFrameThatReachedTheGatewayDespiteAFailedWriteIsReconciledAsFilled) {
  ARMED_FAULT = WriteFault::after_last_byte;
  auto receipt = submit(child(), planning::TradingSession::regular);
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  // One order only: the frame is not sent again after the reconnect.
  EXPECT_EQ(gateway.requests(3).size(), 1u);
  EXPECT_EQ(receipt->status, "Filled");
  EXPECT_EQ(receipt->filledQuantity, 100);
  EXPECT_EQ(receipt->orderId, 41);
  ASSERT_TRUE(receipt->message.has_value());
  EXPECT_EQ(receipt->message->rfind("SPY order stream failed: Unable to write to IBKR Gateway", 0), 0u)
      << *receipt->message;
  // Submitted is missing, unlike after a lost report, because the write failed before any report
  // was read.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"PendingSubmit", "PendingCancel", "Filled"}));
}

// The gateway never gets a whole frame, so reconciliation finds nothing. Finding nothing is not
// taken as proof, and the order stays PendingCancel.
TEST_F(ChildOrderSubmission, AHalfWrittenOrderFrameEndsUnresolvedAfterCancelAndReconciliation) {
  ARMED_FAULT = WriteFault::half_way;
  auto receipt = submit(child(), planning::TradingSession::regular);
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  EXPECT_EQ(receipt->status, "PendingCancel");
  ASSERT_TRUE(receipt->message.has_value());
  EXPECT_NE(receipt->message->find("broker order remains unresolved and no later child was submitted: "),
            std::string::npos)
      << *receipt->message;
  // After the reconnect the cancel was asked for and both lists were read.
  EXPECT_EQ(gateway.requests(4).size(), 1u);
  EXPECT_EQ(gateway.requests(7).size(), 1u);
  EXPECT_EQ(gateway.requests(99).size(), 1u);
}
