// The read-only guard as the Interactive Brokers commands meet it, with the managed gateway's
// root set for this program: orders refused before any frame once a configuration was saved,
// snapshots held to a ready managed gateway while it is meant to run.
#include <gtest/gtest.h>

#include "fake_ib_gateway/fake_ib_gateway.hpp"
#include "ibkr/snapshot.hpp"
#include "ibkr/execution_support.hpp"
#include "managed_gateway/managed_gateway.hpp"
#include "managed_gateway/state_files.hpp"
#include "managed_gateway/support.hpp"
#include "shell/headless_shell.hpp"
#include "support/command_call.hpp"

namespace managed_gateway {
namespace {

using test_support::JsonValue;

constexpr std::uint64_t CHANNEL = 9;
// Its last four digits are the accountSuffix that publish_ready() writes.
const std::string ACCOUNT = "DU1234567";

// The managed root and the READONLY flag are shared by the whole process, while the fake gateway
// and the shell are new for each test, so connection counts start at zero every time.
class ReadOnlyGuard : public ::testing::Test {
 protected:
  // The root can be set once per process, and even a different path is refused afterwards. That is
  // why the tests share one folder and empty it between them.
  static void SetUpTestSuite() {
    dir_ = new gateway_test::TemporaryRoot;
    ASSERT_TRUE(set_root(dir_->root()).has_value());
    EXPECT_EQ(set_root("/elsewhere").error(), "gateway_manager_already_initialized");
    ibkr::set_timing(test_support::fast_profile());
  }
  // Deletes the contents but keeps the root directory, which cannot be replaced by another. The
  // flag is cleared because saving a configuration in an earlier test turned it on.
  void SetUp() override {
    READONLY.store(false);
    for (const auto& entry : std::filesystem::directory_iterator(dir_->root())) std::filesystem::remove_all(entry);
    ibkr_test::script_account(gateway, ACCOUNT);
  }
  void TearDown() override { READONLY.store(false); }

  static const gateway_test::TemporaryRoot& dir() { return *dir_; }

  // The starter passed in reports success without launching anything, so the configuration becomes
  // meant to run with no process behind it. A failed ASSERT here leaves this helper only; the
  // calling test goes on.
  void save_and_start() {
    ASSERT_TRUE(managed_gateway_save(dir().settings(), gateway_test::sample_credentials()).has_value());
    ASSERT_TRUE(start_at(root(), [](const std::filesystem::path&) -> std::expected<void, std::string> { return {}; })
                    .has_value());
  }
  // Writes the status file that the guard reads. The defaults describe an acceptable gateway, and
  // each argument spoils one condition: age moves checkedAt that many seconds into the past.
  void publish_ready(bool readonly_verified = true, std::uint64_t age = 0) {
    state::publish(dir().root(), {.phase = "ready", .mode = "paper", .port = 4002,
                                  .readonlyVerified = readonly_verified, .apiSessionReady = true,
                                  .checkedAt = gateway_test::unix_now() - age, .accountSuffix = "4567"});
  }

  // The plan is addressed to the fixture's own fake gateway, so anything sent would show in its
  // connection count and received frames.
  test_support::CommandAnswer execute() {
    const auto request = ibkr_test::execution_request(gateway, ACCOUNT);
    return test_support::call_command(
        shell, "ibkr_execute_plan",
        ibkr_test::execute_plan_arguments(request, CHANNEL));
  }
  // Folds success and failure into one string, so a test can compare either with a single
  // EXPECT_EQ.
  static std::string snapshot_outcome(const std::string& host, std::uint16_t port) {
    auto read = ibkr::read_snapshot(host, port, 7, ACCOUNT, {});
    return read ? std::string("snapshot") : read.error();
  }

