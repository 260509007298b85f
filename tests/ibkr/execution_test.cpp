// The rebalance end to end: from the command table on a headless shell to the fake gateway, with
// signed instructions made at test time, and the refusals that must come before any order.
#include "ibkr/execution.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "ibkr/account_lock.hpp"
#include "ibkr/execution_environment.hpp"
#include "ibkr/execution_support.hpp"
#include "ibkr/command_call.hpp"
#include "managed_gateway/managed_gateway.hpp"
#include "pre_order_texts.hpp"
#include "shell/headless_shell.hpp"

using namespace std::chrono_literals;
using test_support::JsonValue;

namespace {

// execute() sends this number and progress() filters on it, so the two must agree.
constexpr std::uint64_t CHANNEL = 9;

// Registered while the program's globals are initialised, before the first test runs, so HOME and
// the timing are in place by then. GoogleTest owns the object and deletes it.
const auto* const ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new ibkr_test::ExecutionEnvironment);

// Runs the command on a shell and a gateway that are new for each test. HOME and the read-only
// flag are shared by the whole program, and the lock file's name comes from the account hash, so a
// new test should take an account number of its own.
class Execution : public ::testing::Test {
 protected:
  // The flag is process-wide. TearDown runs even when an ASSERT has ended the test early, so a
  // test that sets the flag cannot make later runs be refused.
  void TearDown() override { managed_gateway::READONLY.store(false); }

  // Goes through the command table as the page does, so the answer is JSON. Tests that need only
  // the result or the error call ibkr::execute_plan directly.
  ibkr_test::Answer execute(const planning::IbkrExecutionRequest& request) {
    return ibkr_test::call_command(
        shell, "ibkr_execute_plan",
        ibkr_test::execute_plan_arguments(request, CHANNEL));
  }

  // Reads what the shell has collected so far, so after a second run in one test it holds the
  // messages of both runs.
  std::vector<JsonValue> progress() const {
    std::vector<JsonValue> out;
    for (const auto& m : shell.page_messages())
      if (m.kind == shell::PageMessage::Kind::channel && m.channel == CHANNEL) out.push_back(test_support::payload(m));
    return out;
  }

  // "childId status" of every progress message, in order.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& p : progress())
      out.push_back(p.string("/childId").value() + " " + p.string("/status").value());
    return out;
  }

  // Declared before the shell, so it is destroyed after it and outlives whatever the shell still
  // has to finish.
  fake_ib::FakeIbGateway gateway;
  shell::HeadlessShell shell{std::filesystem::temp_directory_path()};
};

std::vector<std::string> child_events(const std::string& child, std::initializer_list<const char*> statuses) {
  std::vector<std::string> out;
  for (const char* s : statuses) out.push_back(child + " " + s);
  return out;
}

}  // namespace

