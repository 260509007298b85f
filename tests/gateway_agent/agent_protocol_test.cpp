// The real agent jar in a JVM without a display, driven by the real client.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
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

const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HeadlessAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = root_ / "paper" / "settings";
    fs::create_directories(settings_);
    std::ofstream(root_ / "control-token", std::ios::binary) << TOKEN;
  }

  std::map<std::string, std::string> agent_environment() const {
    return {{"VRL_GATEWAY_TOKEN", TOKEN},
            {"VRL_GATEWAY_ENDPOINT", (root_ / "agent.endpoint").string()},
            {"VRL_GATEWAY_SETTINGS", settings_.string()}};
  }

  // The host JVM with the agent injected the way the launch does it, through JAVA_TOOL_OPTIONS.
  std::unique_ptr<Subprocess> start(std::map<std::string, std::string> environment) {
    environment["JAVA_TOOL_OPTIONS"] = std::string("-javaagent:\"") + VRL_GATEWAY_AGENT_JAR + "\" -Duser.home=\"" +
                                       root_.string() + "\"";
    return std::make_unique<Subprocess>(
        std::vector<std::string>{VRL_JAVA, "-Djava.awt.headless=true", "-Duser.language=fr", "-Duser.country=FR",
                                 "-cp", VRL_AGENT_TEST_CLASSES, "HeadlessHost"},
        environment);
  }

  // The three lines the host prints once premain has run.
  static std::vector<std::string> report(Subprocess& host) {
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) {
      auto line = host.read_line(60s);
      if (!line) break;
      lines.push_back(*line);
    }
    return lines;
  }

  bool wait_for_endpoint() const {
    for (int i = 0; i < 600; ++i) {
      if (fs::exists(root_ / "agent.endpoint")) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::optional<std::string> wait_for_exit_file() const {
    for (int i = 0; i < 600; ++i) {
      if (auto text = read_file(root_ / "agent.endpoint.exit")) return text;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  std::string reply(std::string_view command) const {
    auto answer = managed_gateway::agent(root_, command);
    return answer ? *answer : "error:" + answer.error();
  }

  // A connection to the agent's socket, as any program of this user could make one.
  int open_connection() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = (root_ / "agent.endpoint.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Raw bytes to the agent; whatever comes back before it closes.
  std::string raw(const std::string& bytes) const {
    const int fd = open_connection();
    std::string got;
    if (fd >= 0) {
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      char buffer[256];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
      ::close(fd);
    }
    return got;
  }

  test_support::TemporaryFolder folder_{"vrl-agent-protocol"};
  const fs::path& root_ = folder_.path();
  fs::path settings_;
};

TEST_F(HeadlessAgent, AnswersStateWordsAndIgnoresMalformedRequests) {
  auto host = start(agent_environment());
  const auto lines = report(*host);
  ASSERT_EQ(lines, (std::vector<std::string>{"jtsConfigDir=" + settings_.string(), "locale=en-US", "control=true"}))
      << host->standard_error();
  ASSERT_TRUE(wait_for_endpoint());

  const auto pid = read_file(root_ / "agent.endpoint").value_or("");
  const auto command_line = read_file("/proc/" + pid + "/cmdline").value_or("");
  EXPECT_NE(command_line.find("HeadlessHost"), std::string::npos) << "the endpoint names the gateway's process";
  EXPECT_TRUE(fs::is_socket(root_ / "agent.endpoint.sock"));
  struct stat endpoint_file {};
  ASSERT_EQ(::stat((root_ / "agent.endpoint").c_str(), &endpoint_file), 0);
  EXPECT_EQ(endpoint_file.st_mode & 0777, 0600u);
  for (const auto& entry : fs::directory_iterator(root_))
    EXPECT_FALSE(entry.path().extension() == ".tmp") << "left behind: " << entry.path().filename();

  struct Row {
    const char* name;
    std::string command;
    std::string expected;
  };
  // Before the gateway shows any window the agent knows nothing beyond "not yet configured", and
  // every command whose conditions do not hold answers that word and does nothing.
  const std::vector<Row> rows{
      {"state", "STATE", "configuration_required"},
      {"configure with no window to open it", "CONFIGURE", "configuration_required"},
      {"empty command word", "", "configuration_required"},
      {"unknown command", "REBOOT", "configuration_required"},
      {"login outside the login window", "LOGIN\tpaper\tZmFrZS11c2Vy\tZmFrZS1wYXNz", "configuration_required"},
      {"login with empty values", "LOGIN\tpaper\t\t", "configuration_required"},
      {"login with too few arguments", "LOGIN\tpaper\tZmFrZS11c2Vy", "configuration_required"},
      {"code outside the second-factor window", "TOTP\tSkJTV1kzRFBFSFBLM1BYUA==", "configuration_required"},
      {"notice for live", "ACCEPT_PAPER_NOTICE\tlive", "configuration_required"},
      {"notice with a second argument", "ACCEPT_PAPER_NOTICE\tpaper\tpaper", "configuration_required"},
      {"notice with nothing showing", "ACCEPT_PAPER_NOTICE\tpaper", "configuration_required"},
      {"retry with no error showing", "RETRY_NETWORK_LOGIN", "configuration_required"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(reply(row.command), row.expected);
  }

  // Requests that get no reply at all; the server goes on serving.
  EXPECT_EQ(raw(TOKEN + "\n"), "") << "the token alone is too short";
  EXPECT_EQ(raw(TOKEN + "\tSTATE"), "") << "no line feed before the end";
  EXPECT_EQ(raw(TOKEN + "\t" + std::string(40000, 'S') + "\n"), "") << "oversized";
  EXPECT_EQ(raw(TOKEN.substr(0, 63) + "X\tSTATE\n"), "") << "wrong token";
  EXPECT_EQ(raw(TOKEN + "\tSTATE\n"), "configuration_required\n");

  // A token left from an earlier launch reaches the agent but is not answered.
  std::ofstream(root_ / "control-token", std::ios::binary | std::ios::trunc) << std::string(64, 'f');
  EXPECT_EQ(reply("STATE"), "error:incomplete_agent_response");
  std::ofstream(root_ / "control-token", std::ios::binary | std::ios::trunc) << TOKEN;
  EXPECT_EQ(reply("STATE"), "configuration_required");

  host->write_line("exit");
  EXPECT_EQ(host->wait(30s), 3);
}

// Clients that connect and send nothing hold only their own connection: the desktop's request
// is answered at once beside them, and a flood past the agent's few slots is turned away.
TEST_F(HeadlessAgent, SilentClientsHoldOnlyThemselves) {
  auto host = start(agent_environment());
  ASSERT_EQ(report(*host).size(), 3u) << host->standard_error();
  ASSERT_TRUE(wait_for_endpoint());
  std::vector<int> silent;
  for (int i = 0; i < 7; ++i) silent.push_back(open_connection());
  for (const int fd : silent) ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(200ms);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(reply("STATE"), "configuration_required");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << "a silent client held the desktop's request";

  // Past the slots a connection is closed at once, unanswered; the silent ones end at the read
  // time-out and the agent serves as before.
  for (int i = 0; i < 4; ++i) silent.push_back(open_connection());
  std::this_thread::sleep_for(3500ms);
  for (const int fd : silent) {
    char c = 0;
    EXPECT_EQ(::recv(fd, &c, 1, MSG_DONTWAIT), 0) << "the agent closed the silent connection";
    ::close(fd);
  }
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(reply("STATE"), "configuration_required");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  host->write_line("exit");
  EXPECT_EQ(host->wait(30s), 3);
}

TEST_F(HeadlessAgent, StopEndsTheProcessAsAUserQuitEvenWithTheEventThreadBlocked) {
  auto host = start(agent_environment());
  ASSERT_EQ(report(*host).size(), 3u) << host->standard_error();
  ASSERT_TRUE(wait_for_endpoint());
  host->write_line("block");
  ASSERT_EQ(host->read_line(30s), "blocked");
  EXPECT_EQ(reply("STATE"), "busy") << "a command the event thread cannot run in 4 seconds";
  EXPECT_EQ(reply("STOP"), "stopping");
  EXPECT_EQ(host->wait(30s), 0);
  EXPECT_EQ(wait_for_exit_file(), "user_quit");
}

TEST_F(HeadlessAgent, ExitNobodyAskedForIsUnexpected) {
  auto host = start(agent_environment());
  ASSERT_EQ(report(*host).size(), 3u) << host->standard_error();
  ASSERT_TRUE(wait_for_endpoint());
  EXPECT_EQ(reply("STATE"), "configuration_required");
  host->write_line("exit");
  EXPECT_EQ(host->wait(30s), 3);
  EXPECT_EQ(wait_for_exit_file(), "unexpected_exit");
  EXPECT_EQ(reply("STATE"), "error:agent_unavailable") << "the endpoint stays, nobody listens";
}

TEST_F(HeadlessAgent, StaysInactiveWithoutAUsableEnvironment) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> changes;  // an empty value unsets
  };
  const std::vector<Row> rows{
      {"token of 63 characters", {{"VRL_GATEWAY_TOKEN", TOKEN.substr(0, 63)}}},
      {"token of 65 characters", {{"VRL_GATEWAY_TOKEN", TOKEN + "0"}}},
      {"no token", {{"VRL_GATEWAY_TOKEN", ""}}},
      {"no endpoint variable", {{"VRL_GATEWAY_ENDPOINT", ""}}},
      {"no settings directory", {{"VRL_GATEWAY_SETTINGS", ""}}},
      {"relative settings directory", {{"VRL_GATEWAY_SETTINGS", "paper/settings"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto environment = agent_environment();
    for (const auto& [key, value] : row.changes) environment[key] = value;
    auto host = start(environment);
    EXPECT_EQ(report(*host), (std::vector<std::string>{"jtsConfigDir=null", "locale=fr-FR", "control=false"}))
        << host->standard_error();
    host->write_line("exit");
    EXPECT_EQ(host->wait(30s), 3);
    EXPECT_FALSE(fs::exists(root_ / "agent.endpoint"));
    EXPECT_FALSE(fs::exists(root_ / "agent.endpoint.exit"));
  }
}

}  // namespace
