// The four commands, `stop`, `explicit_quit` and the watchdog's start on a temporary root.
#include "managed_gateway/commands.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include <gtest/gtest.h>

#include "managed_gateway/state_files.hpp"
#include "managed_gateway/support.hpp"
#include "managed_gateway/fake_agent.hpp"

namespace managed_gateway {
namespace {

using namespace std::chrono_literals;
using gateway_test::read_bytes;
using gateway_test::write_bytes;

// Each test gets its own temporary root and drives the commands through their _at forms, so what
// one test stores cannot reach the next. READONLY is the exception: it belongs to the process, not
// to the root.
class GatewayCommands : public ::testing::Test {
 protected:
  // The flag is cleared on both sides of a test, so a later check that it is on proves the command
  // under test turned it on, and no value leaks into other suites in the same binary.
  void SetUp() override { READONLY.store(false); }
  void TearDown() override { READONLY.store(false); }

  std::expected<View, std::string> save(const Config& settings, const std::optional<Credentials>& credentials) {
    return save_at(dir.root(), settings, credentials);
  }
  // Passes a launcher that only records the root it was given and returns the prepared answer, so
  // no process is started. Tests that need the real launcher call start_at with the root alone.
  std::expected<View, std::string> start() {
    return start_at(dir.root(), [this](const std::filesystem::path& root) -> std::expected<void, std::string> {
      watchdog_roots.push_back(root);
      return watchdog_answer;
    });
  }
  // The common starting point: paper mode, enabled, credentials stored, not meant to run. A failed
  // ASSERT leaves only this helper, not the calling test, so the test carries on and fails again
  // further down.
  void save_ready_to_start() { ASSERT_TRUE(save(dir.settings(), gateway_test::sample_credentials()).has_value()); }

  gateway_test::TemporaryRoot dir;
  // One entry per launch. Empty after a refused start means the refusal came before the launcher
  // was called.
  std::vector<std::filesystem::path> watchdog_roots;
  // Default-constructed, this holds success; a test assigns an unexpected value to make the launch
  // fail.
  std::expected<void, std::string> watchdog_answer;
};

TEST_F(GatewayCommands, SaveWithCredentialsEnablesTheGatewayStoppedAndReadOnly) {
  auto sent = dir.settings();
  // Sent as false and expected back as true below: save sets the flag from what it stored and does
  // not copy the caller's word.
  sent.credentialsSaved = false;
  const auto shown = save(sent, gateway_test::sample_credentials());
  ASSERT_TRUE(shown.has_value()) << shown.error();

  EXPECT_EQ(shown->config, (Config{.gatewayPath = dir.bundle().string(), .mode = "paper", .enabled = true,
                                   .desiredRunning = false, .credentialsSaved = true, .acceptPaperNotice = true}));
  EXPECT_EQ(shown->status.phase, "stopped");
  EXPECT_EQ(shown->status.port, 4002);
  EXPECT_FALSE(shown->status.readonlyVerified);
  EXPECT_EQ(shown->detectedPaths, std::vector<std::string>{dir.bundle().string()});
  EXPECT_TRUE(READONLY.load());

  // The file is compared byte for byte, so the order of the keys and the absence of blanks are
  // part of what is fixed here. A new Config field changes this text and the default one in the
  // never-configured stop test.
  EXPECT_EQ(read_bytes(dir.file("config.json")),
            R"({"gatewayPath":")" + dir.bundle().string() +
                R"(","mode":"paper","enabled":true,"desiredRunning":false,"credentialsSaved":true,)"
                R"("acceptPaperNotice":true})");
  EXPECT_FALSE(std::filesystem::exists(dir.file("status.json"))) << "a save publishes no status";