TEST_F(Execution, APaperRebalanceSellsThenBuysReportsEveryOrderEventAndCompletes) {
  const std::string account = "DU1000001";
  ibkr_test::script_account(gateway, account);
  const auto request = ibkr_test::execution_request(gateway, account);
  const auto answer = execute(request);
  ASSERT_TRUE(answer.ok) << answer.error;
  const auto& receipt = answer.value;
  EXPECT_EQ(receipt.at("/status"), "filled");
  EXPECT_EQ(receipt.at("/message"), "Paper rebalance completed");
  EXPECT_EQ(receipt.at("/accountEnvironment"), "paper");
  EXPECT_EQ(receipt.at("/intentId"), request.intentId);
  EXPECT_EQ(receipt.at("/localAccountHash"), request.localAccountHash);
  EXPECT_EQ(receipt.at("/executionSession"), "regular");
  ASSERT_EQ(receipt.at("/sellOrders").size(), 1u);
  ASSERT_EQ(receipt.at("/buyOrders").size(), 1u);
  const auto& sell = receipt.at("/sellOrders/0");
  const auto& buy = receipt.at("/buyOrders/0");
  // A child id is made of the intent, the side, the symbol and a number. The sell and the buy both
  // end in 1, while `sequence` below runs on through the whole batch, 1 and then 2.
  const std::string sell_id = request.intentId + ":sell:QQQ:1";
  const std::string buy_id = request.intentId + ":buy:SPY:1";
  EXPECT_EQ(sell.at("/childId"), sell_id);
  EXPECT_EQ(buy.at("/childId"), buy_id);
  EXPECT_EQ(sell.at("/sequence"), 1);
  EXPECT_EQ(buy.at("/sequence"), 2);
  EXPECT_EQ(sell.at("/orderId"), 1);
  EXPECT_EQ(buy.at("/orderId"), 2);
  EXPECT_EQ(sell.at("/status"), "Filled");
  EXPECT_EQ(buy.at("/status"), "Filled");
  EXPECT_EQ(sell.at("/orderType"), "LMT");
  EXPECT_EQ(sell.at("/route"), "SMART");
  EXPECT_EQ(buy.at("/primaryExchange"), "ARCA");
  EXPECT_EQ(buy.at("/contractId"), 756733);
  // Targets from 100,000: 20,000 of QQQ and 50,000 of SPY at their mid prices.
  EXPECT_EQ(sell.at("/requestedQuantity"), 100.0 - 49.0);
  // Shares are rounded down. For SPY, 50,000 / 470.1 is 106.36, so 106 are bought from nothing.
  // For QQQ, 20,000 / 400.1 is 49.98, so 49 of the 100 are kept and 51 sold.
  EXPECT_EQ(buy.at("/requestedQuantity"), 106.0);

  // A filled child reports Submitted twice, while one that never fills reports it once. The repeat
  // reaches the page as its own message and is not folded into the first.
  auto expected = child_events(sell_id, {"PendingSubmit", "Submitted", "Submitted", "Filled"});
  const auto buys = child_events(buy_id, {"PendingSubmit", "Submitted", "Submitted", "Filled"});
  expected.insert(expected.end(), buys.begin(), buys.end());
  EXPECT_EQ(events(), expected);
  // Every progress message reached the page before the result.
  const auto messages = shell.page_messages();
  // Counts page messages of whatever kind, so the run must have sent the page nothing besides
  // these progress messages.
  EXPECT_EQ(messages.size(), expected.size());

  // The orders: the sell reached the gateway before the buy, each with the child's reference.
  const auto placed = gateway.requests(3);
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[0].fields[16], "SELL");
  EXPECT_EQ(placed[1].fields[16], "BUY");
  // The gateway carries a reference derived from the child id, which ties a broker order to its
  // child.
  EXPECT_EQ(placed[0].fields[26], ibkr::broker_order_ref(sell_id));
  // The pause between the two children.
  EXPECT_GE(placed[1].at - placed[0].at, 1s);

  // Run again on the same account: every target is held, nothing is sent, the lease is reused.
  const auto again = execute(request);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value.at("/status"), "filled");
  EXPECT_TRUE(again.value.at("/sellOrders").empty());
  EXPECT_TRUE(again.value.at("/buyOrders").empty());
  // The gateway keeps its requests over both runs, so a count still at 2 means that the second run
  // placed nothing. An empty batch still ends as "filled".
  EXPECT_EQ(gateway.requests(3).size(), 2u);
}

