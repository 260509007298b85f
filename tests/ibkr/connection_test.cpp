// Gateway connection, account choice and the gateway operation lock, against the fake gateway.
#include <gtest/gtest.h>

#include "planning/signed_envelope.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include "fake_ib_gateway/fake_ib_gateway.hpp"
#include "ibkr/connection.hpp"
#include "ibkr/timing_profile.hpp"
#include "support/fast_timing.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The tests' waits, but the fallback pause at its real 250 ms so its timing is what is tested.
ibkr::TimingProfile fast_profile() {
  // SetUp installs this profile and the tests below call the function again for their bounds, so
  // the waits in force and the expected waits come from the same numbers.
  ibkr::TimingProfile p = test_support::fast_profile();
  p.fallback_pause = 250ms;
  return p;
}

// The gateway is constructed before SetUp runs, and SetUp sets the profile before the test body
// connects. The profile is set through a free function, not on a connection, so setting it before
// each test replaces what an earlier test left behind.
class GatewayConnection : public ::testing::Test {
 protected:
  void SetUp() override { ibkr::set_timing(fast_profile()); }
  fake_ib::FakeIbGateway gateway;
};

}  // namespace

// The rows fit one rule: 1,000,000, plus the last three digits of the process id times 1000, plus
// the sequence modulo 1000. Process id 12345 and sequence 1 give 1,000,000 + 345,000 + 1 =
// 1345001.
TEST(FallbackClientId, FollowsProcessIdAndEuclideanSequence) {
  struct Row {
    std::uint32_t pid;
    std::int32_t sequence;
    std::int32_t expected;
  };
  // The modulo must be Euclidean, because C++ `%` keeps the sign: -1 has to become 999, and
  // INT_MIN, which ends in 648, has to become 352. Sequence 1000 wraps to the same id as sequence
  // 0.
  const Row rows[] = {
      {12345, 0, 1345000},      {12345, 1, 1345001},   {12345, 999, 1345999}, {12345, 1000, 1345000},
      {12345, -1, 1345999},     {12345, INT_MIN, 1345352}, {999, INT_MAX, 1999647},
      {4294967295u, 0, 1295000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.pid) + " " + std::to_string(row.sequence));
    const auto id = ibkr::fallback_client_id(row.pid, row.sequence);
    EXPECT_EQ(id, row.expected);
    // Both parts lie in 0 to 999, so the id stays in this range and cannot meet a small preferred
    // id such as 7.
    EXPECT_GE(id, 1000000);
    EXPECT_LE(id, 1999999);
  }
}

TEST_F(GatewayConnection, RefusedPreferredIdFallsBackAfter250Milliseconds) {
  gateway.refuse_client_id(7);
  // Read before connecting, because the fallback attempt uses the current number and then advances
  // it. Other tests in the same process advance it too, so no fixed value can be expected.
  const auto sequence = ibkr::FALLBACK_SEQUENCE.load();
  auto client = ibkr::connect_gateway(gateway.address(), 7);
  ASSERT_TRUE(client.has_value()) << client.error();
  const auto expected = ibkr::fallback_client_id(static_cast<std::uint32_t>(::getpid()), sequence);
  EXPECT_EQ(client->client_id(), expected);
  EXPECT_EQ(ibkr::FALLBACK_SEQUENCE.load(), sequence + 1);
  // Here requests(71) holds one entry per connection attempt, with the client id in field 2 and
  // the arrival time in `at`.
  auto starts = gateway.requests(71);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].fields[2], "7");
  EXPECT_EQ(starts[1].fields[2], std::to_string(expected));
  // Measured between arrivals at the gateway, so the time spent before the first attempt does not
  // count. The upper bound leaves room for a slow machine.
  EXPECT_GE(starts[1].at - starts[0].at, 250ms);
  EXPECT_LT(starts[1].at - starts[0].at, 1000ms);
}

TEST_F(GatewayConnection, AcceptedPreferredIdMakesNoFallback) {
  const auto sequence = ibkr::FALLBACK_SEQUENCE.load();
  auto client = ibkr::connect_gateway(gateway.address(), 7);
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_EQ(client->client_id(), 7);
  // A sequence number is used up only when a fallback is really attempted.
  EXPECT_EQ(ibkr::FALLBACK_SEQUENCE.load(), sequence);
  EXPECT_EQ(gateway.requests(71).size(), 1u);
}

TEST_F(GatewayConnection, BothIdsRefusedNamesBothIdsAndErrorsInOrder) {
  gateway.refuse_every_client_id(true);
  const auto sequence = ibkr::FALLBACK_SEQUENCE.load();
  auto client = ibkr::connect_gateway(gateway.address(), 7);
  ASSERT_FALSE(client.has_value());
  const auto fallback = ibkr::fallback_client_id(static_cast<std::uint32_t>(::getpid()), sequence);
  const std::string refusal =
      "IBKR Gateway error 326: Unable to connect as the client id is already in use. Retry with a unique client id.";
  // Both failures are kept in the order they happened, so the text of the second does not hide the
  // first.
  EXPECT_EQ(client.error(), "preferred client ID 7 failed: " + refusal + "; fallback client ID " +
                                std::to_string(fallback) + " failed: " + refusal);
  EXPECT_EQ(gateway.requests(71).size(), 2u);  // exactly two attempts
}