  // Kept by the private store, encrypted, the user name untrimmed.
  const auto stored_file = dir.root() / "credentials" / "ibkr-paper.json";
  struct stat info {};
  ASSERT_EQ(::stat(stored_file.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_bytes(stored_file).find("correct horse"), std::string::npos);
  EXPECT_EQ(load_credentials(dir.root(), "paper"), gateway_test::sample_credentials());
}

TEST_F(GatewayCommands, SaveWithoutCredentialsNeedsStoredOnesOfTheSameMode) {
  // On an empty root the refusal must come before any write: no config file appears and the
  // read-only guard stays off.
  EXPECT_EQ(save(dir.settings(), std::nullopt).error(), "credentials_required");
  EXPECT_FALSE(std::filesystem::exists(dir.file("config.json")));
  EXPECT_FALSE(READONLY.load());

  save_ready_to_start();
  const auto before = read_bytes(dir.file("config.json"));
  const auto again = save(dir.settings(), std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->config.credentialsSaved);

  // The paper login does not serve live mode.
  EXPECT_EQ(save(dir.settings("live"), std::nullopt).error(), "credentials_required");
  EXPECT_EQ(read_bytes(dir.file("config.json")), before);
}

TEST_F(GatewayCommands, CredentialsOutsideTheirLimitsAreRefusedAndNothingChanges) {
  save_ready_to_start();
  const auto config_before = read_bytes(dir.file("config.json"));
  struct Row {
    const char* name;
    Credentials credentials;
    bool accepted;
  };
  // The user name is measured as sent, before any trimming: 1 + 254 + 1 = 256 bytes passes, while
  // 50 letters and 250 spaces make 300 and fail. It must also hold something other than blanks,
  // and U+3000 and U+00A0 count as blanks. The password of 1,048,577 bytes is one over 1 MiB and
  // must still give the same error as one of 4097, not an error from the store.
  const std::vector<Row> rows{
      {"user name of 256 bytes with its spaces", {" " + std::string(254, 'u') + " ", "p", ""}, true},
      {"user name of 300 bytes, 250 of them trailing spaces", {std::string(50, 'u') + std::string(250, ' '), "p", ""},
       false},
      {"user name of spaces only", {"   ", "p", ""}, false},
      {"user name of Unicode spaces only", {"\u3000\u00a0", "p", ""}, false},
      {"password of 4096 bytes", {"u", std::string(4096, 'p'), ""}, true},
      {"password of 4097 bytes", {"u", std::string(4097, 'p'), ""}, false},
      {"empty password", {"u", "", ""}, false},
      {"password over the store's 1 MiB", {"u", std::string(1'048'577, 'p'), ""}, false},
      {"authenticator secret of 256 bytes", {"u", "p", std::string(256, 'A')}, true},
      {"authenticator secret of 257 bytes", {"u", "p", std::string(257, 'A')}, false},
      {"user name that is not UTF-8", {"u\xff", "p", ""}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken anew for each row, because an accepted row replaces the stored credentials and the
    // next refusal is measured against those.
    const auto stored_before = load_credentials(dir.root(), "paper");
    const auto answer = save(dir.settings(), row.credentials);
    if (row.accepted) {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(load_credentials(dir.root(), "paper"), row.credentials);
    } else {
      EXPECT_EQ(answer.error(), "invalid_credentials");
      EXPECT_EQ(load_credentials(dir.root(), "paper"), stored_before);
    }
    // Holds for accepted rows too: saving the same settings again produces the same bytes.
    EXPECT_EQ(read_bytes(dir.file("config.json")), config_before);
  }
}

TEST_F(GatewayCommands, SaveRefusesWhatItMustNotChangeOrCannotUse) {
  struct Row {
    const char* name;
    Config settings;
    const char* error;
  };
  auto relative = dir.settings();
  relative.gatewayPath = "Applications/IB Gateway 10.30.app";
  auto missing = dir.settings();
  missing.gatewayPath = "/nowhere/IB Gateway 10.30.app";
  const std::vector<Row> rows{
      {"mode in capitals", dir.settings("Paper"), "invalid_mode"},
      {"relative path", relative, "gateway_path_must_be_absolute"},
      {"no such installation", missing, "gateway_not_installed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(save(row.settings, gateway_test::sample_credentials()).error(), row.error);
    EXPECT_FALSE(std::filesystem::exists(dir.file("config.json")));
    EXPECT_FALSE(std::filesystem::exists(dir.root() / "credentials")) << "credentials are saved after validation";
  }

  // Meant to run, even with no agent answering (a launch back-off, a halt).
  auto running = dir.settings();
  running.enabled = true;
  // Written straight through the state layer, so the refusal below has to come from the
  // configuration on disk and not from an earlier command.
  ASSERT_TRUE(state::save_config(dir.root(), running).has_value());
  const auto before = read_bytes(dir.file("config.json"));
  EXPECT_EQ(save(dir.settings(), gateway_test::sample_credentials()).error(), "stop_gateway_before_changing_settings");
  EXPECT_EQ(read_bytes(dir.file("config.json")), before);
}

// These are real, fixed ports: 4001 for live, 4002 for paper. A program already listening on 4002
// makes every paper save in this suite fail, so the tests need that port free.
TEST_F(GatewayCommands, AnotherProgramOnTheModesApiPortRefusesSaveAndStart) {
  {
    // The scope ends this listener before the paper half begins, and the paper save inside it
    // shows that only the port of the requested mode counts.
    gateway_test::Listener live(4001);
    EXPECT_EQ(save(dir.settings("live"), gateway_test::sample_credentials()).error(), "external_gateway_running");
    // Paper mode never looks at the live port.
    save_ready_to_start();
  }
  gateway_test::Listener paper(4002);
  EXPECT_EQ(save(dir.settings(), std::nullopt).error(), "external_gateway_running");
  EXPECT_EQ(start().error(), "external_gateway_running");
  EXPECT_FALSE(state::config(dir.root()).desiredRunning);
  EXPECT_TRUE(watchdog_roots.empty());
}

TEST_F(GatewayCommands, AGatewayWhoseAgentStillAnswersKeepsItsSettingsAndIsToldToStop) {
  save_ready_to_start();
  // The fake answers on the agent's socket in the root and not on an API port, so the commands
  // below meet an answering agent rather than an external gateway.
  gateway_test::FakeAgent agent(dir.root(), gateway_test::answer("login_required\n"));
  const std::string token(64, 'c');
  write_bytes(dir.file("control-token"), token);
  // The client sends only to the process named here, and the fake's socket is held by this test
  // process. The token file needs exactly 64 bytes for the same call to get through.
  write_bytes(dir.file("agent.endpoint"), std::to_string(::getpid()));

  const auto before = read_bytes(dir.file("config.json"));
  EXPECT_EQ(save(dir.settings("live"), gateway_test::sample_credentials()).error(), "gateway_is_still_stopping");
  EXPECT_EQ(start().error(), "gateway_is_still_stopping");
  EXPECT_EQ(read_bytes(dir.file("config.json")), before);
  EXPECT_TRUE(watchdog_roots.empty());
  // Meant to run as well: the answering agent is named first.
  auto running = state::config(dir.root());
  // Both reasons to refuse now apply. The expected error fixes their order: the agent is asked
  // before desiredRunning is looked at.
  running.desiredRunning = true;
  ASSERT_TRUE(state::save_config(dir.root(), running).has_value());
  EXPECT_EQ(save(dir.settings(), gateway_test::sample_credentials()).error(), "gateway_is_still_stopping");

  ASSERT_TRUE(stop_at(dir.root()).has_value());
  // One STATE each from the save, the start and the second save, then a single STOP. Stop does not
  // ask for the state first, and it succeeds although the fake answers STOP with login_required.
  EXPECT_EQ(agent.requests(), (std::vector<std::string>{token + "\tSTATE\n", token + "\tSTATE\n",
                                                         token + "\tSTATE\n", token + "\tSTOP\n"}));
  EXPECT_FALSE(state::config(dir.root()).desiredRunning);
}

TEST_F(GatewayCommands, StartMarksTheGatewayMeantToRunPublishesStartingAndStartsTheWatchdog) {
  save_ready_to_start();
  // Markers left from an earlier run. Start has to remove all three whatever they contain.
  for (const auto* name : {"halted", "agent.endpoint.exit", "desktop-stopped"}) write_bytes(dir.file(name), "x");
  // The save has just turned the guard on; clearing it lets the check after start show that start
  // sets it too.
  READONLY.store(false);

  const auto shown = start();
  ASSERT_TRUE(shown.has_value()) << shown.error();
  EXPECT_TRUE(shown->config.enabled);
  EXPECT_TRUE(shown->config.desiredRunning);
  EXPECT_EQ(shown->status.phase, "starting");
  EXPECT_TRUE(READONLY.load());
  EXPECT_EQ(watchdog_roots, std::vector<std::filesystem::path>{dir.root()});
  for (const auto* name : {"halted", "agent.endpoint.exit", "desktop-stopped"})
    EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;

  // Already meant to run: the view, and not one file touched.
  const auto config_before = read_bytes(dir.file("config.json"));
  const auto status_before = read_bytes(dir.file("status.json"));
  // Planted again as a probe: a start that did its full work would delete it, so its survival
  // shows that the second call returned early.
  write_bytes(dir.file("halted"), "authentication_failed");
  const auto again = start();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->status.phase, "starting");
  EXPECT_EQ(read_bytes(dir.file("config.json")), config_before);
  EXPECT_EQ(read_bytes(dir.file("status.json")), status_before);
  EXPECT_TRUE(std::filesystem::exists(dir.file("halted")));
  EXPECT_EQ(watchdog_roots.size(), 1u);
}

// Start stores desiredRunning and publishes "starting" before it calls the launcher, and a failed
// launch does not undo either. The caller gets the launcher's error unchanged.
TEST_F(GatewayCommands, AWatchdogThatCannotStartStillLeavesTheGatewayMeantToRun) {
  save_ready_to_start();
  watchdog_answer = std::unexpected(std::string("watchdog_start_failed"));
  EXPECT_EQ(start().error(), "watchdog_start_failed");
  EXPECT_TRUE(state::config(dir.root()).desiredRunning);
  EXPECT_EQ(state::stored_status(dir.root())->phase, "starting");
}

TEST_F(GatewayCommands, StartNeedsReadableCredentialsOfTheStoredMode) {
  save_ready_to_start();
  const auto stored = dir.root() / "credentials" / "ibkr-paper.json";
  struct Row {
    const char* name;
    std::string content;
    const char* error;
  };
  // The second content is one byte over 1 MiB and is not a valid record either, so its error shows
  // that the size is judged before the content.
  const std::vector<Row> rows{
      {"not a Credentials record", R"({"username":"u"})", "invalid_saved_credentials"},
      {"larger than the store holds", std::string(1'048'577, 'x'), "credential_too_large"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_bytes(stored, row.content);
    EXPECT_EQ(start().error(), row.error);
    EXPECT_FALSE(state::config(dir.root()).desiredRunning);
    EXPECT_FALSE(std::filesystem::exists(dir.file("status.json")));
  }
  std::filesystem::remove(stored);
  // The configuration still says credentialsSaved, yet start refuses: it goes by the stored file,
  // not by that flag.
  EXPECT_EQ(start().error(), "credentials_required");
  EXPECT_TRUE(watchdog_roots.empty());
}

TEST_F(GatewayCommands, StopKeepsTheGatewayEnabledAndReadOnly) {
  save_ready_to_start();
  ASSERT_TRUE(start().has_value());
  // No agent answers in this root, and stop still succeeds. It clears desiredRunning but leaves
  // enabled alone, which is why the guard stays on.
  const auto shown = stop_at(dir.root());
  ASSERT_TRUE(shown.has_value()) << shown.error();
  EXPECT_FALSE(shown->config.desiredRunning);
  EXPECT_TRUE(shown->config.enabled);
  EXPECT_EQ(state::stored_status(dir.root())->phase, "stopped");
  EXPECT_TRUE(READONLY.load());
}

TEST_F(GatewayCommands, StopOnANeverConfiguredRootWritesTheDefaultAndLeavesReadOnlyOff) {
  // Turned on first, so that finding it off afterwards shows stop set the guard again from the
  // configuration, here a default with enabled false.
  READONLY.store(true);
  ASSERT_TRUE(stop_at(dir.root()).has_value());
  EXPECT_EQ(read_bytes(dir.file("config.json")),
            R"({"gatewayPath":"","mode":"paper","enabled":false,"desiredRunning":false,"credentialsSaved":false,)"
            R"("acceptPaperNotice":false})");
  EXPECT_FALSE(READONLY.load());
}

TEST_F(GatewayCommands, AConfigurationThatWillNotReadKeepsTheGuardOnThroughAStop) {
  // An unfinished JSON object. Unlike a missing file, which reads as not enabled, one that cannot
  // be parsed counts as enabled, so the guard errs towards read-only.
  write_bytes(dir.file("config.json"), "{");
  ASSERT_TRUE(stop_at(dir.root()).has_value());
  EXPECT_TRUE(state::config(dir.root()).enabled);
  EXPECT_TRUE(READONLY.load());
}

TEST_F(GatewayCommands, StatusOfAReadyGatewayIsShownOnlyWhileFresh) {
  save_ready_to_start();
  ASSERT_TRUE(start().has_value());
  const auto now = gateway_test::unix_now();
  const Status ready{.phase = "ready", .mode = "paper", .port = 4002, .readonlyVerified = true,
                     .apiSessionReady = true, .checkedAt = now, .accountSuffix = "4567"};
  state::publish(dir.root(), ready);
  EXPECT_EQ(status_at(dir.root())->status, ready);

  auto stale = ready;
  // Sixteen seconds is already too old. The phase turns to "recovering" and both readiness flags
  // drop, while the time of the check and the account suffix are passed on as published.
  stale.checkedAt = now - 16;
  state::publish(dir.root(), stale);
  const auto shown = status_at(dir.root())->status;
  EXPECT_EQ(shown.phase, "recovering");
  EXPECT_FALSE(shown.readonlyVerified);
  EXPECT_FALSE(shown.apiSessionReady);
  EXPECT_EQ(shown.checkedAt, stale.checkedAt);
  EXPECT_EQ(shown.accountSuffix, "4567");
}

TEST_F(GatewayCommands, WithoutARootEveryCommandIsUnavailable) {
  EXPECT_EQ(save_at(std::nullopt, dir.settings(), gateway_test::sample_credentials()).error(),
            "gateway_manager_unavailable");
  EXPECT_EQ(start_at(std::nullopt).error(), "gateway_manager_unavailable");
  EXPECT_EQ(stop_at(std::nullopt).error(), "gateway_manager_unavailable");
  EXPECT_EQ(status_at(std::nullopt).error(), "gateway_manager_unavailable");
  // This call is judged by its effect alone: without a root it must return quietly.
  explicit_quit_at(std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(dir.root()));
}

TEST_F(GatewayCommands, ExplicitQuitTellsTheWatchdogThenStops) {
  save_ready_to_start();
  ASSERT_TRUE(start().has_value());
  explicit_quit_at(dir.root());
  // Start removes this same marker, so it lasts only until the user starts the gateway again.
  EXPECT_EQ(read_bytes(dir.file("desktop-stopped")), "user_quit");
  EXPECT_FALSE(state::config(dir.root()).desiredRunning);
  EXPECT_EQ(state::stored_status(dir.root())->phase, "stopped");
}

// A holder that ends by exception may have left the state half changed: nothing takes CONTROL
// again. Run in a child process, since the mark lasts for the life of the process.
TEST_F(GatewayCommands, AControlHolderThatEndedByExceptionLeavesEveryCommandBusy) {
  // _Exit skips destructors, so the child does not clean up the temporary root that the parent
  // still uses. Code 2 means CONTROL could not be taken at all, 1 that some command was not busy
  // or a config file was written, 0 that all held.
  EXPECT_EXIT(
      {
        try {
          // The holder has to live inside the try block: it is its destruction while the exception
          // unwinds that leaves CONTROL marked.
          auto hold = take_control();
          if (!hold) std::_Exit(2);
          throw std::runtime_error("pass failed");
        } catch (const std::runtime_error&) {
        }
        const bool busy = take_control().error() == "gateway_manager_busy" &&
                          save_at(dir.root(), dir.settings(), gateway_test::sample_credentials()).error() ==
                              "gateway_manager_busy" &&
                          start_at(dir.root()).error() == "gateway_manager_busy" &&
                          stop(dir.root()).error() == "gateway_manager_busy" &&
                          !std::filesystem::exists(dir.file("config.json"));
        std::_Exit(busy ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(GatewayCommands, TheWatchdogRunsDetachedWithNullStreams) {
  save_ready_to_start();
  const auto shown = start_at(dir.root());
  ASSERT_TRUE(shown.has_value()) << shown.error();
  // Nothing of the watchdog is left to wait for: it is not our child.
  const auto waited = ::waitpid(-1, nullptr, WNOHANG);
  // Saved at once, before the EXPECT macros can run code that changes errno. With WNOHANG a child
  // still running would give 0; -1 with ECHILD means there is no child at all, not even a finished
  // one.
  const int cause = errno;
  EXPECT_EQ(waited, -1);
  EXPECT_EQ(cause, ECHILD);

  const auto word = dir.file(gateway_test::WATCHDOG_WORD);
  // With no child to wait for, the watchdog's own file is the only sign that it ran. Up to 600
  // rounds of 100 ms allow it a minute.
  for (int i = 0; i < 600 && !std::filesystem::exists(word); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read_bytes(word), "args --desktop-watchdog " + dir.root().string() +
                                  "\nstdin /dev/null\nstdout /dev/null\nstderr /dev/null\nsession-leader yes\n");

  // Detaching must not hide a failed launch: a program that does not exist is still reported to
  // the caller.
  EXPECT_EQ(start_watchdog_from("/nowhere/vrl", dir.root()).error(), "watchdog_start_failed");
}

}  // namespace
}  // namespace managed_gateway