TEST_F(Execution, AChildStuckInSubmittedIsCancelledAtTheFillTimeoutAndNoBuyIsSubmitted) {
  const std::string account = "DU1000002";
  ibkr_test::script_account(gateway, account);
  // The gateway accepts the order but never fills it, so only the fill timeout can end the child.
  gateway.set_fill_mode(fake_ib::FillMode::never);
  const auto request = ibkr_test::execution_request(gateway, account);
  const auto started = std::chrono::steady_clock::now();
  const auto answer = execute(request);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value.at("/status"), "failed");
  // The answer is a receipt with status "failed", not an error, because an order did reach the
  // gateway. The buys are left out because the sell did not complete.
  EXPECT_EQ(answer.value.at("/message"), "A sell child did not fill completely; no buy orders were submitted");
  EXPECT_TRUE(answer.value.at("/buyOrders").empty());
  ASSERT_EQ(answer.value.at("/sellOrders").size(), 1u);
  const auto& sell = answer.value.at("/sellOrders/0");
  EXPECT_EQ(sell.at("/status"), "Cancelled");
  const std::string timeout = "QQQ child did not reach a terminal state before the fill timeout";
  EXPECT_EQ(sell.at("/message"), timeout);
  const std::string sell_id = request.intentId + ":sell:QQQ:1";
  EXPECT_EQ(events(), child_events(sell_id, {"PendingSubmit", "Submitted", "PendingCancel", "Cancelled"}));
  const auto p = progress();
  // Submitted comes before the timeout and carries no message. From PendingCancel on, the messages
  // give the timeout as the reason, and the final receipt keeps it.
  EXPECT_EQ(p[1].kind("/message"), "null");
  EXPECT_EQ(p[2].at("/message"), timeout);
  EXPECT_EQ(p[3].at("/message"), timeout);
  EXPECT_EQ(gateway.requests(3).size(), 1u);
  // The stuck order is cancelled once, with no repeat of the request.
  EXPECT_EQ(gateway.requests(4).size(), 1u);
  // A requested 3-second timeout waits the 5-second minimum.
  EXPECT_GE(elapsed, 5s);
  // The upper bound shows that the child waited for one timeout and not for two in a row.
  EXPECT_LT(elapsed, 9s);
}

TEST_F(Execution, FillsReportedOnlyThroughExecutionsAfterAReconnectLetTheRunComplete) {
  const std::string account = "DU1000003";
  ibkr_test::script_account(gateway, account);
  // The gateway loses the report of the fill and drops the connection, so the run has to reconnect
  // and learn of the fill from the executions.
  gateway.set_fill_mode(fake_ib::FillMode::lost_report_and_drop);
  const auto request = ibkr_test::execution_request(gateway, account);
  const auto answer = execute(request);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value.at("/status"), "filled") << answer.value.text();
  EXPECT_EQ(answer.value.at("/message"), "Paper rebalance completed");
  for (const auto* list : {"sellOrders", "buyOrders"}) {
    SCOPED_TRACE(list);
    ASSERT_EQ(answer.value.at(std::string("/") + list).size(), 1u);
    const auto child = answer.value.at(std::string("/") + list + "/0");
    EXPECT_EQ(child.at("/status"), "Filled");
    EXPECT_EQ(child.at("/filledQuantity"), child.at("/requestedQuantity"));
    // The message starts with the three-letter symbol and a space, so the text is found at index
    // 4. The child is Filled and still tells that its stream broke.
    EXPECT_EQ(child.string("/message").value().find("order stream failed: "), 4u) << child.text("/message");
  }
  // Every reconnect used the client id of the run.
  for (const auto& start : gateway.requests(71)) EXPECT_EQ(start.fields[2], "7");
  // One order for the sell and one for the buy: a reconnect must not place an order again, since
  // that would trade twice.
  EXPECT_EQ(gateway.requests(3).size(), 2u);
}

TEST_F(Execution, AReadOnlyManagedGatewayRefusesBeforeAnyLockOrConnection) {
  const std::string account = "DU1000004";
  ibkr_test::script_account(gateway, account);
  // Set before the run starts, so the refusal has to come from the first check.
  managed_gateway::READONLY.store(true);
  const auto request = ibkr_test::execution_request(gateway, account);
  const auto answer = execute(request);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "Managed Gateway is read-only; order submission is disabled");
  // The text must be in the committed list, because the page treats listed errors as proof that no
  // order was sent.
  EXPECT_TRUE(pre_order_texts::listed(pre_order_texts::committed(), answer.error));
  EXPECT_EQ(gateway.connections(), 0);
  // The missing file shows that the lock was not even tried. This works only as long as no other
  // test runs on this account, because the home folder is shared by the whole program.
  EXPECT_FALSE(std::filesystem::exists(ibkr::account_lock_path_in(ibkr_test::test_home(), request.localAccountHash)));
  EXPECT_TRUE(progress().empty());
}

