// The real agent jar inside the fake gateway's windows, on a private X display, driven by the
// real client the way the supervisor drives it. Run through under_private_display.sh.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/subprocess.hpp"
#include "managed_gateway/agent.hpp"
#include "support/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_test::Subprocess;
using namespace std::chrono_literals;

const std::string TOKEN = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// Fake login and authenticator secret, and their Base64 forms as the supervisor sends them.
const std::string USER_B64 = "ZmFrZS11c2Vy";          // fake-user
const std::string PASSWORD_B64 = "ZmFrZS1wYXNzd29yZA==";  // fake-password
const std::string SECRET = "JBSWY3DPEHPK3PXPJBSWY3DP";
const std::string SECRET_B64 = "SkJTV1kzRFBFSFBLM1BYUEpCU1dZM0RQ";
const std::string SHORT_SECRET_B64 = "SkJTV1kzRFBFSFBLM1BY";  // 15 Base32 characters: 9 bytes
const std::string LOGIN_PAPER = "LOGIN\tpaper\t" + USER_B64 + "\t" + PASSWORD_B64;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class GatewayWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under_private_display.sh)";
    settings_ = root_ / "paper" / "settings";
    fs::create_directories(settings_);
    fs::create_directories(root_ / "actions");
    std::ofstream(root_ / "control-token", std::ios::binary) << TOKEN;
  }
  void TearDown() override {
    if (gateway_) {
      (void)managed_gateway::agent(root_, "STOP");
      gateway_->wait(20s);
      gateway_.reset();
    }
  }

  // The fake gateway through its launcher, with the agent injected as the launch injects it.
  void launch(std::map<std::string, std::string> scenario) {
    scenario["JAVA_TOOL_OPTIONS"] = std::string("-javaagent:\"") + VRL_GATEWAY_AGENT_JAR + "\" -Duser.home=\"" +
                                    root_.string() + "\"";
    scenario["VRL_GATEWAY_TOKEN"] = TOKEN;
    scenario["VRL_GATEWAY_ENDPOINT"] = (root_ / "agent.endpoint").string();
    scenario["VRL_GATEWAY_SETTINGS"] = settings_.string();
    scenario["FAKE_GATEWAY_EVENTS"] = (root_ / "events").string();
    scenario["FAKE_GATEWAY_ACTIONS"] = (root_ / "actions").string();
    scenario["FAKE_GATEWAY_JAVA"] = VRL_JAVA;
    gateway_ = std::make_unique<Subprocess>(std::vector<std::string>{VRL_FAKE_GATEWAY_LAUNCHER, settings_.string()},
                                            scenario);
    for (int i = 0; i < 1200 && !fs::exists(root_ / "agent.endpoint"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(root_ / "agent.endpoint")) << gateway_->standard_error();
  }

  // Every request is also timed: one that the agent held (answered "busy", or after a second
  // or more) is noted in `held_`, with its command word.
  std::string send(std::string_view command) const {
    const auto started = std::chrono::steady_clock::now();
    auto answer = managed_gateway::agent(root_, command);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    auto reply = answer ? *answer : "error:" + answer.error();
    if (reply == "busy" || took >= 1s)
      held_.push_back(std::string(command.substr(0, command.find('\t'))) + ": " + reply + " after " +
                      std::to_string(took.count()) + " ms");
    return reply;
  }

  // Asks STATE until it gives `word`; false when it never does within a minute.
  bool await_state(std::string_view word) const {
    for (int i = 0; i < 300; ++i) {
      if (send("STATE") == word) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Sends the command until its reply is one of `final_words` ("configuring" and the like are
  // steps on the way); the last reply.
  std::string repeat(std::string_view command, const std::vector<std::string>& final_words) const {
    std::string reply;
    for (int i = 0; i < 300; ++i) {
      reply = send(command);
      if (std::find(final_words.begin(), final_words.end(), reply) != final_words.end()) return reply;
      std::this_thread::sleep_for(200ms);
    }
    return reply;
  }

  // A paper login from the login window to the main window, for scenarios about what follows.
  void log_in() const {
    ASSERT_TRUE(await_state("login_required"));
    ASSERT_EQ(send(LOGIN_PAPER), "authentication_pending");
  }

  std::vector<std::string> events() const { return lines_of(read_file(root_ / "events")); }
  bool saw(const std::string& event) const {
    const auto all = events();
    return std::find(all.begin(), all.end(), event) != all.end();
  }
  // The agent presses a button only after its answer, so what the press does comes a moment
  // after the reply: waits, at most ten seconds, for the gateway to tell of `event`.
  bool await_event(const std::string& event) const {
    for (int i = 0; i < 200; ++i) {
      if (saw(event)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void user(const std::string& action) const { std::ofstream(root_ / "actions" / action) << ""; }

  // What the supervisor does for each state word, until the gateway is configured read-only or
  // halted; the states met on the way, a run of one word once, in order.
  std::vector<std::string> drive_to_readonly() const {
    std::vector<std::string> seen;
    for (int pass = 0; pass < 300; ++pass) {
      const auto state = send("STATE");
      if (seen.empty() || seen.back() != state) seen.push_back(state);
      if (state == "readonly_verified") break;
      std::string reply;
      if (state == "login_required") reply = send(LOGIN_PAPER);
      else if (state == "second_factor_required") reply = send("TOTP\t" + SECRET_B64);
      else if (state == "paper_notice_requires_confirmation") {
        // Only the one exact form accepts the notice.
        for (const char* wrong : {"ACCEPT_PAPER_NOTICE\tlive", "ACCEPT_PAPER_NOTICE\tpaper\tpaper", "ACCEPT_PAPER_NOTICE"})
          seen.push_back(std::string(wrong).substr(std::min<std::size_t>(20, std::strlen(wrong))) + ":" + send(wrong));
        // A press comes after its command, but before the next one: one more request first.
        (void)send("STATE");
        seen.push_back(saw("notice accepted") ? "pressed early" : "untouched");
        reply = send("ACCEPT_PAPER_NOTICE\tpaper");
      }
      else if (state == "configuration_required") reply = send("CONFIGURE");
      // The supervisor's halts; any other reply (such as "user_action_required" to a CONFIGURE
      // that meets the second-factor dialog) only waits for the next pass.
      for (const char* halt : {"unsupported_login", "invalid_authenticator_secret", "unsupported_configuration",
                               "readonly_verification_failed"}) {
        if (reply == halt) {
          seen.push_back(std::string("halt:") + halt);
          return seen;
        }
      }
      if (state == "authentication_failed") {
        seen.push_back("halt:authentication_failed");
        return seen;
      }
      std::this_thread::sleep_for(200ms);
    }
    return seen;
  }

  test_support::TemporaryFolder folder_{"vrl-agent-window"};
  const fs::path& root_ = folder_.path();
  fs::path settings_;
  std::unique_ptr<Subprocess> gateway_;
  mutable std::vector<std::string> held_;
};

TEST_F(GatewayWindows, PaperLoginThroughModeSecondFactorAndNoticeEndsReadOnlyVerified) {
  launch({{"FAKE_GATEWAY_SECOND_FACTOR", "authenticator"}, {"FAKE_GATEWAY_TOTP_SECRET", SECRET},
          {"FAKE_GATEWAY_PAPER_NOTICE", "1"}});
  ASSERT_TRUE(await_state("login_required"));

  // Live is selected at first: the first LOGIN only switches the mode and fills nothing.
  EXPECT_EQ(send(LOGIN_PAPER), "mode_selected");
  EXPECT_TRUE(await_event("mode paper"));
  EXPECT_FALSE(saw("user field filled"));
  EXPECT_EQ(send(LOGIN_PAPER), "authentication_pending");
  EXPECT_EQ(send(LOGIN_PAPER), "authentication_pending")
      << "a third login touches nothing";

  const auto seen = drive_to_readonly();
  ASSERT_EQ(seen.back(), "readonly_verified") << ::testing::PrintToString(seen) << ::testing::PrintToString(events());
  EXPECT_EQ(held_, std::vector<std::string>{}) << "the agent's own presses held a request";
  // The gateway may show nothing for a moment between two windows, so a word can come early too;
  // what counts is the order of the steps.
  const auto after = [&](std::ptrdiff_t from, const std::string& word) {
    return std::find(seen.begin() + from, seen.end(), word) - seen.begin();
  };
  const auto factor = after(0, "second_factor_required");
  const auto notice = after(factor, "paper_notice_requires_confirmation");
  const auto configuring = after(notice, "configuration_required");
  EXPECT_LT(configuring, static_cast<std::ptrdiff_t>(seen.size()) - 1) << ::testing::PrintToString(seen);
  ASSERT_LT(notice + 4, static_cast<std::ptrdiff_t>(seen.size()));
  EXPECT_EQ(std::vector<std::string>(seen.begin() + notice + 1, seen.begin() + notice + 5),
            (std::vector<std::string>{"live:paper_notice_requires_confirmation",
                                      "paper\tpaper:paper_notice_requires_confirmation",
                                      ":paper_notice_requires_confirmation", "untouched"}));
  const auto all = events();
  EXPECT_EQ(std::count(all.begin(), all.end(), "login ok paper"), 1) << "one login per gateway process";
  EXPECT_TRUE(saw("factor ok")) << "the code the agent computed was accepted";
  EXPECT_FALSE(saw("factor rejected"));
  EXPECT_TRUE(saw("notice accepted"));
  // One cycle: tick and save, then open again and read back.
  EXPECT_EQ(std::count(all.begin(), all.end(), "configuration opened"), 2);
  EXPECT_EQ(std::count(all.begin(), all.end(), "readonly saved true"), 2);
  EXPECT_EQ(all.front(), "started settings=" + settings_.string() + " jtsConfigDir=" + settings_.string() +
                             " locale=en-US");
  EXPECT_EQ(send("STATE"), "readonly_verified");

  // A user who unticks the box afterwards takes the verified state away.
  user("untick-readonly");
  ASSERT_TRUE(await_event("user unticked"));
  EXPECT_EQ(send("STATE"), "configuration_required");
  EXPECT_EQ(send("STATE"), "configuration_required") << "it stays gone";
}

// The user unticks the box and presses OK between two requests: no window shows the box any
// more, yet the next request no longer hears "readonly_verified", and a new configure cycle sets
// the box and reads it back before the agent says so again. The configuration dialog is modal
// and shows from inside the press that opens it, so that press returns only when the dialog
// closes; yet no request waits on it, so neither does the supervisor's pass that meets the
// untick and must publish it.
TEST_F(GatewayWindows, AnUntickConfirmedBetweenTwoRequestsClearsTheVerifiedState) {
  launch({{"FAKE_GATEWAY_MODE", "paper"}});
  const auto seen = drive_to_readonly();
  ASSERT_EQ(seen.back(), "readonly_verified") << ::testing::PrintToString(seen);
  EXPECT_EQ(held_, std::vector<std::string>{});
  user("untick-readonly-ok");
  ASSERT_TRUE(await_event("user pressed ok"));
  ASSERT_TRUE(saw("readonly saved false"));
  EXPECT_EQ(send("STATE"), "configuration_required");
  EXPECT_EQ(send("STATE"), "configuration_required") << "it stays gone";

  const auto again = drive_to_readonly();
  ASSERT_EQ(again.back(), "readonly_verified") << ::testing::PrintToString(again);
  EXPECT_EQ(held_, std::vector<std::string>{}) << "a request waited on the modal configuration dialog";
  const auto all = events();
  const auto untick = std::find(all.begin(), all.end(), "readonly saved false");
  EXPECT_EQ(std::count(untick, all.end(), "readonly saved true"), 2) << "set and read back again";
}

TEST_F(GatewayWindows, MoreOptionsFoldsTheExtraFieldAwayBeforeTheLogin) {
  launch({{"FAKE_GATEWAY_MODE", "paper"}, {"FAKE_GATEWAY_LOGIN_LAYOUT", "more_options"}});
  ASSERT_TRUE(await_state("login_required"));
  EXPECT_EQ(send("CONFIGURE"), "login_required") << "nothing to configure before the login";
  EXPECT_EQ(send(LOGIN_PAPER), "login_required");
  EXPECT_TRUE(await_event("options folded"));
  EXPECT_FALSE(saw("user field filled"));
  EXPECT_EQ(send(LOGIN_PAPER), "authentication_pending");
  EXPECT_TRUE(await_state("configuration_required"));
  EXPECT_TRUE(saw("login ok paper"));
}

TEST_F(GatewayWindows, LoginWindowThatDoesNotLookAsExpectedIsUnsupported) {
  launch({{"FAKE_GATEWAY_MODE", "paper"}, {"FAKE_GATEWAY_LOGIN_LAYOUT", "two_fields"}});
  ASSERT_TRUE(await_state("login_required"));
  EXPECT_EQ(send(LOGIN_PAPER), "unsupported_login");
  EXPECT_EQ(send("LOGIN\tdemo\t" + USER_B64 + "\t" + PASSWORD_B64), "unsupported_login") << "no such mode";
  EXPECT_FALSE(saw("user field filled"));
  EXPECT_EQ(send("STATE"), "login_required");
}

TEST_F(GatewayWindows, BadBase64FillsNoField) {
  launch({{"FAKE_GATEWAY_MODE", "paper"}});
  ASSERT_TRUE(await_state("login_required"));
  EXPECT_EQ(send("LOGIN\tpaper\t" + USER_B64 + "\tnot*base64"), "busy");
  EXPECT_EQ(send("LOGIN\tpaper\t" + USER_B64 + "\t/w=="), "busy") << "Base64 of bytes that are not UTF-8";
  EXPECT_FALSE(saw("user field filled")) << "the user name went in although the password did not decode";
  EXPECT_EQ(send("STATE"), "login_required");
  EXPECT_EQ(send(LOGIN_PAPER), "authentication_pending");
  EXPECT_TRUE(await_state("configuration_required"));
}

TEST_F(GatewayWindows, WrongLoginIsReportedAndNothingIsConfigured) {
  launch({{"FAKE_GATEWAY_MODE", "paper"}, {"FAKE_GATEWAY_PASSWORD", "another-fake-password"}});
  ASSERT_NO_FATAL_FAILURE(log_in());
  ASSERT_TRUE(await_state("authentication_failed"));
  EXPECT_TRUE(saw("login rejected"));
  EXPECT_EQ(send("CONFIGURE"), "authentication_failed");
  EXPECT_EQ(send(LOGIN_PAPER), "authentication_failed");
}

TEST_F(GatewayWindows, ServerDisconnectedErrorIsDismissedAndTheLoginRepeated) {
  launch({{"FAKE_GATEWAY_MODE", "paper"}, {"FAKE_GATEWAY_DISCONNECT_FIRST", "1"}});
  ASSERT_NO_FATAL_FAILURE(log_in());
  ASSERT_TRUE(await_state("login_connection_failed"));
  EXPECT_EQ(send(LOGIN_PAPER), "login_connection_failed");
  EXPECT_EQ(send("RETRY_NETWORK_LOGIN"), "login_required");
  EXPECT_TRUE(await_event("disconnected dismissed"));
  ASSERT_NO_FATAL_FAILURE(log_in());
  EXPECT_TRUE(await_state("configuration_required"));
  EXPECT_TRUE(saw("login ok paper"));
}

TEST_F(GatewayWindows, SecondFactorTheAgentCannotAnswerIsLeftAlone) {
  struct Row {
    const char* name;
    std::string method;
    std::string secret_b64;
    std::string expected;
  };
  const std::vector<Row> rows{
      {"another method on offer", "other", SECRET_B64, "second_factor_required"},
      {"secret too short", "authenticator", SHORT_SECRET_B64, "invalid_authenticator_secret"},
      {"secret not Base32", "authenticator", "MTIzNDU2Nzg5MDEyMzQ1Ng==", "invalid_authenticator_secret"},
      {"argument not Base64", "authenticator", "@@@", "invalid_authenticator_secret"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    launch({{"FAKE_GATEWAY_MODE", "paper"}, {"FAKE_GATEWAY_SECOND_FACTOR", row.method},
            {"FAKE_GATEWAY_TOTP_SECRET", SECRET}});
    ASSERT_NO_FATAL_FAILURE(log_in());
    ASSERT_TRUE(await_state("second_factor_required"));
    EXPECT_EQ(send("TOTP\t" + row.secret_b64), row.expected);
    EXPECT_EQ(send("STATE"), "second_factor_required") << "the window is untouched";
    EXPECT_FALSE(saw("factor ok"));
    EXPECT_FALSE(saw("factor rejected"));
    EXPECT_EQ(send("STOP"), "stopping");
    EXPECT_EQ(gateway_->wait(20s), 0);
    gateway_.reset();
    fs::remove(root_ / "agent.endpoint");
    fs::remove(root_ / "events");
  }
}

TEST_F(GatewayWindows, SettingThatDoesNotStickFailsTheReadBack) {
  launch({{"FAKE_GATEWAY_MODE", "paper"}, {"FAKE_GATEWAY_READONLY_STICKS", "0"}});
  ASSERT_NO_FATAL_FAILURE(log_in());
  ASSERT_TRUE(await_state("configuration_required"));
  EXPECT_EQ(repeat("CONFIGURE", {"readonly_verified", "readonly_verification_failed", "unsupported_configuration"}),
            "readonly_verification_failed");
  EXPECT_TRUE(saw("readonly saved false"));
  EXPECT_EQ(repeat("STATE", {"configuration_required"}), "configuration_required");
}

TEST_F(GatewayWindows, QuittingThroughTheGatewayIsAUserQuit) {
  for (const char* action : {"exit", "close"}) {
    SCOPED_TRACE(action);
    launch({{"FAKE_GATEWAY_MODE", "paper"}});
    ASSERT_NO_FATAL_FAILURE(log_in());
    ASSERT_TRUE(await_state("configuration_required"));
    // STATE has met the main window's menu, so its Exit item carries the agent's listener.
    user(action);
    EXPECT_EQ(gateway_->wait(30s), 0);
    gateway_.reset();
    EXPECT_EQ(read_file(root_ / "agent.endpoint.exit"), "user_quit");
    fs::remove(root_ / "agent.endpoint");
    fs::remove(root_ / "agent.endpoint.exit");
  }
}

}  // namespace
