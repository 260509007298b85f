// The connection commands over the test profile's broker origin, and the operation lock.
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "longbridge/commands.hpp"
#include "longbridge/oauth/oauth_support.hpp"
#include "longbridge/oauth/operation_lock.hpp"
#include "longbridge/oauth/token.hpp"
#include "shell/channel.hpp"
#include "shell/headless_shell.hpp"
#include "support/command_call.hpp"
#include "support/moved_wall_clock.hpp"

namespace longbridge_test {
namespace {

using fake_longbridge::BrowserDouble;
using fake_longbridge::Fault;
namespace lb = longbridge;

// The test profile's broker origin; this program runs in a network namespace of its own.
constexpr std::uint16_t PROFILE_PORT = 18795;

// Each test begins and ends with an empty session store. The store lives outside this object, so
// without both clears a session saved by one test would decide how the next one connects.
class ConnectionCommands : public ::testing::Test {
 protected:
  // The assertion matters here: a fatal failure in SetUp keeps the test body from running against
  // a leftover session. TearDown has nothing left to protect, so it discards the result.
  void SetUp() override { ASSERT_TRUE(lb::session_store::clear_session()); }
  void TearDown() override { (void)lb::session_store::clear_session(); }

  // Takes the tokens from the fake broker, so it knows them when the program presents them, and
  // counts the expiry from the program's clock. The argument picks the path through connect: with
  // 3600 seconds left the session is used as it stands, with 200 it is refreshed first. The
  // account id is a fixed text, which lets a test tell a kept id from a newly made one.
  lb::StoredOAuthSession store_session_expiring_in(std::int64_t seconds) {
    const auto issued = fake.issue(seconds);
    lb::StoredOAuthSession s{issued.access_token, issued.refresh_token, "Bearer", "6 10 11", "kept-local-account-id",
                             lb::now_epoch_seconds() + seconds};
    // An EXPECT, because the fatal ASSERT macros return without a value and cannot stand in a
    // function that returns one.
    EXPECT_TRUE(lb::session_store::save_session(s));
    return s;
  }

  // Joins the browser double before handing back the result, so the checks on what it opened run
  // after it has finished.
  std::expected<lb::LongbridgeSnapshot, std::string> connect_with(BrowserDouble& browser) {
    auto result = lb::connect({"AAPL"}, browser.opener(), short_limits());
    browser.join();
    return result;
  }

  // The program's clock, and the broker's with it, as a test that moves time moves them.
  test_support::MovedWallClock clock;
  // Built by a lambda called on the spot, since the clock option has to capture this fixture. The
  // fake reads `clock` through that capture, so `clock` must stay declared above it: members are
  // constructed in order of declaration and destroyed in reverse.
  fake_longbridge::FakeLongbridge fake{[this] {
    fake_longbridge::FakeLongbridge::Options options{PROFILE_PORT, std::string(CLIENT_ID), std::nullopt};
    options.clock = [this] { return clock.unix_seconds(); };
    return options;
  }()};
};

TEST_F(ConnectionCommands, ConnectWithoutASessionAuthorizesAndAnswersTheSnapshot) {
  BrowserDouble browser(&fake, {BrowserDouble::approved_redirect()});
  auto result = connect_with(browser);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->localAccountHash, lb::longbridge_account_hash(stored()->local_account_id));
  EXPECT_EQ(browser.opened().size(), 1u);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->scope, "6 10 11");
}

// The authorization's token lives by the program's one clock, which the test moved.
TEST_F(ConnectionCommands, AnAuthorizationCountsItsTokensLifeOnTheMovedClock) {
  // Moved before connecting, so the whole authorization happens 30 hours ahead. An expiry counted
  // from the machine's clock would fall 108,000 seconds short of the expected one.
  clock.move_to(std::chrono::hours(30));
  BrowserDouble browser(&fake, {BrowserDouble::approved_redirect()});
  ASSERT_TRUE(connect_with(browser));
  ASSERT_TRUE(stored());
  // The fake's tokens live 3600 seconds; the tolerance of 5 covers the time that passes between
  // the issue and this check.
  EXPECT_NEAR(static_cast<double>(stored()->access_token_expires_at), static_cast<double>(clock.unix_seconds() + 3600), 5);
}

TEST_F(ConnectionCommands, LiveSessionIsUsedWithoutBrowserOrTokenRequest) {
  const auto s = store_session_expiring_in(3600);
  // The double would approve if asked, so a browser opened without need shows up in `opened()`
  // instead of ending the test in a time-out.
  BrowserDouble browser(&fake, {BrowserDouble::approved_redirect()});
  EXPECT_TRUE(connect_with(browser));
  EXPECT_TRUE(browser.opened().empty());
  EXPECT_EQ(fake.count("POST /oauth2/token"), 0u);
  EXPECT_EQ(stored()->access_token, s.access_token);
}