TEST_F(Execution, AManagedGatewaySavedDuringARunStopsItBeforeTheNextChild) {
  const std::string account = "DU1000010";
  ibkr_test::script_account(gateway, account);
  const auto request = ibkr_test::execution_request(gateway, account);
  // The save lands while the sell child is out: the run began with the flag clear.
  std::thread save([&] {
    // Waits until the sell has arrived at the gateway. The pause of one second before the next
    // child leaves time for the flag to be set before it is read again.
    if (gateway.wait_for_requests(3, 1, 20s)) managed_gateway::READONLY.store(true);
  });
  const auto answer = execute(request);
  // Joined before the first ASSERT, because returning with a joinable thread would end the
  // program.
  save.join();
  ASSERT_TRUE(answer.ok) << answer.error;
  // Once an order is out, the same read-only text arrives in a receipt with status "failed"
  // instead of as an error. The sell that was already placed is allowed to finish.
  EXPECT_EQ(answer.value.at("/status"), "failed");
  EXPECT_EQ(answer.value.at("/message"), "Managed Gateway is read-only; order submission is disabled");
  ASSERT_EQ(answer.value.at("/sellOrders").size(), 1u);
  EXPECT_EQ(answer.value.at("/sellOrders/0/status"), "Filled");
  EXPECT_TRUE(answer.value.at("/buyOrders").empty());
  EXPECT_EQ(gateway.requests(3).size(), 1u);
}

