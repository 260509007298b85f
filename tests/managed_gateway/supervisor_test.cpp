// The supervision pass over fake parts and a fake clock: nothing here waits or starts a process.
#include "managed_gateway/supervisor.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "managed_gateway/managed_gateway.hpp"
#include "managed_gateway/state_files.hpp"
#include "support/temporary_folder.hpp"

namespace managed_gateway::supervisor {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// One started gateway as the fake sees it: alive until the test ends it.
struct FakeGateway {
  bool alive = true;
  // What the agent answers STATE with while the gateway is alive; none: not up yet.
  std::optional<std::string> word;
};

class Supervision : public ::testing::Test {
 protected:
  // A fresh folder each time, so that a test may start over within itself.
  void SetUp() override {
    folder_.emplace("vrl-supervisor");
    root_ = folder_->path();
    save(state::Config{.gatewayPath = "/opt/ibgateway", .mode = "paper", .enabled = true, .desiredRunning = true});
    state_ = initial(now_);
  }
  void TearDown() override { folder_.reset(); }

  void save(const state::Config& config) { ASSERT_TRUE(state::save_config(root_, config)); }

  Parts parts() {
    Parts p;
    p.now = [this] { return now_; };
    p.sleep = [this](Clock::duration d) { now_ += d; };
    p.under_control = [this](const std::function<void()>& body) {
      if (control_broken_) return false;
      body();
      return true;
    };
    p.agent = [this](const fs::path&, std::string_view command) -> std::expected<std::string, std::string> {
      commands_.emplace_back(command);
      sent_at_.emplace_back(command, now_);
      if (gateways_.empty() || !gateways_.back()->alive || !gateways_.back()->word)
        return std::unexpected(std::string("agent_starting"));
      if (command == "STATE") return *gateways_.back()->word;
      const auto word = std::string(command.substr(0, command.find('\t')));
      if (auto reply = replies_.find(word); reply != replies_.end()) return reply->second;
      return std::string("ok");
    };
    p.agent_process_alive = [this](const fs::path&) { return !gateways_.empty() && gateways_.back()->alive; };
    p.port_accepts = [this](std::uint16_t port) {
      ports_asked_.push_back(port);
      return port_busy_;
    };
    p.validate = [this](const state::Config&) -> std::expected<fs::path, std::string> {
      if (validate_error_) return std::unexpected(*validate_error_);
      return fs::path("/opt/ibgateway/ibgateway");
    };
    p.load_credentials = [this](const fs::path&, std::string_view) -> std::expected<state::Credentials, std::string> {
      if (!credentials_) return std::unexpected(std::string("credentials_required"));
      return *credentials_;
    };
    p.stop = [this](const fs::path&) { ++stops_; };
    p.probe = [this](const state::Config& config, const fs::path&) {
      ++probes_;
      auto status = state::new_status(config, probe_ready_ ? "ready" : "api_unavailable");
      status.readonlyVerified = true;
      status.apiSessionReady = probe_ready_;
      if (probe_ready_) status.accountSuffix = "4567";
      return status;
    };
    p.close_probe = [this] { ++probe_closes_; };
    p.agent_archive = [] { return std::string_view("PK-agent"); };
    p.start = [this](const launch::Command& command) -> std::optional<ExitQuery> {
      if (start_fails_) return std::nullopt;
      starts_.push_back(command);
      start_times_.push_back(now_);
      auto gateway = std::make_shared<FakeGateway>();
      gateway->word = word_at_start_;
      gateways_.push_back(gateway);
      return ExitQuery([gateway]() -> std::optional<bool> { return !gateway->alive; });
    };
    return p;
  }

  // Steps the clock and runs one pass.
  void step(Clock::duration by = seconds(1)) {
    now_ += by;
    auto p = parts();
    ASSERT_TRUE(pass(root_, p, state_));
  }

