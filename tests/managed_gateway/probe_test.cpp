// The readiness probe against the fake IB Gateway: the bytes it sends, the handshake's account
// and error rules, frame limits, heartbeats, and the probe step's reuse of its outcome.
#include "managed_gateway/probe.hpp"

#include <gtest/gtest.h>

#include "fake_ib_gateway/fake_ib_gateway.hpp"
#include "managed_gateway/state_files.hpp"
#include "managed_gateway/support.hpp"
#include "support/tws_frames.hpp"

namespace managed_gateway::probe {
namespace {

using namespace std::chrono_literals;
using fake_ib::Chunk;
using fake_ib::FakeIbGateway;

using test_support::tws_frames::CURRENT_TIME_REQUEST;
using test_support::tws_frames::GREETING;
// startApi, version 2, with the probe's own client id and no optional capabilities.
const std::string START_API("\0\0\0\x0d" "71\0" "2\0" "900019\0\0", 17);

// One frame of the gateway's answer. The pause is waited before the chunk goes out, so a list of
// chunks also sets the rhythm of the answer.
Chunk message(const std::vector<std::string>& fields, std::chrono::milliseconds pause = 0ms) {
  return {FakeIbGateway::message(fields), pause};
}
Chunk accounts(const std::string& list) { return message({"15", "1", list}); }
Chunk next_valid_id() { return message({"9", "1", "1"}); }
// The code is the fourth field, after the message number, its version and the id -1. The probe
// decides by the code; the text plays no part in these tests.
Chunk gateway_error(const std::string& code) { return message({"4", "2", "-1", code, "text", ""}); }
Chunk current_time(const std::string& time) { return message({"49", "1", time}); }

// What the gateway answers in one case, and what the probe makes of it.
struct AnswerRow {
  // Names the case in a failure's trace, since the scripted bytes would be hard to read there.
  const char* name;
  std::vector<Chunk> answer;
  // Either an error code or "suffix " and the account's last characters, as outcome_of writes it.
  const char* outcome;
};

// Waits short enough that a silent gateway ends a case quickly.
constexpr Limits QUICK{.connect = 2000ms, .io = 300ms, .handshake = 4000ms, .heartbeat = 4000ms};

// Folds success and failure into one text so that a table needs one column for both. The prefix
// keeps a suffix from being mistaken for an error code.
std::string outcome_of(const std::expected<ApiConnection, std::string>& opened) {
  return opened ? "suffix " + opened->accountSuffix : opened.error();
}
// The same folding for a heartbeat, which returns the suffix itself instead of a connection.
std::string outcome_of(const std::expected<std::string, std::string>& beat) {
  return beat ? "suffix " + *beat : beat.error();
}

// Compares everything received on the first connection, so an extra or missing byte anywhere
// fails. Two heartbeats must add exactly two time requests after the greeting and the start
// request, and no second handshake.
TEST(ReadinessProbe, SendsTheGreetingStartApiAndCurrentTimeRequestByteForByte) {
  FakeIbGateway gateway;
  auto opened = open_api_connection("paper", gateway.port());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->accountSuffix, "4567");
  ASSERT_TRUE(gateway.wait_for_requests(71, 1, 5s));
  EXPECT_EQ(gateway.received(1), GREETING + START_API);