TEST_F(Execution, AnAccountLockFileHeldByAnotherProcessRefusesTheRun) {
  const std::string account = "DU1000005";
  ibkr_test::script_account(gateway, account);
  const auto request = ibkr_test::execution_request(gateway, account);
  const auto path = ibkr::account_lock_path_in(ibkr_test::test_home(), request.localAccountHash);
  // The other process opens the file itself and needs the folder, which no run on this account has
  // made yet.
  std::filesystem::create_directories(path.parent_path());
  EXPECT_EQ(path.filename().string(), crypto::sha256_hex(request.localAccountHash) + ".lock");

  // The pipe tells the parent when the lock is held. Without it the run could start first and take
  // the lock itself.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A real second process is used because the refusal is about ownership by another process, and
  // the kernel drops the lock when that process is killed.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  // The child makes only plain system calls and leaves through _exit, so it runs no destructors or
  // exit handlers copied from the test program.
  if (other == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the byte arrives, which the child writes only after flock has succeeded.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  const auto answer = execute(request);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error,
            "This IBKR account is already owned by another Ventorel Desktop environment. Close the other app before "
            "automatic execution.");
  EXPECT_TRUE(pre_order_texts::listed(pre_order_texts::committed(), answer.error));
  EXPECT_EQ(gateway.connections(), 0);
  // The refused run leaves the file in place, since it belongs to the other owner.
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(Execution, PreflightRefusalsComeBeforeAnyOrder) {
  struct Case {
    const char* name;
    // Applied after the account is scripted and the request is built, so a case spells out only
    // what differs from a run that would succeed.
    std::function<void(fake_ib::FakeIbGateway&, planning::IbkrExecutionRequest&)> change;
    std::string error;
    // False for the checks that need the account, the server clock or the open orders.
    bool before_account_read = false;  // a check of the signed instructions
  };
  const Case cases[] = {
      {"the gateway logs into another account",
       [](auto& g, auto&) { g.set_managed_accounts({"DU1000099"}); },
       "IBKR account changed after the execution plan was created"},
      {"the clock says after hours for a regular-session request",
       [](auto& g, auto&) { g.set_server_time(ibkr_test::AFTER_HOURS_SERVER_TIME); },
       "IBKR AfterHours session does not match the requested Regular session"},
      {"a working order for a target symbol",
       [](auto& g, auto&) {
         // Only the symbol matters here: five SPY at a limit of 1 are far from what the run would
         // trade, but SPY is one of its targets.
         fake_ib::OrderRow o;
         o.order_id = 900;
         o.account = "DU1000007";
         o.contract = ibkr_test::contract("SPY", 756733, "ARCA");
         o.quantity = 5;
         o.limit_price = 1;
         o.status = "Submitted";
         g.add_open_order(o);
       },
       "An unfinished IBKR order overlaps this rebalance"},
      {"net liquidation reads as zero",
       [](auto& g, auto&) {
         // Comes on top of the scripted 100,000 for the same key and currency, so the later value
         // is the one that counts.
         g.add_account_value({"NetLiquidationByCurrency", "0", "BASE", "DU1000007"});
       },
       "IBKR net liquidation is unavailable"},
      {"the account's base currency is not USD",
       [](auto& g, auto&) { g.add_account_value({"NetLiquidation", "92000", "EUR", "DU1000007"}); },
       "IBKR account base currency EUR is not USD; automatic execution sizes every amount in US dollars"},
      {"a due strategy without its signed signal",
       [](auto&, auto& r) { r.executionStrategyIds = {"beta"}; },
       "A due strategy is missing from the signed execution request", true},
      {"an authorization for another account",
       [](auto&, auto& r) {
         // Properly signed, but with the hash of account DU1, so the signature check passes and
         // the account check has to refuse it.
         r.signedAuthorizations = {test_signing::signed_authorization(ibkr_test::authorization_payload("DU1").text())};
       },
       "Execution authorization belongs to another broker account", true},
      {"a signal signed by another key",
       [](auto&, auto& r) {
         // The payload stays as it was and only the key differs, so nothing but the signature can
         // cause the refusal.
         r.signedStrategies[0].signature =
             test_signing::sign_base64(r.signedStrategies[0].payload, test_signing::key_from_fill(0x44));
       },
       "Execution signal signature is invalid", true},
      {"an account the gateway does not manage",
       [](auto&, auto& r) { r.account = "DU7777777"; },
       "Requested IBKR account is not in the managed accounts list"},
      // 16:00 New York is 21:00 UTC; with 30 s left, two children need 1 + 2 x 5 + 30 = 41 s.
      {"the batch cannot finish before the close",
       [](auto& g, auto&) { g.set_server_time(ibkr_test::REGULAR_SERVER_TIME + 6 * 3600 - 30); },
       "The execution batch cannot finish before the Regular session safety buffer"},
  };
  const auto nothing_sent = pre_order_texts::committed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gateway for each case, so that its request counts start at zero and no changed account
    // or clock carries over.
    fake_ib::FakeIbGateway g;
    ibkr_test::script_account(g, "DU1000007");
    // Built after the gateway, because the request takes its port.
    auto request = ibkr_test::execution_request(g, "DU1000007");
    c.change(g, request);
    auto result = ibkr::execute_plan(request, nullptr);
    ASSERT_FALSE(result.has_value()) << "a receipt: " << result->status << " " << result->message;
    EXPECT_EQ(result.error(), c.error);
    // The page settles each of these as not sent, so the account is not blocked.
    EXPECT_TRUE(pre_order_texts::listed(nothing_sent, result.error()));
    // The refusal may come after connecting and reading the account, but no order may have been
    // placed.
    EXPECT_TRUE(g.requests(3).empty());
    // The signed instructions are checked before the account is read.
    if (c.before_account_read) {
      // An empty list shows that the account was not asked for.
      EXPECT_TRUE(g.requests(76).empty());
    }
  }
}