TEST_F(GatewayConnection, SilentGatewayFailsBothAttemptsWithinTheirDeadlines) {
  gateway.set_silent(true);
  const auto start = Clock::now();
  auto client = ibkr::connect_gateway(gateway.address(), 7);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().find("preferred client ID 7 failed: Timed out"), std::string::npos) << client.error();
  // The search starts at the word "fallback", so the time-out of the preferred id cannot satisfy
  // this check. If the word is missing, the search starts at npos and finds nothing.
  EXPECT_NE(client.error().find("failed: Timed out", client.error().find("fallback")), std::string::npos);
  // Two connection deadlines of 300 ms with the 250 ms pause between them make at least 850 ms.
  EXPECT_GE(took, 300ms + 250ms + 300ms);
  EXPECT_LT(took, 3000ms);
}

// A configured account is compared as it stands, so a leading space or lower case does not match.
// Only a blank one, empty or just spaces, counts as not configured, and then the first managed
// account is taken.
TEST(SelectAccount, ConfiguredAccountMustBeManagedExactly) {
  using V = std::vector<std::string>;
  struct Row {
    std::optional<std::string> configured;
    V managed;
    std::string expected;  // account, or the error text
  };
  const Row rows[] = {
      {std::string(" DU123"), V{"DU123"}, std::string(ibkr::ACCOUNT_NOT_MANAGED)},
      {std::string("du123"), V{"DU123"}, std::string(ibkr::ACCOUNT_NOT_MANAGED)},
      {std::string("DU123"), V{"U1", "DU123"}, "DU123"},
      {std::string("DU9"), V{}, std::string(ibkr::ACCOUNT_NOT_MANAGED)},
      {std::nullopt, V{"U1", "DU2"}, "U1"},
      {std::string(""), V{"U1", "DU2"}, "U1"},
      {std::string("  "), V{"U1", "DU2"}, "U1"},
      {std::nullopt, V{}, std::string(ibkr::NO_MANAGED_ACCOUNTS)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.configured.value_or("<none>"));
    auto chosen = ibkr::select_account(row.configured, row.managed);
    // The account and the error text are both strings, so one comparison covers success and
    // refusal.
    EXPECT_EQ(chosen ? *chosen : chosen.error(), row.expected);
  }
}

// The prefix must stand at the start once the outer spaces are gone: " du12345 " passes and "XDU1"
// does not. Ids shorter than the prefix give false.
TEST(PaperAccount, DuPrefixAfterTrimmingAndUpperCasing) {
  const std::pair<const char*, bool> rows[] = {{" du12345 ", true}, {"DU1", true}, {"U12345", false},
                                               {"D", false},        {"", false},   {"   ", false},
                                               {"XDU1", false}};
  for (auto [id, paper] : rows) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ibkr::is_paper_account(id), paper);
  }
}

TEST(AccountHash, IsIbkrPrefixAnd24HexDigitsOfTheIdAsGiven) {
  // The hash is taken of the id exactly as received; SHA-256 of the empty text is well known.
  const auto hash = ibkr::account_hash("DU1234567");
  EXPECT_EQ(hash.size(), 5u + 24u);
  EXPECT_EQ(hash.rfind("ibkr_", 0), 0u);
  // A leading space changes the hash, so the id is not trimmed first, unlike in the paper account
  // check.
  EXPECT_NE(hash, ibkr::account_hash(" DU1234567"));
  EXPECT_EQ(ibkr::account_hash(""), "ibkr_e3b0c44298fc1c149afbf4c8");
}

TEST_F(GatewayConnection, OperationHoldsTheGatewayPastItsWork) {
  std::promise<Clock::time_point> first_work_done;
  auto done_future = first_work_done.get_future();
  // The second claim waits until the first one holds the lock: with a sleep instead, a slow
  // start of the thread let this thread claim first and then join a thread waiting for it.
  std::promise<bool> first_claimed;
  auto claimed_future = first_claimed.get_future();
  std::thread first([&] {
    auto guard = ibkr::claim_gateway_operation();
    // Set before the sleep, so the main thread makes its claim while this guard is still held.
    first_claimed.set_value(guard.has_value());
    if (!guard) return;
    std::this_thread::sleep_for(100ms);
    // Taken while the guard still exists; the guard is released when the lambda returns, so the
    // hold that is measured comes after this moment.
    first_work_done.set_value(Clock::now());
  });
  if (!claimed_future.get()) {
    // A std::thread destroyed while joinable ends the program, so the join comes before FAIL
    // returns from the test.
    first.join();
    FAIL() << "the first claim failed";
  }
  auto second = ibkr::claim_gateway_operation();
  const auto claimed_at = Clock::now();
  ASSERT_TRUE(second.has_value());
  first.join();
  const auto work_done = done_future.get();
  EXPECT_GE(claimed_at - work_done, fast_profile().operation_hold - 5ms);
  // Generous: only a hold that outlasts its period by far is a fault, not a busy machine.
  EXPECT_LT(claimed_at - work_done, fast_profile().operation_hold + 2s);
}