  fake_ib::FakeIbGateway gateway;
  shell::HeadlessShell shell{std::filesystem::temp_directory_path()};
  static inline gateway_test::TemporaryRoot* dir_ = nullptr;
};

TEST_F(ReadOnlyGuard, OnceAConfigurationIsSavedNoOrderFrameIsEverSent) {
  ASSERT_TRUE(managed_gateway_save(dir().settings(), gateway_test::sample_credentials()).has_value());
  ASSERT_TRUE(READONLY.load());
  // The gateway lives for the whole test, so zero connections at a later stage also covers the
  // earlier ones.
  const auto refused = [&](const char* when) {
    SCOPED_TRACE(when);
    const auto answer = execute();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, "Managed Gateway is read-only; order submission is disabled");
    EXPECT_EQ(gateway.connections(), 0);
    EXPECT_TRUE(gateway.received(1).empty());
    for (const auto& sent : shell.page_messages())
      EXPECT_FALSE(sent.kind == shell::PageMessage::Kind::channel) << "no progress: nothing was sent";
  };
  refused("saved, not meant to run");
  save_and_start();
  publish_ready();
  refused("meant to run, ready and verified read-only");
  // Stopping ends the wish to run but must not lift the order ban, which the saved configuration
  // brought about.
  ASSERT_TRUE(managed_gateway_stop().has_value());
  refused("stopped again");
}

TEST_F(ReadOnlyGuard, SnapshotsGoAnywhereWhileTheManagedGatewayIsNotMeantToRun) {
  EXPECT_EQ(snapshot_outcome("127.0.0.1", gateway.port()), "snapshot") << "never configured";
  ASSERT_TRUE(managed_gateway_save(dir().settings(), gateway_test::sample_credentials()).has_value());
  EXPECT_EQ(snapshot_outcome("127.0.0.1", gateway.port()), "snapshot") << "configured, stopped";
}

TEST_F(ReadOnlyGuard, WhileMeantToRunSnapshotsReachOnlyAReadyVerifiedManagedGateway) {
  save_and_start();
  // Listens on 4002, the port in the published status, before the first attempt. A refusal while
  // starting is therefore the guard's answer and not a failed connection. The port must be free on
  // the test machine.
  fake_ib::FakeIbGateway managed(4002);
  ibkr_test::script_account(managed, ACCOUNT);
  const std::string refused(NOT_READY_FOR_READ_ONLY);

  EXPECT_EQ(snapshot_outcome("127.0.0.1", 4002), refused) << "starting";
  publish_ready();
  EXPECT_EQ(snapshot_outcome("127.0.0.1", 4002), "snapshot");
  // The baseline after the one permitted snapshot. The same count at the end shows that the
  // refusals came before any connection was opened.
  const int reached = managed.connections();
  EXPECT_GE(reached, 1);

  struct Row {
    const char* name;
    std::string host;
    std::uint16_t port;
  };
  // The status is still ready and verified for these rows, so host and port decide. Other
  // spellings of the loopback address are refused too, even with the right port.
  for (const auto& row : std::vector<Row>{{"localhost", "localhost", 4002},
                                          {"IPv6 loopback", "::1", 4002},
                                          {"another address form", "127.000.000.001", 4002},
                                          {"the live port", "127.0.0.1", 4001},
                                          {"an external gateway", "127.0.0.1", gateway.port()}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(snapshot_outcome(row.host, row.port), refused);
  }
  publish_ready(false);
  EXPECT_EQ(snapshot_outcome("127.0.0.1", 4002), refused) << "read-only not verified";
  // Verified again, so the age is the one thing wrong: checkedAt lies 16 seconds back.
  publish_ready(true, 16);
  EXPECT_EQ(snapshot_outcome("127.0.0.1", 4002), refused) << "sixteen seconds old";
  EXPECT_EQ(managed.connections(), reached);
  EXPECT_EQ(gateway.connections(), 0);
}

// The program's table hands the page's gateway commands to the managed gateway of this program.
TEST_F(ReadOnlyGuard, ThePagesStatusStartAndStopReachTheManagedGateway) {
  save_and_start();
  // Reads desiredRunning from the command's reply as text; on failure the error takes its place
  // and shows up in the comparison.
  const auto meant_to_run = [&](const char* command) {
    const auto answer = test_support::call_command(shell, command, JsonValue::object());
    return answer.ok ? answer.value.text("/config/desiredRunning") : answer.error;
  };
  EXPECT_EQ(meant_to_run("managed_gateway_status"), "true");
  EXPECT_EQ(meant_to_run("managed_gateway_start"), "true") << "already meant to run, so nothing more is started";
  EXPECT_EQ(meant_to_run("managed_gateway_stop"), "false");
  EXPECT_EQ(meant_to_run("managed_gateway_status"), "false");
}

TEST_F(ReadOnlyGuard, TheReadOnlyFlagAloneDecidesWhetherTheGuardLooks) {
  std::filesystem::remove_all(dir().root());
  // With the flag off, even a missing root and an outside address pass.
  EXPECT_TRUE(check_connection_at(std::nullopt, "10.0.0.5", 7497).has_value());
  READONLY.store(true);
  // With the flag on, a missing root is an error, even for the address and port a managed gateway
  // would use.
  EXPECT_EQ(check_connection_at(std::nullopt, "127.0.0.1", 4002).error(), "gateway_manager_unavailable");
  // Brings back an empty root for the check below, and for the next test's SetUp, which iterates
  // over this directory.
  std::filesystem::create_directories(dir().root());
  EXPECT_TRUE(check_connection("10.0.0.5", 7497).has_value()) << "configured nowhere, so not meant to run";
}

}  // namespace
}  // namespace managed_gateway