TEST_F(Execution, AnUnsetHomeIsRefusedBeforeConnecting) {
  const std::string account = "DU1000008";
  ibkr_test::script_account(gateway, account);
  const auto request = ibkr_test::execution_request(gateway, account);
  ::unsetenv("HOME");
  // HOME is put back directly after this call and before the assertions, because an ASSERT that
  // returned first would leave later tests without it.
  auto result = ibkr::execute_plan(request, nullptr);
  ::setenv("HOME", ibkr_test::test_home().c_str(), 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Unable to resolve the macOS home directory");
  EXPECT_TRUE(pre_order_texts::listed(pre_order_texts::committed(), result.error()));
  // The home folder is resolved for the lock file before the connection is made.
  EXPECT_EQ(gateway.connections(), 0);
}

// The strategy dropped QQQ from its allowlist: with its earlier signal that named QQQ the run
// still sells all 100 shares and buys SPY.
TEST_F(Execution, ASymbolDroppedFromTheAllowlistIsSoldToZeroWithAnEarlierSignalNamingIt) {
  const std::string account = "DU1000009";
  ibkr_test::script_account(gateway, account);
  auto request = ibkr_test::execution_request(gateway, account);
  // With a QQQ weight of zero the signal has only SPY as a position. The next line narrows the
  // allowlist as well, which the helper would leave at both symbols.
  auto payload = ibkr_test::signal_payload(0.5, 0);
  payload.set("/allowed_instruments", JsonValue::array({"SPY"}));
  request.signedStrategies = {test_signing::signed_strategy(payload.text(), 100)};
  // Has an id of its own and takes effect three days before the current signal. It names QQQ,
  // which is what allows the sale. The authorization lists only sig-a, so this signal is accepted
  // as an exit signal without being listed there.
  auto earlier = ibkr_test::signal_payload(0.5, 0.2);
  earlier.set("/signal_id", "sig-0");
  earlier.set("/effective_at", "2023-12-29T14:30:00Z");
  request.exitSignals = {test_signing::signed_authorization(earlier.text())};
  const auto answer = execute(request);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value.at("/status"), "filled");
  ASSERT_EQ(answer.value.at("/sellOrders").size(), 1u);
  EXPECT_EQ(answer.value.at("/sellOrders/0/childId"), request.intentId + ":sell:QQQ:1");
  // The full holding is sold. Without a dropped symbol the same account keeps 49 shares.
  EXPECT_EQ(answer.value.at("/sellOrders/0/requestedQuantity"), 100.0);
  ASSERT_EQ(answer.value.at("/buyOrders").size(), 1u);
  EXPECT_EQ(answer.value.at("/buyOrders/0/symbol"), "SPY");

  // Without that signal, or proposing more QQQ than the account holds, the run is refused before
  // any order.
  struct Case {
    const char* name;
    std::vector<planning::SignedExecutionAuthorizationInput> exits;
    std::vector<planning::ExecutionTargetRequest> targets;
  } cases[] = {
      {"no earlier signal", {}, {{"SPY", 0}, {"QQQ", 0}}},
      {"buying 40 more", request.exitSignals, {{"SPY", 0}, {"QQQ", 140}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ib::FakeIbGateway other;
    // A gateway of its own, because the run above has already sold the QQQ of the first account.
    ibkr_test::script_account(other, "DU1000010");
    auto refused_request = ibkr_test::execution_request(other, "DU1000010");
    refused_request.signedStrategies = {test_signing::signed_strategy(payload.text(), 100)};
    refused_request.exitSignals = c.exits;
    refused_request.targets = c.targets;
    auto refused = ibkr::execute_plan(refused_request, nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "QQQ is outside the signed ETF allowlist");
    EXPECT_TRUE(other.requests(3).empty());
  }
}

// Alpha (due) dropped QQQ; Beta, held at its part on yesterday's expired signal, still targets it.
// Alpha's exit sells only what is not Beta's: the account keeps Beta's 50 QQQ, and Beta's own
// allowlist backs no order (without Alpha's earlier signal the run is refused).
TEST_F(Execution, AnExitBesideAHeldStrategyThatStillTargetsTheSymbolSellsOnlyTheExitingPart) {
  const std::string account = "DU1000011";
  ibkr_test::script_account(gateway, account);
  auto request = ibkr_test::execution_request(gateway, account);
  // Alpha has a weight only in SPY and QQQ is off its allowlist, so its share of the QQQ must go.
  auto alpha = ibkr_test::signal_payload(0.5, 0);
  alpha.set("/allowed_instruments", JsonValue::array({"SPY"}));
  auto beta = ibkr_test::signal_payload(0, 0.8);
  beta.set("/strategy_id", "beta");
  beta.set("/signal_id", "sig-b");
  beta.set("/allowed_instruments", JsonValue::array({"QQQ"}));
  // The signal ended at 21:00 UTC on 1 January, 18 hours before the scripted server time. It is
  // still accepted because beta is not among the request's executionStrategyIds and is only held.
  beta.set("/effective_at", "2024-01-01T14:00:00Z");
  beta.set("/expires_at", "2024-01-01T21:00:00Z");
  auto authorization = ibkr_test::authorization_payload(account);
  // Replaces the default list, which names only alpha; the authorization has to cover the signals
  // of both strategies.
  authorization.set("/authorized_strategy_signals",
                    JsonValue::array({JsonValue::object({{"signal_ids", JsonValue::array({"sig-a"})}, {"strategy_id", "alpha"}}),
                                      JsonValue::object({{"signal_ids", JsonValue::array({"sig-b"})}, {"strategy_id", "beta"}})}));
  request.signedAuthorizations = {test_signing::signed_authorization(authorization.text())};
  request.signedStrategies = {test_signing::signed_strategy(alpha.text(), 75), test_signing::signed_strategy(beta.text(), 25)};
  // Beta's part: 80 % of its 25,000, at the quote of 400.1.
  request.targets = {{"SPY", 0}, {"QQQ", 49}};
  auto earlier = ibkr_test::signal_payload(0.5, 0.2);
  earlier.set("/signal_id", "sig-0");
  earlier.set("/effective_at", "2023-12-29T14:30:00Z");

  // Run first without the exit signal. The refusal places no order, so the same gateway and
  // account serve the successful run below.
  auto refused = ibkr::execute_plan(request, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "QQQ is outside the signed ETF allowlist");

  request.exitSignals = {test_signing::signed_authorization(earlier.text())};
  const auto answer = execute(request);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value.at("/status"), "filled");
  ASSERT_EQ(answer.value.at("/sellOrders").size(), 1u);
  EXPECT_EQ(answer.value.at("/sellOrders/0/symbol"), "QQQ");
  // 100 held less beta's 49 leaves 51 to sell, so the account ends with 49 QQQ.
  EXPECT_EQ(answer.value.at("/sellOrders/0/requestedQuantity"), 51.0);
  ASSERT_EQ(answer.value.at("/buyOrders").size(), 1u);
  EXPECT_EQ(answer.value.at("/buyOrders/0/symbol"), "SPY");
}

TEST(PositionsReachTargets, EveryTargetMustBeHeldExactlyAndTheFirstTargetNotHeldDecides) {
  using planning::BrokerPosition;
  // The order of the targets matters: QQQ is judged before SPY, so a QQQ mismatch gives the answer
  // before a short SPY holding is looked at.
  const std::vector<planning::ExecutionTargetRequest> targets{{"QQQ", 0}, {"SPY", 20}};
  struct Case {
    const char* name;
    // Lots of one symbol are added up, 12 + 8 = 20 for SPY, and a symbol that is no target, such
    // as IWM, is ignored. A target with no position counts as zero, and a difference below one
    // whole share counts as reached.
    std::vector<BrokerPosition> positions;
    std::string outcome;  // "reached", "not reached" or the error
  } cases[] = {
      {"both held, SPY in two lots", {{"SPY", 12}, {"IWM", 3}, {"SPY", 8}}, "reached"},
      {"a sold-out symbol may be missing or zero", {{"QQQ", 0}, {"SPY", 20}}, "reached"},
      {"half a share left over is no whole share to trade", {{"QQQ", 0.5}, {"SPY", 20}}, "reached"},
      {"one share short", {{"SPY", 19}}, "not reached"},
      {"a short holding of a target",
       {{"SPY", 20}, {"QQQ", -3}},
       "QQQ has a managed short position that requires manual reconciliation"},
      {"a mismatch ahead of a short holding decides", {{"QQQ", 2}, {"SPY", -1}}, "not reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reached = ibkr::positions_reach_targets(targets, c.positions);
    // Turns the three possible results into one string. A short holding gives an error and not
    // "not reached", because it has to be settled by hand.
    EXPECT_EQ(reached ? (*reached ? "reached" : "not reached") : reached.error(), c.outcome);
  }
}