  EXPECT_EQ(outcome_of(heartbeat(*opened)), "suffix 4567");
  EXPECT_EQ(outcome_of(heartbeat(*opened)), "suffix 4567");
  EXPECT_EQ(gateway.received(1), GREETING + START_API + CURRENT_TIME_REQUEST + CURRENT_TIME_REQUEST);
  EXPECT_EQ(gateway.connections(), 1) << "a kept session is checked on its own connection";
  EXPECT_TRUE(gateway.protocol_errors().empty());
}

TEST(ReadinessProbe, EveryManagedAccountMustBeOfTheConfiguredKind) {
  struct Row {
    const char* mode;
    std::string list;
    const char* outcome;
  };
  // A paper account is DU and a live one U, each followed by at least one ASCII letter or digit
  // and nothing else. Empty entries between commas are passed over, but a list with no account
  // left is a mismatch. The suffix is the last four characters of the first account: DU1234567
  // gives 4567, and DU1, being shorter than four, is given whole.
  const std::vector<Row> rows{
      {"paper", "DU1234567,", "suffix 4567"},
      {"paper", "DU1234567,,DU7654321", "suffix 4567"},
      {"paper", "DU1234567,U7654321", "account_mode_mismatch"},
      {"live", "DU1234567", "account_mode_mismatch"},
      {"live", "U7654321", "suffix 4321"},
      {"paper", "du1234567", "account_mode_mismatch"},
      {"paper", "DU12-34", "account_mode_mismatch"},
      {"paper", "DU", "account_mode_mismatch"},
      {"paper", "DU1", "suffix DU1"},
      {"live", "U", "account_mode_mismatch"},
      {"live", "U12ab", "suffix 12ab"},
      {"live", "U123 ", "account_mode_mismatch"},
      {"live", "", "account_mode_mismatch"},
      {"live", ",,", "account_mode_mismatch"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.mode) + " " + row.list);
    FakeIbGateway gateway;
    // The next id follows even a bad list, so the handshake could complete; only the account rule
    // can make these rows fail.
    gateway.script_start_answer({accounts(row.list), next_valid_id()});
    EXPECT_EQ(outcome_of(open_api_connection(row.mode, gateway.port(), QUICK)), row.outcome);
  }

  FakeIbGateway gateway;
  // An account message without its list field counts as a mismatch, like an empty list, not as a
  // message to skip.
  gateway.script_start_answer({message({"15", "1"}), next_valid_id()});
  EXPECT_EQ(outcome_of(open_api_connection("paper", gateway.port(), QUICK)), "account_mode_mismatch");
}