TEST(GatewayOperationLockDeathTest, ExceptionWhileHeldPoisonsTheLockForTheProcess) {
  // The threadsafe style starts the test program anew for the child, so neither the poisoned lock
  // nor the timing set there reaches the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ibkr::TimingProfile p;
        p.operation_hold = 10ms;
        ibkr::set_timing(p);
        {  // an operation that ends with an error value does not poison the lock
          auto guard = ibkr::claim_gateway_operation();
          if (!guard) std::_Exit(3);
        }
        try {
          // The exception unwinds through this guard, so the guard is destroyed during unwinding,
          // unlike the one above, which leaves its scope normally. The next claims must tell the
          // two apart.
          auto guard = ibkr::claim_gateway_operation();
          if (!guard) std::_Exit(3);
          throw std::runtime_error("operation failed");
        } catch (const std::runtime_error&) {
        }
        for (int i = 0; i < 2; ++i) {
          // Claimed twice to show that the error stays and is not used up by the first claim. Exit
          // code 2 means the lock was still usable, 3 that an earlier claim failed.
          auto later = ibkr::claim_gateway_operation();
          if (later || later.error() != ibkr::OPERATION_LOCK_UNAVAILABLE) std::_Exit(2);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(GatewayConnection, ReconnectMakesThreeSameClientAttemptsThenOneText) {
  gateway.refuse_every_client_id(true);
  ibkr::ExecutionConnection request{"127.0.0.1", gateway.port(), 7, std::nullopt, ibkr::account_hash("DU1234567")};
  const auto start = Clock::now();
  auto client = ibkr::reconnect_execution_client(request, "DU1234567");
  const auto took = Clock::now() - start;
  ASSERT_FALSE(client.has_value());
  const std::string refusal =
      "IBKR Gateway error 326: Unable to connect as the client id is already in use. Retry with a unique client id.";
  // The texts of the three attempts are joined in order under one prefix, even though they are
  // equal here.
  EXPECT_EQ(client.error(), "IBKR connection failed: client ID 7 reconnect failed: attempt 1: " + refusal +
                                "; attempt 2: " + refusal + "; attempt 3: " + refusal);
  auto starts = gateway.requests(71);
  ASSERT_EQ(starts.size(), 3u);
  for (const auto& s : starts) EXPECT_EQ(s.fields[2], "7");  // no fallback id
  EXPECT_GE(starts[1].at - starts[0].at, fast_profile().reconnect_pause);
  EXPECT_GE(starts[2].at - starts[1].at, fast_profile().reconnect_pause);
  // Three attempts have two pauses between them.
  EXPECT_GE(took, 2 * fast_profile().reconnect_pause);
}

TEST_F(GatewayConnection, ReconnectProvesTheSameAccount) {
  gateway.set_managed_accounts({"DU1234567"});
  ibkr::ExecutionConnection request{"127.0.0.1", gateway.port(), 7, std::string("DU1234567"),
                                    ibkr::account_hash("DU1234567")};
  auto same = ibkr::reconnect_execution_client(request, "DU1234567");
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(same->client_id(), 7);

  gateway.set_managed_accounts({"DU7654321"});
  // With no account configured the gateway's own list decides, and DU7654321 is not the account
  // the run began with.
  request.account = std::nullopt;
  auto other = ibkr::reconnect_execution_client(request, "DU1234567");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), ibkr::ACCOUNT_CHANGED_ON_RECONNECT);

  // The same gateway with the account configured fails earlier, at the choice of the account, and
  // so gives a different error.
  request.account = std::string("DU1234567");
  auto missing = ibkr::reconnect_execution_client(request, "DU1234567");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ibkr::ACCOUNT_NOT_MANAGED);

  gateway.set_managed_accounts({"DU1234567"});
  // The account now matches in both the request and the gateway; only the hash differs, and that
  // alone must refuse the reconnect.
  request.local_account_hash = ibkr::account_hash("DU0000000");
  auto wrong_hash = ibkr::reconnect_execution_client(request, "DU1234567");
  ASSERT_FALSE(wrong_hash.has_value());
  EXPECT_EQ(wrong_hash.error(), ibkr::ACCOUNT_CHANGED_ON_RECONNECT);
}