TEST_F(ConnectionCommands, ExpiringSessionIsRefreshedWithoutBrowser) {
  // The token is still valid for 200 seconds, yet that is near enough to its end for connect to
  // renew it first.
  const auto s = store_session_expiring_in(200);
  BrowserDouble browser(&fake, {BrowserDouble::approved_redirect()});
  EXPECT_TRUE(connect_with(browser));
  EXPECT_TRUE(browser.opened().empty());
  EXPECT_EQ(fake.count("POST /oauth2/token"), 1u);
  EXPECT_NE(stored()->access_token, s.access_token);
  // A refresh replaces the token but stays with the same authorization, so the local account id
  // must survive it. A new authorization makes a new id.
  EXPECT_EQ(stored()->local_account_id, s.local_account_id);
}

TEST_F(ConnectionCommands, SnapshotThatFailsAfterARefreshKeepsTheRefreshedSession) {
  const auto s = store_session_expiring_in(200);
  // The account is read after the refresh has succeeded. The new token must therefore be stored
  // before the snapshot is attempted, or this failure would lose it.
  fake.fault("GET /v1/asset/account", Fault::server_error);
  BrowserDouble browser(&fake, {BrowserDouble::approved_redirect()});
  EXPECT_EQ(connect_with(browser).error(), "Longbridge account request returned HTTP 500");
  EXPECT_TRUE(browser.opened().empty());
  ASSERT_TRUE(stored());
  EXPECT_NE(stored()->access_token, s.access_token);
  EXPECT_EQ(stored()->local_account_id, s.local_account_id);
}

TEST_F(ConnectionCommands, RefusedRefreshDropsTheSessionAndOpensTheBrowser) {
  store_session_expiring_in(200);
  // Here the broker does answer the refresh, with an error status, and connect gives the session
  // up. A refresh that gets no answer at all keeps it, as
  // UnreachableBrokerKeepsTheSessionAndOpensNoBrowser shows.
  fake.fault("POST /oauth2/token", Fault::server_error);
  BrowserDouble idle(&fake, {});  // the user lets the time pass
  // Nobody answers in the browser, so connect ends by the short callback limit. The old session is
  // gone by then and nothing has taken its place.
  EXPECT_EQ(connect_with(idle).error(), lb::callback::TIMED_OUT);
  EXPECT_EQ(idle.opened().size(), 1u);
  EXPECT_FALSE(stored());
}

// A US data-centre account whose token the broker no longer knows: the Connect that meets the
// refusal drops the session, and the next one authorizes in the browser and reads the account,
// every call of it in the account's own data centre.
TEST_F(ConnectionCommands, ARefusedCallDropsTheSessionSoTheNextConnectAuthorizes) {
  fake.set_us_account(true);
  // With an hour left no refresh comes first, so the refusal is met by the account call itself.
  // The account is made a US one before this, because the token is issued here.
  const auto dead = store_session_expiring_in(3600);
  fake.fault("GET /v1/asset/account", Fault::unauthorized);
  BrowserDouble untouched(&fake, {});
  EXPECT_EQ(connect_with(untouched).error(), "Longbridge OAuth reauthorization is required");
  EXPECT_TRUE(untouched.opened().empty());
  EXPECT_FALSE(stored());

  // The fault was used up by the first connect, so this one meets a broker that answers normally.
  BrowserDouble browser(&fake, {BrowserDouble::approved_redirect()});
  auto result = connect_with(browser);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(browser.opened().size(), 1u);
  ASSERT_TRUE(stored());
  EXPECT_NE(stored()->access_token, dead.access_token);
  EXPECT_TRUE(stored()->access_token.starts_with("us_"));
  // The journal covers both connects. The token requests under /oauth2/ are passed over; the
  // region header is required on the API calls under /v1/.
  for (const auto& r : fake.journal()) {
    if (r.target.starts_with("/v1/")) {
      EXPECT_EQ(r.headers.at("x-dc-region"), "us") << r.target;
    }
  }
}

TEST_F(ConnectionCommands, StoredScopeThatNoLongerPassesCallsForANewAuthorization) {
  auto s = store_session_expiring_in(3600);
  // The token itself is good for an hour, so the extra scope is the one thing that can send
  // connect to the browser. Saving again replaces the session the helper stored.
  s.scope = "6 10 11 12";
  ASSERT_TRUE(lb::session_store::save_session(s));
  BrowserDouble browser(&fake, {BrowserDouble::approved_redirect()});
  EXPECT_TRUE(connect_with(browser));
  EXPECT_EQ(browser.opened().size(), 1u);
  EXPECT_NE(stored()->local_account_id, s.local_account_id);  // a new authorization, a new account id
}