TEST(ReadinessProbe, TheHandshakeEndsWhenTheSecondOfAccountsAndNextIdArrives) {
  // The two awaited messages may come in either order with others between them. Codes such as 2104
  // are passed over, while 502, 504, 1100, 1300 and 10141 end the handshake at once, even if good
  // messages follow. When one of the two never comes, the read's wait runs out and the session
  // counts as incomplete.
  const std::vector<AnswerRow> rows{
      {"accounts first", {accounts("DU1111111"), gateway_error("2104"), next_valid_id()}, "suffix 1111"},
      {"next id first", {next_valid_id(), gateway_error("2106"), accounts("DU2222222")}, "suffix 2222"},
      {"a later account list replaces the suffix", {accounts("DU1111111"), accounts("DU3333333"), next_valid_id()},
       "suffix 3333"},
      {"accounts without a next id", {accounts("DU1111111")}, "api_session_incomplete"},
      {"next id without accounts", {next_valid_id(), next_valid_id()}, "api_session_incomplete"},
      {"other messages are skipped", {message({"5", "1"}), message({"99999"}), accounts("DU1"), next_valid_id()},
       "suffix DU1"},
      {"error without a code field", {message({"4", "2", "-1"}), accounts("DU1"), next_valid_id()}, "suffix DU1"},
      {"326 is waited past", {gateway_error("326"), accounts("DU1"), next_valid_id()}, "suffix DU1"},
      {"502", {gateway_error("502"), accounts("DU1"), next_valid_id()}, "broker_disconnected"},
      {"504", {gateway_error("504")}, "broker_disconnected"},
      {"1100", {accounts("DU1"), gateway_error("1100"), next_valid_id()}, "broker_disconnected"},
      {"1300", {gateway_error("1300")}, "broker_disconnected"},
      {"paper notice", {gateway_error("10141"), accounts("DU1"), next_valid_id()}, "paper_notice_requires_confirmation"},
      {"a mismatch is final even with a next id after it", {next_valid_id(), accounts("U1")}, "account_mode_mismatch"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeIbGateway gateway;
    gateway.script_start_answer(row.answer);
    EXPECT_EQ(outcome_of(open_api_connection("paper", gateway.port(), QUICK)), row.outcome);
  }
}

TEST(ReadinessProbe, FramesMustBeOneTo65536BytesOfUtf8) {
  // Six bytes of an unknown message number and its zero byte plus 65530 fillers make exactly
  // 65536. The number is one the probe skips, so size alone decides the first two rows. The
  // explicit length 6 keeps the zero byte in the string.
  const std::string padded_body = std::string("99999\0", 6) + std::string(65536 - 6, 'x');
  struct Row {
    const char* name;
    std::string bytes;
    const char* outcome;
  };
  // In the refused rows the outcome is the invalid frame and not an incomplete session, so a bad
  // length is refused by itself instead of being waited on. The two text rows carry the harmless
  // code 2104, which leaves the bytes as the fault: a lead byte without its continuation, and
  // U+D800 encoded as three bytes.
  const std::vector<Row> rows{
      {"65536 bytes", FakeIbGateway::frame_with_length(65536, padded_body), "suffix 4567"},
      {"65537 bytes", FakeIbGateway::frame_with_length(65537, padded_body + "x"), "invalid_api_frame"},
      {"length far above", FakeIbGateway::frame_with_length(0xFFFFFFFF, ""), "invalid_api_frame"},
      {"empty frame", FakeIbGateway::frame_with_length(0, ""), "invalid_api_frame"},
      {"not UTF-8", FakeIbGateway::message({"4", "2", "-1", "2104", "farm \xC3(", ""}), "invalid_api_frame"},
      {"a surrogate", FakeIbGateway::message({"4", "2", "-1", "2104", "\xED\xA0\x80", ""}), "invalid_api_frame"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeIbGateway gateway;
    // Good messages come after the frame under test, so a suffix proves that the frame was read to
    // its exact end and skipped.
    gateway.script_start_answer({{row.bytes}, accounts("DU1234567"), next_valid_id()});
    EXPECT_EQ(outcome_of(open_api_connection("paper", gateway.port(), QUICK)), row.outcome);
  }

  // A frame whose length promises more than ever comes.
  FakeIbGateway gateway;
  // The length says 20 but 5 bytes follow. That is a legal length, so the probe waits for the rest
  // and reports an incomplete session rather than an invalid frame.
  gateway.script_start_answer({{FakeIbGateway::frame_with_length(20, std::string("15\0" "1\0", 5))}});
  EXPECT_EQ(outcome_of(open_api_connection("paper", gateway.port(), QUICK)), "api_session_incomplete");
}

TEST(ReadinessProbe, AGatewayThatCannotBeReachedOrSaysNothingFails) {
  // The gateway picks the port and is then gone, which leaves a number where nothing listens.
  std::uint16_t closed_port = 0;
  {
    FakeIbGateway gone;
    closed_port = gone.port();
  }
  EXPECT_EQ(outcome_of(open_api_connection("paper", closed_port, QUICK)), "api_unavailable");

  FakeIbGateway silent;
  // Here the connection succeeds and no answer follows, which is told apart from a port that
  // refuses.
  silent.set_silent(true);
  EXPECT_EQ(outcome_of(open_api_connection("paper", silent.port(), QUICK)), "api_session_incomplete");
}

TEST(ReadinessProbe, HeartbeatAnswersOnAKeptSession) {
  // The time must be a whole number from 1 to 18446744073709551615, the largest of 64 bits, with
  // at most one plus sign. The error rules differ from the handshake's: 326 ends a heartbeat but
  // is waited past there, while 10141 is passed over here and ends a handshake.
  const std::vector<AnswerRow> rows{
      {"a time", {current_time("1704205800")}, "suffix 4567"},
      {"a time after a plus sign", {current_time("+1704205800")}, "suffix 4567"},
      {"the largest time", {current_time("18446744073709551615")}, "suffix 4567"},
      {"zero", {current_time("0")}, "invalid_api_heartbeat"},
      {"negative", {current_time("-5")}, "invalid_api_heartbeat"},
      {"empty", {current_time("")}, "invalid_api_heartbeat"},
      {"two plus signs", {current_time("++5")}, "invalid_api_heartbeat"},
      {"a blank", {current_time(" 5")}, "invalid_api_heartbeat"},
      {"beyond 64 bits", {current_time("18446744073709551616")}, "invalid_api_heartbeat"},
      {"no time field", {message({"49"})}, "invalid_api_heartbeat"},
      {"notices and other messages first", {gateway_error("2104"), gateway_error("10141"), message({"9", "1", "5"}),
                                            current_time("5")}, "suffix 4567"},
      {"326", {gateway_error("326"), current_time("5")}, "broker_disconnected"},
      {"502", {gateway_error("502")}, "broker_disconnected"},
      {"1100", {gateway_error("1100")}, "broker_disconnected"},
      {"no answer", {}, "api_session_incomplete"},
      {"a bad frame", {{FakeIbGateway::frame_with_length(70000, "")}}, "invalid_api_frame"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeIbGateway gateway;
    auto opened = open_api_connection("paper", gateway.port(), QUICK);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // Scripted after the session is open, so the handshake has run with the gateway's usual
    // answers and only the reply to request 49 changes.
    gateway.script_answer(49, row.answer);
    EXPECT_EQ(outcome_of(heartbeat(*opened, QUICK)), row.outcome);
  }
}

TEST(ReadinessProbe, AGatewayThatKeepsTalkingWithoutItsTimeMissesTheHeartbeat) {
  FakeIbGateway gateway;
  auto opened = open_api_connection("paper", gateway.port());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  std::vector<Chunk> chatter;
  // A hundred messages 50 ms apart last 5 seconds. Each comes well within the 2 second read, so
  // only the heartbeat's own limit of 300 ms can end the wait.
  for (int i = 0; i < 100; ++i) chatter.push_back(gateway_error("2104"));
  for (auto& chunk : chatter) chunk.pause = 50ms;
  gateway.script_answer(49, chatter);
  EXPECT_EQ(outcome_of(heartbeat(*opened, {.io = 2000ms, .heartbeat = 300ms})), "api_heartbeat_timeout");
}

// Each read waits its 2 seconds at most, yet a gateway that sends one byte per read must not hold
// the supervisor (and with it every command) for as long as it likes.
TEST(ReadinessProbe, AFrameTrickledByteByByteEndsAtTheDeadline) {
  FakeIbGateway gateway;
  auto opened = open_api_connection("paper", gateway.port());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // The header arrives alone and promises 300 bytes, which then come one every 100 ms. No single
  // read runs out, so the deadline has to be checked inside a frame too.
  std::vector<Chunk> trickle{{FakeIbGateway::frame_with_length(300, "")}};
  for (int i = 0; i < 300; ++i) trickle.push_back({"x", 100ms});
  gateway.script_answer(49, trickle);
  const auto started = Clock::now();
  // Running out in the middle of a frame is reported as an incomplete session; running out between
  // whole frames, as in the test above, is the heartbeat timeout.
  EXPECT_EQ(outcome_of(heartbeat(*opened, {.io = 2000ms, .heartbeat = 300ms})), "api_session_incomplete");
  EXPECT_LT(Clock::now() - started, 20s) << "the trickle alone lasts 30 seconds";
}

// A gateway that trickles the answer to the greeting, each byte within one read's time, and then
// the managed accounts the same way, had a limit for the first frame and a second one for the
// rest. The handshake ends within its one limit and one read more.
TEST(ReadinessProbe, AHandshakeTrickledFromItsFirstFrameOnEndsWithinItsLimitAndOneRead) {
  // The 600 ms pauses below stay under the 1000 ms read, so no read fails by itself. The first
  // frame is whole after about 1.8 of the 2 seconds, which leaves little for the accounts; a fresh
  // limit after that frame would let the handshake run much longer.
  constexpr Limits limits{.connect = 2000ms, .io = 1000ms, .handshake = 2000ms, .heartbeat = 4000ms};
  const std::string first = FakeIbGateway::message({"176", "20240102 09:30:00 US/Eastern"});
  std::vector<Chunk> greeting_answer{{first.substr(0, 1)}};
  // The rest of the first frame in three pieces, the last one 1.8 s after the greeting.
  for (std::size_t i = 0; i < 3; ++i) greeting_answer.push_back({first.substr(1 + i * 10, i == 2 ? std::string::npos : 10), 600ms});
  std::vector<Chunk> accounts_trickled;
  // One chunk for each byte, length prefix and zero bytes included. That is 19 bytes, or 11.4
  // seconds in full, far beyond the handshake's limit.
  for (const char byte : FakeIbGateway::message({"15", "1", "DU1234567"})) accounts_trickled.push_back({std::string(1, byte), 600ms});
  FakeIbGateway gateway;
  gateway.script_greeting_answer(greeting_answer);
  gateway.script_start_answer(accounts_trickled);
  const auto started = Clock::now();
  EXPECT_EQ(outcome_of(open_api_connection("paper", gateway.port(), limits)), "api_session_incomplete");
  // 2000 ms for the handshake, 1000 ms for a read already begun and 300 ms of slack: 3.3 seconds.
  EXPECT_LT(Clock::now() - started, limits.handshake + limits.io + 300ms);
}

// The probe step on the fixed ports, in this program's own network.
class ProbeStep : public ::testing::Test {
 protected:
  // The content of this file becomes part of the session key, so rewriting it stands for a new
  // gateway process.
  void SetUp() override { gateway_test::write_bytes(dir.file("agent.endpoint"), "40123\t5151"); }

  // The time is passed in, so a test reaches 15 or 30 seconds later without waiting. The network
  // waits are still real, hence the short limits.
  state::Status step(const state::Config& config, Clock::time_point at) {
    return probe_step(config, dir.root(), probe, at, QUICK);
  }

  gateway_test::TemporaryRoot dir;
  const state::Config paper{.gatewayPath = "/g", .mode = "paper", .enabled = true, .desiredRunning = true};
  const state::Config live{.gatewayPath = "/g", .mode = "live", .enabled = true, .desiredRunning = true};
  // Carries the open connection, the last outcome and the session key from one step to the next; a
  // test's steps share it on purpose.
  Probe probe;
  const Clock::time_point t0 = Clock::now();
};

// The limit is exact: at 14.999 seconds the outcome is reused, at 15 the kept session gets a
// heartbeat. That check also restarts the age, so the next one is due 15 seconds after it, not
// after the first probe.
TEST_F(ProbeStep, AProvenSessionIsReadyAndKeptAndCheckedAfterFifteenSeconds) {
  FakeIbGateway gateway(4002);
  const auto ready = step(paper, t0);
  EXPECT_EQ(ready.phase, "ready");
  EXPECT_EQ(ready.mode, "paper");
  EXPECT_EQ(ready.port, 4002);
  EXPECT_TRUE(ready.readonlyVerified);
  EXPECT_TRUE(ready.apiSessionReady);
  EXPECT_EQ(ready.accountSuffix, "4567");

  EXPECT_EQ(step(paper, t0 + 14999ms).phase, "ready");
  EXPECT_TRUE(gateway.requests(49).empty()) << "an outcome younger than 15 seconds is reused";
  EXPECT_EQ(step(paper, t0 + 15s).phase, "ready");
  ASSERT_TRUE(gateway.wait_for_requests(49, 1, 5s));
  EXPECT_EQ(gateway.connections(), 1);
  EXPECT_EQ(probe.cache->started, t0 + 15s);
}

// Without reuse, a failing gateway would be contacted anew at each step. The read-only mark stays
// true in a failure, but no suffix is published and no connection is kept.
TEST_F(ProbeStep, AFailedOutcomeIsRepublishedWithoutTrafficUntilFifteenSecondsOld) {
  FakeIbGateway gateway(4002);
  gateway.set_managed_accounts({"U7654321"});
  const auto failed = step(paper, t0);
  EXPECT_EQ(failed.phase, "account_mode_mismatch");
  EXPECT_TRUE(failed.readonlyVerified);
  EXPECT_FALSE(failed.apiSessionReady);
  EXPECT_EQ(failed.accountSuffix, std::nullopt);
  EXPECT_FALSE(probe.connection.has_value());

  EXPECT_EQ(step(paper, t0 + 14s).phase, "account_mode_mismatch");
  EXPECT_EQ(gateway.connections(), 1);
  // The account is right from here on, yet the change is noticed only by the next real probe. As
  // the failure kept no connection, that probe needs a second one.
  gateway.set_managed_accounts({"DU7654321"});
  EXPECT_EQ(step(paper, t0 + 15s).phase, "ready");
  EXPECT_EQ(gateway.connections(), 2);
}

TEST_F(ProbeStep, ANewGatewayProcessGetsANewSessionAtOnce) {
  FakeIbGateway gateway(4002);
  ASSERT_EQ(step(paper, t0).phase, "ready");
  gateway_test::write_bytes(dir.file("agent.endpoint"), "40999\t6262");
  // One second is far too young for a new check by age, so the changed key alone causes the second
  // connection.
  EXPECT_EQ(step(paper, t0 + 1s).phase, "ready");
  EXPECT_EQ(gateway.connections(), 2);
  // The key is the mode, a colon and the endpoint file's content as it stands, tab included.
  EXPECT_EQ(probe.key, "paper:40999\t6262");
}

TEST_F(ProbeStep, ABrokenKeptSessionIsClosedAndTheNextFreshProbeOpensAnother) {
  FakeIbGateway gateway(4002);
  ASSERT_EQ(step(paper, t0).phase, "ready");
  // The error answers the heartbeat sent at 15 seconds, and the kept session is given up with it.
  gateway.script_answer(49, {gateway_error("1100")});
  EXPECT_EQ(step(paper, t0 + 15s).phase, "broker_disconnected");
  EXPECT_FALSE(probe.connection.has_value());
  gateway.script_answer(49, {current_time("5")});
  // The failure at 15 seconds is itself an outcome that is reused for 15 seconds, so 30 is the
  // first moment at which a new session may be opened.
  EXPECT_EQ(step(paper, t0 + 30s).phase, "ready");
  EXPECT_EQ(gateway.connections(), 2);
}

TEST_F(ProbeStep, ForgettingClosesTheSessionAndTheNextStepProbesAnew) {
  FakeIbGateway gateway(4002);
  ASSERT_EQ(step(paper, t0).phase, "ready");
  // Dropping the connection alone would not be enough: the step one second later could still reuse
  // the ready outcome. It connects again, so the outcome was forgotten too.
  forget(probe);
  EXPECT_FALSE(probe.connection.has_value());
  EXPECT_EQ(step(paper, t0 + 1s).phase, "ready");
  EXPECT_EQ(gateway.connections(), 2);
}

// Both gateways listen at once in the second half, so a probe of a wrong port would find someone
// to answer it.
TEST_F(ProbeStep, EachModeProbesItsOwnPortAndAnyOtherModeNone) {
  FakeIbGateway live_gateway(4001);
  live_gateway.set_managed_accounts({"U7654321"});
  const auto ready = step(live, t0);
  EXPECT_EQ(ready.phase, "ready");
  EXPECT_EQ(ready.port, 4001);
  EXPECT_EQ(ready.accountSuffix, "4321");

  FakeIbGateway paper_gateway(4002);
  // The mode must match exactly. PAPER in capitals is refused before any connection is made,
  // although the port rule for such a text would give 4002, which is why a gateway waits there to
  // count connections.
  const auto other = probe_step({.mode = "PAPER", .enabled = true, .desiredRunning = true}, dir.root(), probe, t0,
                                QUICK);
  EXPECT_EQ(other.phase, "invalid_mode_endpoint");
  EXPECT_TRUE(other.readonlyVerified);
  EXPECT_EQ(paper_gateway.connections(), 0);
}

TEST_F(ProbeStep, NothingOnThePortIsApiUnavailable) {
  EXPECT_EQ(step(paper, t0).phase, "api_unavailable");
  // Without the endpoint file the key is still formed, with nothing after the colon, instead of
  // failing.
  std::filesystem::remove(dir.file("agent.endpoint"));
  EXPECT_EQ(session_key(paper, dir.root()), "paper:");
}

}  // namespace
}  // namespace managed_gateway::probe