  std::string phase() const {
    auto status = state::stored_status(root_);
    return status ? status->phase : "(none)";
  }
  std::optional<std::string> halted() const {
    std::ifstream in(root_ / state::HALTED_FILE, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<Instant> sent(std::string_view word) const {
    std::vector<Instant> at;
    for (const auto& [command, when] : sent_at_)
      if (command.substr(0, command.find('\t')) == word) at.push_back(when);
    return at;
  }
  FakeGateway& gateway() { return *gateways_.back(); }

  std::optional<test_support::TemporaryFolder> folder_;
  fs::path root_;
  Instant now_ = Instant{} + std::chrono::hours(1);
  State state_;
  bool control_broken_ = false;
  bool port_busy_ = false;
  bool start_fails_ = false;
  bool probe_ready_ = true;
  std::optional<std::string> word_at_start_;
  std::optional<std::string> validate_error_;
  std::optional<state::Credentials> credentials_;
  std::map<std::string, std::string> replies_;
  std::vector<std::string> commands_;
  std::vector<std::pair<std::string, Instant>> sent_at_;
  std::vector<std::uint16_t> ports_asked_;
  std::vector<launch::Command> starts_;
  std::vector<Instant> start_times_;
  std::vector<std::shared_ptr<FakeGateway>> gateways_;
  int stops_ = 0;
  int probes_ = 0;
  int probe_closes_ = 0;
};

TEST(BackOff, DoublesFromTenSecondsUpToFiveMinutes) {
  const std::vector<std::pair<std::uint32_t, long>> rows{{0, 5},   {1, 10},  {2, 20},  {3, 40},
                                                         {4, 80},  {5, 160}, {6, 300}, {7, 300},
                                                         {40, 300}};
  for (const auto& [count, pause] : rows) {
    SCOPED_TRACE(count);
    EXPECT_EQ(back_off(count), seconds(pause));
  }
}

// After one proven session the budget never runs out, and the pause grows from the start of the
// previous gateway: 10 s (after the session), then 10, 20, 40, 80, 160 and 300 s from then on.
TEST_F(Supervision, RestartsOfGatewaysThatEndByThemselvesBackOffFromThePreviousStart) {
  word_at_start_ = "readonly_verified";
  step(PASS_INTERVAL);
  ASSERT_EQ(starts_.size(), 1u);
  gateway().word = "readonly_verified";
  step(PASS_INTERVAL);
  EXPECT_EQ(phase(), "ready");
  EXPECT_TRUE(state_.ever_ready);
  gateway().alive = false;
  probe_ready_ = false;
  word_at_start_ = "busy";
  bool recovering_seen = false;
  while (starts_.size() < 10 && now_ < start_times_.front() + std::chrono::hours(1)) {
    const auto before = starts_.size();
    step(PASS_INTERVAL);
    if (starts_.size() == before) {
      recovering_seen = recovering_seen || phase() == "recovering";
      continue;
    }
    // The new gateway's agent answers once, then the process ends by itself.
    step(PASS_INTERVAL);
    ASSERT_EQ(phase(), "busy");
    gateway().alive = false;
  }
  ASSERT_EQ(starts_.size(), 10u);
  std::vector<long> gaps;
  for (std::size_t i = 1; i < start_times_.size(); ++i)
    gaps.push_back(std::chrono::duration_cast<seconds>(start_times_[i] - start_times_[i - 1]).count());
  EXPECT_EQ(gaps, (std::vector<long>{10, 10, 20, 40, 80, 160, 300, 300, 300}));
  EXPECT_TRUE(recovering_seen);
  EXPECT_EQ(halted(), std::nullopt);
}

// Starts that never reach a session: the sixth is made and then, in the same pass, halted; the
// sixth process is left running and nothing more is sent or started.
TEST_F(Supervision, SixthStartWithoutAProvenSessionExhaustsTheBudget) {
  word_at_start_ = "login_required";
  credentials_ = state::Credentials{.username = "u", .password = "p"};
  for (int i = 0; i < 5000 && !halted(); ++i) {
    const auto before = starts_.size();
    step(PASS_INTERVAL);
    if (starts_.size() != before) {
      if (halted()) break;
      EXPECT_EQ(phase(), "starting");
      step(PASS_INTERVAL);
      EXPECT_EQ(phase(), "login_required");
      gateway().alive = false;
    }
  }
  ASSERT_EQ(halted(), "restart_budget_exhausted");
  EXPECT_EQ(starts_.size(), 6u);
  EXPECT_EQ(phase(), "restart_budget_exhausted");
  EXPECT_TRUE(gateway().alive);
  const auto sent_before = commands_.size();
  for (int i = 0; i < 400; ++i) step();
  EXPECT_EQ(starts_.size(), 6u);
  EXPECT_EQ(commands_.size(), sent_before);
  EXPECT_EQ(phase(), "restart_budget_exhausted");
}

TEST_F(Supervision, GatewayAlreadyOnThePortHaltsWithoutStartingOrWritingAnything) {
  port_busy_ = true;
  step();
  EXPECT_TRUE(starts_.empty());
  EXPECT_EQ(ports_asked_, std::vector<std::uint16_t>{4002});
  EXPECT_EQ(halted(), "external_gateway_running");
  EXPECT_EQ(phase(), "external_gateway_running");
  EXPECT_FALSE(fs::exists(root_ / state::CONTROL_TOKEN_FILE));
  EXPECT_FALSE(fs::exists(root_ / "paper"));
  step();
  EXPECT_EQ(ports_asked_.size(), 1u);
  EXPECT_EQ(commands_, std::vector<std::string>{"STATE"});
}

TEST_F(Supervision, LiveModeLooksAtTheLivePort) {
  save(state::Config{.gatewayPath = "/opt/ibgateway", .mode = "live", .enabled = true, .desiredRunning = true});
  port_busy_ = true;
  step();
  EXPECT_EQ(ports_asked_, std::vector<std::uint16_t>{4001});
}

// Reported on every pass: a retry 15 s after the first report, 30 s after the first report
// following it, 60 s after the next; the first report after the third retry halts.
TEST_F(Supervision, NetworkLoginRetriesWaitLongerEachTimeAndThenHalt) {
  word_at_start_ = "login_connection_failed";
  step();
  ASSERT_EQ(starts_.size(), 1u);
  const auto first_report = now_ + seconds(1);
  for (int i = 0; i < 200 && !halted(); ++i) {
    step();
    if (!halted()) {
      EXPECT_EQ(phase(), "login_connection_failed");
    }
  }
  const auto retries = sent("RETRY_NETWORK_LOGIN");
  ASSERT_EQ(retries.size(), 3u);
  EXPECT_EQ(retries[0], first_report + seconds(15));
  EXPECT_EQ(retries[1], retries[0] + seconds(1) + seconds(30));
  EXPECT_EQ(retries[2], retries[1] + seconds(1) + seconds(60));
  EXPECT_EQ(halted(), "login_network_retry_exhausted");
  EXPECT_EQ(phase(), "login_network_retry_exhausted");
  EXPECT_EQ(now_, retries[2] + seconds(1));
}

// Other states in between keep the deadline; a proven session clears the count.
TEST_F(Supervision, NetworkRetryDeadlineSurvivesOtherStatesAndAProvenSessionResetsTheCount) {
  word_at_start_ = "login_connection_failed";
  step();
  step();  // the first report: the deadline is 15 s from here
  const auto first_report = now_;
  gateway().word = "authentication_pending";
  for (int i = 0; i < 20; ++i) step();
  gateway().word = "login_connection_failed";
  step();
  ASSERT_EQ(sent("RETRY_NETWORK_LOGIN").size(), 1u);
  EXPECT_EQ(sent("RETRY_NETWORK_LOGIN")[0], first_report + seconds(21));
  EXPECT_EQ(state_.network_retries, 1u);

  gateway().word = "readonly_verified";
  step();
  EXPECT_EQ(state_.network_retries, 0u);
  EXPECT_EQ(state_.retry_deadline, std::nullopt);
}

TEST_F(Supervision, SilentAgentOfARunningProcessIsStartingUntilTheStartLimitThenHalts) {
  step();
  ASSERT_EQ(starts_.size(), 1u);
  const auto started = now_;
  while (now_ - started <= AGENT_START_LIMIT) {
    EXPECT_EQ(phase(), "starting");
    step();
  }
  EXPECT_EQ(halted(), "agent_start_timeout");
  EXPECT_EQ(starts_.size(), 1u);
  EXPECT_TRUE(gateway().alive);
}

// Ten minutes after a start, a ready gateway whose agent stops answering for a while (another
// user stalling it once did this) is a lost session to ask again, never a start that timed out;
// the process is left running and its next answer is acted on.
TEST_F(Supervision, SilentAgentOfAGatewayThatWasReadyIsAskedAgainNeverAStartTimeout) {
  word_at_start_ = "readonly_verified";
  step();
  step();
  ASSERT_EQ(phase(), "ready");
  for (int i = 0; i < 300; ++i) step(PASS_INTERVAL);
  gateway().word.reset();
  for (int i = 0; i < 120; ++i) {
    step(PASS_INTERVAL);
    ASSERT_EQ(phase(), "recovering");
  }
  EXPECT_EQ(halted(), std::nullopt);
  EXPECT_EQ(starts_.size(), 1u);
  EXPECT_TRUE(gateway().alive);
  gateway().word = "readonly_verified";
  step(PASS_INTERVAL);
  EXPECT_EQ(phase(), "ready");

  // The same for a gateway left running by an earlier desktop process, which this loop holds no
  // handle of: asked again while its process is there, started anew once it has gone.
  state_ = initial(now_);
  step(PASS_INTERVAL);
  ASSERT_EQ(phase(), "ready");
  gateway().word.reset();
  step(PASS_INTERVAL);
  EXPECT_EQ(phase(), "recovering");
  EXPECT_EQ(starts_.size(), 1u);
  gateway().alive = false;
  step(PASS_INTERVAL);
  EXPECT_EQ(starts_.size(), 2u);
  EXPECT_EQ(phase(), "starting");
  EXPECT_EQ(halted(), std::nullopt);
}

// A launcher that ends at once before its agent answered: "starting" until 120 s have passed,
// then a new start (its 10 s back-off is long over).
TEST_F(Supervision, LauncherThatEndsBeforeTheAgentAnsweredIsStartedAgainAfterTheStartLimit) {
  step();
  const auto started = now_;
  gateway().alive = false;
  while (starts_.size() == 1) {
    ASSERT_LT(now_ - started, AGENT_START_LIMIT);
    EXPECT_EQ(phase(), "starting");
    step();
  }
  EXPECT_EQ(now_ - started, AGENT_START_LIMIT);
  EXPECT_EQ(phase(), "starting");
}

TEST_F(Supervision, UserQuitStopsTheGatewayForGoodButAnyOtherExitTextDoesNot) {
  word_at_start_ = "readonly_verified";
  step();
  step();
  ASSERT_TRUE(state_.ever_ready);
  gateway().alive = false;
  {
    std::ofstream(root_ / state::AGENT_ENDPOINT_EXIT_FILE, std::ios::binary) << "user_quit\n";
  }
  step(seconds(20));
  EXPECT_EQ(stops_, 0);
  EXPECT_EQ(starts_.size(), 2u);

  gateway().alive = false;
  {
    std::ofstream(root_ / state::AGENT_ENDPOINT_EXIT_FILE, std::ios::binary) << "user_quit";
  }
  step(seconds(20));
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(starts_.size(), 2u);
  EXPECT_FALSE(state_.child.has_value());
  EXPECT_FALSE(state_.ever_ready);
}

// A FIFO at a file the pass reads is not waited on: the pass goes on as if the file were not
// readable, and the control mutex is let go.
TEST_F(Supervision, AFifoAtTheHaltOrExitFileDoesNotHoldThePass) {
  word_at_start_ = "readonly_verified";
  step();
  step();
  ASSERT_EQ(phase(), "ready");
  ASSERT_EQ(::mkfifo((root_ / state::HALTED_FILE).c_str(), 0600), 0);
  step(PASS_INTERVAL);
  EXPECT_EQ(phase(), "ready");
  gateway().word.reset();
  ASSERT_EQ(::mkfifo((root_ / state::AGENT_ENDPOINT_EXIT_FILE).c_str(), 0600), 0);
  step(PASS_INTERVAL);
  EXPECT_EQ(phase(), "recovering");
  EXPECT_EQ(stops_, 0);
}

TEST_F(Supervision, HaltedGatewayOnlyRepublishesItsReason) {
  {
    std::ofstream(root_ / state::HALTED_FILE, std::ios::binary) << "authentication_failed\n";
  }
  for (int i = 0; i < 3; ++i) {
    step();
    EXPECT_EQ(phase(), "authentication_failed");
  }
  EXPECT_TRUE(commands_.empty());
  EXPECT_TRUE(starts_.empty());
  EXPECT_GE(probe_closes_, 3);
}

TEST_F(Supervision, GatewayNotMeantToRunIsLeftAloneAndNothingIsPublished) {
  word_at_start_ = "readonly_verified";
  step();
  step();
  const auto published = state::stored_status(root_);
  save(state::Config{.gatewayPath = "/opt/ibgateway", .mode = "paper", .enabled = true, .desiredRunning = false});
  gateway().alive = false;
  const auto sent_before = commands_.size();
  for (int i = 0; i < 200; ++i) step();
  EXPECT_EQ(commands_.size(), sent_before);
  EXPECT_EQ(starts_.size(), 1u);
  EXPECT_EQ(state::stored_status(root_), published);
  EXPECT_TRUE(state_.child.has_value());
}

TEST_F(Supervision, FailedValidationHaltsWithItsCodeAndCountsNoStart) {
  validate_error_ = "gateway_not_installed";
  step();
  EXPECT_EQ(halted(), "gateway_not_installed");
  EXPECT_EQ(state_.launch_count, 0u);
  EXPECT_TRUE(starts_.empty());

  fs::remove(root_ / state::HALTED_FILE);
  validate_error_.reset();
  start_fails_ = true;
  step();
  EXPECT_EQ(halted(), "gateway_launch_failed");
  EXPECT_EQ(state_.launch_count, 0u);
}

TEST_F(Supervision, BrokenControlEndsSupervision) {
  control_broken_ = true;
  auto p = parts();
  const auto started = now_;
  supervise(root_, p);
  EXPECT_EQ(now_ - started, PASS_INTERVAL);
  EXPECT_TRUE(commands_.empty());
}

// The loop over several passes: what it waits for between them while no gateway is meant to run.
// The waits are recorded and take the clock forward by what they were allowed; the control breaks
// after five passes.
struct LoopRecord {
  std::vector<Clock::duration> waits;
  int passes = 0;
};

TEST_F(Supervision, WithNothingMeantToRunTheLoopWaitsForTheConfigurationInsteadOfReadingItEveryPass) {
  struct Row {
    const char* name;
    state::Config config;
    // A gateway started by the loop whose launcher still runs when it is stopped.
    bool launcher_running;
    std::size_t waits;
  };
  const std::vector<Row> rows{
      {"an empty configuration", state::Config{}, false, 5},
      {"enabled but stopped", state::Config{.gatewayPath = "/opt/ibgateway", .mode = "paper", .enabled = true}, false, 5},
      {"stopped with its launcher still running", state::Config{.gatewayPath = "/opt/ibgateway", .mode = "paper", .enabled = true}, true, 0},
      {"meant to run", state::Config{.gatewayPath = "/opt/ibgateway", .mode = "paper", .enabled = true, .desiredRunning = true}, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    // With a launcher, the loop's first pass starts one, and the gateway is stopped after it.
    word_at_start_ = "login_required";
    if (!row.launcher_running) save(row.config);
    LoopRecord record;
    auto p = parts();
    p.under_control = [&](const std::function<void()>& body) {
      if (++record.passes > 5) return false;
      body();
      if (row.launcher_running && record.passes == 1) {
        EXPECT_EQ(starts_.size(), 1u);
        save(row.config);
      }
      return true;
    };
    p.await_config_change = [&](const fs::path& root, Clock::duration longest) {
      EXPECT_EQ(root, root_);
      record.waits.push_back(longest);
      now_ += longest;
    };
    supervise(root_, p);
    // The first pass follows the first pause; each later one follows a wait when idle.
    EXPECT_EQ(record.waits.size(), row.waits);
    if (row.launcher_running) EXPECT_TRUE(gateway().alive);
    for (const auto wait : record.waits) EXPECT_EQ(wait, IDLE_WAIT_LIMIT);
    TearDown();
  }
}

TEST_F(Supervision, ActivePassSetsTheReadOnlyFlag) {
  READONLY.store(false);
  step();
  EXPECT_TRUE(READONLY.load());
}

// What each state word leads to in one pass: the commands sent after STATE, the published
// phase, and the halt, if any.
TEST_F(Supervision, StateWordsDriveTheLoginAndTheSettings) {
  struct Row {
    const char* name;
    std::string word;
    std::optional<state::Credentials> credentials;
    std::map<std::string, std::string> replies;
    seconds since_start;
    state::Config config;
    std::vector<std::string> commands;
    std::string phase;
    std::optional<std::string> halt;
  };
  const state::Config paper{.gatewayPath = "/g", .mode = "paper", .enabled = true, .desiredRunning = true};
  auto accepting = paper;
  accepting.acceptPaperNotice = true;
  auto live_accepting = accepting;
  live_accepting.mode = "live";
  const state::Credentials login{.username = " user ", .password = "pä\tss", .totp = " JBSWY3DPEHPK3PXP "};
  const state::Credentials blank_secret{.username = "user", .password = "pw", .totp = "   "};
  const std::vector<Row> rows{
      {"login sends mode, user and password in Base64, untrimmed", "login_required", login, {}, seconds(5), paper,
       {"LOGIN\tpaper\tIHVzZXIg\tcMOkCXNz"}, "login_required", std::nullopt},
      {"login without credentials halts", "login_required", std::nullopt, {}, seconds(5), paper, {},
       "credentials_required", "credentials_required"},
      {"unsupported login halts", "login_required", login, {{"LOGIN", "unsupported_login"}}, seconds(5), paper,
       {"LOGIN\tpaper\tIHVzZXIg\tcMOkCXNz"}, "unsupported_login", "unsupported_login"},
      {"second factor sends the stored secret", "second_factor_required", login, {}, seconds(5), paper,
       {"TOTP\tIEpCU1dZM0RQRUhQSzNQWFAg"}, "second_factor_required", std::nullopt},
      {"a secret of spaces sends nothing", "second_factor_required", blank_secret, {}, seconds(5), paper, {},
       "second_factor_required", std::nullopt},
      {"second factor without credentials only publishes", "second_factor_required", std::nullopt, {}, seconds(5),
       paper, {}, "second_factor_required", std::nullopt},
      {"a secret the agent cannot use halts", "second_factor_required", login,
       {{"TOTP", "invalid_authenticator_secret"}}, seconds(5), paper, {"TOTP\tIEpCU1dZM0RQRUhQSzNQWFAg"},
       "invalid_authenticator_secret", "invalid_authenticator_secret"},
      {"configuration is asked for", "configuration_required", std::nullopt, {}, seconds(300), paper, {"CONFIGURE"},
       "configuration_required", std::nullopt},
      {"configuration past its limit halts", "configuration_required", std::nullopt, {}, seconds(301), paper, {},
       "configuration_timeout", "configuration_timeout"},
      {"unsupported configuration halts", "configuration_required", std::nullopt,
       {{"CONFIGURE", "unsupported_configuration"}}, seconds(5), paper, {"CONFIGURE"}, "unsupported_configuration",
       "unsupported_configuration"},
      {"read-only setting not verified halts", "configuration_required", std::nullopt,
       {{"CONFIGURE", "readonly_verification_failed"}}, seconds(5), paper, {"CONFIGURE"},
       "readonly_verification_failed", "readonly_verification_failed"},
      {"authentication pending within its limit", "authentication_pending", std::nullopt, {}, seconds(240), paper, {},
       "authentication_pending", std::nullopt},
      {"authentication pending past its limit halts", "authentication_pending", std::nullopt, {}, seconds(241), paper,
       {}, "authentication_timeout", "authentication_timeout"},
      {"paper notice accepted when allowed", "paper_notice_requires_confirmation", std::nullopt, {}, seconds(5),
       accepting, {"ACCEPT_PAPER_NOTICE\tpaper"}, "paper_notice_requires_confirmation", std::nullopt},
      {"paper notice not accepted unasked", "paper_notice_requires_confirmation", std::nullopt, {}, seconds(5), paper,
       {}, "paper_notice_requires_confirmation", std::nullopt},
      {"paper notice not accepted in live mode", "paper_notice_requires_confirmation", std::nullopt, {}, seconds(5),
       live_accepting, {}, "paper_notice_requires_confirmation", std::nullopt},
      {"authentication failed halts", "authentication_failed", std::nullopt, {}, seconds(5), paper, {},
       "authentication_failed", "authentication_failed"},
      {"other words are only published", "user_action_required", std::nullopt, {}, seconds(5), paper, {},
       "user_action_required", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    save(row.config);
    step();
    ASSERT_EQ(starts_.size(), 1u);
    gateway().word = row.word;
    credentials_ = row.credentials;
    replies_ = row.replies;
    commands_.clear();
    now_ = start_times_.front() + row.since_start;
    auto p = parts();
    ASSERT_TRUE(pass(root_, p, state_));
    ASSERT_FALSE(commands_.empty());
    EXPECT_EQ(commands_.front(), "STATE");
    EXPECT_EQ(std::vector<std::string>(commands_.begin() + 1, commands_.end()), row.commands);
    EXPECT_EQ(phase(), row.phase);
    EXPECT_EQ(halted(), row.halt);
    starts_.clear();
    start_times_.clear();
    gateways_.clear();
    sent_at_.clear();
  }
}

TEST_F(Supervision, ProvenSessionIsPublishedAndResetsTheStartCount) {
  word_at_start_ = "readonly_verified";
  step();
  EXPECT_EQ(state_.launch_count, 1u);
  step();
  EXPECT_EQ(state_.launch_count, 0u);
  auto status = state::stored_status(root_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, "ready");
  EXPECT_TRUE(status->readonlyVerified);
  EXPECT_TRUE(status->apiSessionReady);
  EXPECT_EQ(status->accountSuffix, "4567");

  probe_ready_ = false;
  step();
  EXPECT_EQ(phase(), "api_unavailable");
  EXPECT_TRUE(state_.ever_ready);
}

}  // namespace
}  // namespace managed_gateway::supervisor