TEST_F(ConnectionCommands, UnreachableBrokerKeepsTheSessionAndOpensNoBrowser) {
  const auto s = store_session_expiring_in(200);
  // The connection drops before any response head, so the broker has not refused anything. The
  // session may still be good and must stay for a later attempt.
  fake.fault("POST /oauth2/token", Fault::drop_before_head);
  BrowserDouble browser(&fake, {BrowserDouble::approved_redirect()});
  EXPECT_EQ(connect_with(browser).error(), lb::REFRESH_FAILED);
  EXPECT_TRUE(browser.opened().empty());
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->access_token, s.access_token);
}

TEST_F(ConnectionCommands, ForgetDropsTheSessionAndDisconnectKeepsIt) {
  store_session_expiring_in(3600);
  EXPECT_TRUE(lb::disconnect().has_value());
  EXPECT_TRUE(stored());
  EXPECT_TRUE(lb::forget_authorization().has_value());
  EXPECT_FALSE(stored());
  // Forgetting with nothing stored is still a success, so the command can be repeated. The empty
  // journal below shows that disconnecting and forgetting are local acts which send the broker
  // nothing.
  EXPECT_TRUE(lb::forget_authorization().has_value());
  EXPECT_TRUE(fake.journal().empty());
}

// The program's table hands each of the two commands to its own entry point.
TEST_F(ConnectionCommands, ThePagesDisconnectKeepsTheSessionAndItsForgetDropsIt) {
  store_session_expiring_in(3600);
  shell::HeadlessShell shell(std::filesystem::temp_directory_path());
  // A command without a result answers JSON null, so the text "null" means success here.
  EXPECT_EQ(test_support::call_command(shell, "longbridge_disconnect", test_support::JsonValue::object()).text(), "null");
  EXPECT_TRUE(stored());
  EXPECT_EQ(test_support::call_command(shell, "longbridge_forget_authorization", test_support::JsonValue::object()).text(),
            "null");
  EXPECT_FALSE(stored());
}

TEST_F(ConnectionCommands, CommandsAskForAuthorizationWithoutASessionAndExecutionSendsNothing) {
  // The request is empty on purpose. Without a session it is answered with the missing
  // authorization, and with one by the missing payload, which shows that the session is checked
  // first.
  const auto request = planning::IbkrExecutionRequest{};
  const lb::LongbridgeOrderReconciliationRequest one_child{"longbridge_x", {{"i-1:buy:AAPL:1", std::nullopt, 1}}};
  EXPECT_EQ(lb::read_snapshot({"AAPL"}).error(), lb::AUTHORIZATION_REQUIRED);
  EXPECT_EQ(lb::execute_plan(request, shell::ProgressChannel{}).error(), lb::AUTHORIZATION_REQUIRED);
  EXPECT_EQ(lb::reconcile_orders(one_child).error(), lb::AUTHORIZATION_REQUIRED);
  EXPECT_TRUE(fake.journal().empty());
  store_session_expiring_in(3600);
  // A request without signed inputs is refused before anything reaches the broker.
  EXPECT_EQ(lb::execute_plan(request, shell::ProgressChannel{}).error(),
            "Execution requires at least one signed strategy payload");
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(ConnectionCommands, DisconnectDuringAnAuthorizationReturnsOnlyAfterIt) {
  // This browser never redirects, so connect keeps the operation lock until its callback limit
  // ends it. The wait below makes sure connect has asked for the lock before disconnect does;
  // otherwise disconnect could go first and the test would show nothing.
  BrowserDouble idle(&fake, {});
  std::thread connecting(
      [&] { (void)lb::connect({}, idle.opener(), {std::chrono::milliseconds(800), std::chrono::milliseconds(300)}); });
  while (lb::operation_lock::held_or_waiting() < 1) std::this_thread::yield();
  auto disconnected = lb::disconnect();
  EXPECT_TRUE(disconnected.has_value());
  // The authorization had ended: its callback listener was already gone.
  EXPECT_EQ(fake_longbridge::visit_loopback(lb::callback::PORT, {}, ""), "<no connection>");
  // Shows that connect had really reached the browser, so disconnect did wait for a running
  // authorization.
  EXPECT_EQ(idle.opened().size(), 1u);
  // The thread uses `idle` by reference, so it has to end before the double is joined and
  // destroyed.
  connecting.join();
  idle.join();
}

TEST(LongbridgeOperationLock, CallersAreServedInTheOrderTheyAsked) {
  std::vector<int> served;
  std::mutex served_mutex;
  std::vector<std::thread> callers;
  {
    // Held while all six callers queue up, and released at the end of this block. The count
    // includes the holder: after caller 0 has asked it must be 2, after caller 5 it must be 7.
    lb::operation_lock::Guard first;
    for (int i = 0; i < 6; ++i) {
      callers.emplace_back([&, i] {
        // The operation lock is taken first and kept while the number is recorded, so the order in
        // `served` is the order in which the lock was granted.
        lb::operation_lock::Guard guard;
        std::lock_guard lock(served_mutex);
        served.push_back(i);
      });
      // The next caller asks only once this one is queued.
      while (lb::operation_lock::held_or_waiting() < static_cast<std::size_t>(i + 2)) std::this_thread::yield();
    }
  }
  // Joining first makes the vector complete and lets it be read without its mutex.
  for (auto& c : callers) c.join();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(LongbridgeCommandTable, DisconnectAnswersOnlyAfterTheCommandItWaitedForHasAnswered) {
  ASSERT_TRUE(lb::session_store::clear_session());
  shell::HeadlessShell shell(std::filesystem::temp_directory_path());
  std::mutex answered_mutex;
  std::vector<std::string> answered;
  // Replies may come on other threads than the test's, hence the mutex around the list.
  const auto record = [&](std::string name) {
    std::lock_guard lock(answered_mutex);
    answered.push_back(std::move(name));
  };
  // The first command's answer takes a while to be handed on, as a page under load takes it.
  const auto slow = [&](std::string name) {
    // Both the result and the error receiver record the name. No session is stored, so the
    // snapshot answers with an error, and the test is about the order of the answers, not their
    // outcome.
    return shell::Reply{test_support::JsonValue::receiver([=](test_support::JsonValue) {
                          std::this_thread::sleep_for(std::chrono::milliseconds(300));
                          record(name);
                        }),
                        [=](std::string) {
                          std::this_thread::sleep_for(std::chrono::milliseconds(300));
                          record(name);
                        }};
  };
  const auto quick = [&](std::string name) {
    return shell::Reply{test_support::JsonValue::receiver([=](test_support::JsonValue) { record(name); }),
                        [=](std::string) { record(name); }};
  };
  // Kept in a pointer so that it can be released in the middle of the test. The counts waited for
  // below include it: 2 once the snapshot has queued, 3 once the disconnect has too.
  auto held = std::make_unique<lb::operation_lock::Guard>();  // both calls queue behind it
  test_support::JsonValue::object({{"quoteSymbols", test_support::JsonValue::array()}})
      .as_arguments([&](const shell::Json& args) {
        command_table::dispatch(shell, "longbridge_read_snapshot", args, slow("read_snapshot"));
      });
  while (lb::operation_lock::held_or_waiting() < 2) std::this_thread::yield();
  test_support::JsonValue::object().as_arguments([&](const shell::Json& args) {
    command_table::dispatch(shell, "longbridge_disconnect", args, quick("disconnect"));
  });
  while (lb::operation_lock::held_or_waiting() < 3) std::this_thread::yield();
  // From here the snapshot runs first. If the lock were let go before its answer was handed on,
  // the quick disconnect would record its name within the 300 ms sleep and the order would be
  // reversed.
  held.reset();
  // Waits at most about 10 seconds, 1000 rounds of 10 ms. The mutex is released before each sleep,
  // since the replies need it to record their names.
  for (int wait = 0; wait < 1000; ++wait) {
    {
      std::lock_guard lock(answered_mutex);
      if (answered.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(answered_mutex);
  EXPECT_EQ(answered, (std::vector<std::string>{"read_snapshot", "disconnect"}));
}

TEST(LongbridgeCommandTable, UnreadableQuoteSymbolsFailBeforeTheLockIsTaken) {
  shell::HeadlessShell shell(std::filesystem::temp_directory_path());
  // The answer has to arrive while this guard is held, which proves that the arguments are read
  // before the lock is asked for. The 20-second limit turns a wrong order into a failed test.
  lb::operation_lock::Guard held;  // were the lock taken, the call would wait for ever
  const auto answer = test_support::call_command(shell, "longbridge_connect", test_support::JsonValue::object({{"quoteSymbols", "AAPL"}}),
                                                 std::chrono::seconds(20));
  EXPECT_EQ(answer.error,
            "invalid args `quoteSymbols` for command `longbridge_connect`: invalid type: string \"AAPL\", expected a "
            "sequence");
}

}  // namespace
}  // namespace longbridge_test
