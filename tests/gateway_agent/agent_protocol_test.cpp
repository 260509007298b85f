// The real agent jar in a JVM without a display, driven by the real client.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <algorithm>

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

#include "base/net.hpp"
#include "desktop/subprocess.hpp"
#include "managed_gateway/agent.hpp"
#include "support/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// In a forked process, for good: holds `count` (at most 64) connections to the agent that send
// nothing, makes each again as soon as the agent has cut it, and writes a byte to `cuts` per cut.
// Only system calls after the fork.
[[noreturn]] void renew_silent_connections(const sockaddr_un& address, int cuts, int count) {
  const auto connect_once = [&address] {
    for (;;) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
      if (fd >= 0) ::close(fd);
    }
  };
  pollfd held[64];
  for (int i = 0; i < count; ++i) held[i] = {.fd = connect_once(), .events = POLLIN, .revents = 0};
  for (;;) {
    if (::poll(held, static_cast<nfds_t>(count), -1) <= 0) continue;
    for (int i = 0; i < count; ++i) {
      auto& connection = held[i];
      if (connection.revents == 0) continue;
      ::close(connection.fd);
      connection = {.fd = connect_once(), .events = POLLIN, .revents = 0};
      (void)!::write(cuts, "c", 1);
    }
  }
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
  std::unique_ptr<desktop_test::Subprocess> start(std::map<std::string, std::string> environment) {
    environment["JAVA_TOOL_OPTIONS"] = std::string("-javaagent:\"") + VRL_GATEWAY_AGENT_JAR + "\" -Duser.home=\"" +
                                       root_.string() + "\"";
    return std::make_unique<desktop_test::Subprocess>(
        std::vector<std::string>{VRL_JAVA, "-Djava.awt.headless=true", "-Duser.language=fr", "-Duser.country=FR",
                                 "-cp", VRL_AGENT_TEST_CLASSES, "HeadlessHost"},
        environment);
  }

  // The three lines the host prints once premain has run.
  static std::vector<std::string> report(desktop_test::Subprocess& host) {
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) {
      auto line = host.read_line(60s);
      if (!line) break;
      lines.push_back(*line);
    }
    return lines;
  }

  // The host with the agent injected, once the agent listens.
  void start_listening() {
    host_ = start(agent_environment());
    ASSERT_EQ(report(*host_).size(), 3u) << host_->standard_error();
    ASSERT_TRUE(wait_for_endpoint());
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

  // What `requests` STATE requests, one after the other, met while another process of this user
  // held `count` silent connections and renewed each as it was cut (renew_silent_connections),
  // after `settle` for it to make them.
  struct Crowded {
    std::vector<std::string> replies;
    std::chrono::milliseconds slowest{0};
    std::chrono::milliseconds all{0};
    ssize_t cuts = -1;  // the renewer's; -1 when it could not be started
  };
  Crowded ask_among_silent_connections(int count, int requests, std::chrono::milliseconds settle) const {
    Crowded out;
    int cuts[2];
    if (::pipe2(cuts, O_CLOEXEC | O_NONBLOCK) != 0) return out;
    const auto address = socket_address();
    const pid_t renewer = ::fork();
    if (renewer == 0) renew_silent_connections(address, cuts[1], count);
    ::close(cuts[1]);
    if (renewer < 0) {
      ::close(cuts[0]);
      return out;
    }
    std::this_thread::sleep_for(settle);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) {
      const auto asked = std::chrono::steady_clock::now();
      out.replies.push_back(reply("STATE"));
      out.slowest = std::max(out.slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - asked));
    }
    out.all = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ::kill(renewer, SIGKILL);
    ::waitpid(renewer, nullptr, 0);
    char buffer[4096];
    out.cuts = 0;
    for (ssize_t n; (n = ::read(cuts[0], buffer, sizeof buffer)) > 0;) out.cuts += n;
    ::close(cuts[0]);
    return out;
  }

  sockaddr_un socket_address() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = (root_ / "agent.endpoint.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return address;
  }

  // A connection to the agent's socket, as any program of this user could make one.
  std::optional<net::Stream> open_connection() const {
    auto stream = net::connect_local(root_ / "agent.endpoint.sock", net::Clock::now() + 2s);
    if (!stream) return std::nullopt;
    return std::move(*stream);
  }

  // Raw bytes to the agent; whatever comes back before it closes.
  std::string raw(const std::string& bytes) const {
    const auto stream = open_connection();
    std::string got;
    if (stream) {
      (void)net::write_all(*stream, bytes, net::Clock::now() + 5s);
      char buffer[256];
      for (;;) {
        const auto read = net::read_some(*stream, buffer, net::Clock::now() + 30s);
        if (read.status != net::ReadResult::Status::data) break;
        got.append(buffer, read.size);
      }
    }
    return got;
  }

  test_support::TemporaryFolder folder_{"vrl-agent-protocol"};
  const fs::path& root_ = folder_.path();
  fs::path settings_;
  std::unique_ptr<desktop_test::Subprocess> host_;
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

// Another process of this user holds eight connections that send nothing and makes each again
// the moment the agent cuts it, so every slot of the agent is taken nearly all the time. The
// desktop's requests are answered all the same: each waits its turn, at most one silent
// connection's time limit, instead of being turned away.
TEST_F(HeadlessAgent, EightSilentConnectionsRenewedAsFastAsTheyAreCutDoNotShutTheDesktopOut) {
  ASSERT_NO_FATAL_FAILURE(start_listening());
  const auto crowded = ask_among_silent_connections(8, 20, 300ms);
  EXPECT_EQ(crowded.replies, std::vector<std::string>(20, "configuration_required"));
  EXPECT_LT(crowded.slowest, 1500ms) << "a request waited longer than one silent connection's time limit";
  EXPECT_GE(crowded.cuts, 16) << "the silent connections were not held and renewed throughout";
  host_->write_line("exit");
  EXPECT_EQ(host_->wait(30s), 3);
}

// More silent connections than the agent has slots and queue places: another process of this
// user holds 16 or 32 of them and renews each the moment the agent cuts it, so the agent's queue
// is full nearly all the time and the rest wait to enter it. The desktop waits in that line in
// its turn and is answered every time.
TEST_F(HeadlessAgent, SilentConnectionsBeyondTheAgentsQueueStillLetEveryDesktopRequestIn) {
  ASSERT_NO_FATAL_FAILURE(start_listening());
  for (const int count : {16, 32}) {
    SCOPED_TRACE(std::to_string(count) + " silent connections");
    const auto crowded = ask_among_silent_connections(count, 10, 600ms);
    EXPECT_EQ(crowded.replies, std::vector<std::string>(10, "configuration_required"));
    // In its turn a request gets in within its connect window, or, on a machine too busy for
    // that, within the one more it may take.
    EXPECT_LT(crowded.slowest, 4000ms) << "a request waited out both its connect windows";
    std::printf("%d silent connections: 10 requests in %lld ms, the slowest %lld ms\n", count,
                static_cast<long long>(crowded.all.count()), static_cast<long long>(crowded.slowest.count()));
    EXPECT_GE(crowded.cuts, 2 * count) << "the silent connections were not held and renewed throughout";
  }
  host_->write_line("exit");
  EXPECT_EQ(host_->wait(30s), 3);
}

// The whole request, token and line feed included, has half a second: a connection that has not
// sent it by then is closed unanswered, however it spends the time.
TEST_F(HeadlessAgent, ARequestNotWhollySentWithinHalfASecondIsClosedUnanswered) {
  ASSERT_NO_FATAL_FAILURE(start_listening());
  struct Row {
    const char* name;
    std::string sent_at_once;
    bool trickle;  // then the whole request, one byte every 100 ms
  };
  const std::vector<Row> rows{
      {"nothing", "", false},
      {"the token and the command without the line feed", TOKEN + "\tSTATE", false},
      {"the whole request, a byte at a time", "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto stream = open_connection();
    ASSERT_TRUE(stream.has_value());
    const auto started = std::chrono::steady_clock::now();
    if (!row.sent_at_once.empty()) (void)net::write_all(*stream, row.sent_at_once, net::Clock::now() + 5s);
    std::string got;
    if (row.trickle) {
      // Writing to a connection the agent has closed fails.
      const std::string request = TOKEN + "\tSTATE\n";
      for (const char byte : request) {
        if (!net::write_all(*stream, std::string_view(&byte, 1), net::Clock::now() + 5s)) break;
        std::this_thread::sleep_for(100ms);
      }
    } else {
      char buffer[256];
      for (;;) {
        const auto read = net::read_some(*stream, buffer, net::Clock::now() + 5s);
        if (read.status != net::ReadResult::Status::data) break;
        got.append(buffer, read.size);
      }
    }
    const auto held = std::chrono::steady_clock::now() - started;
    stream->close();
    EXPECT_EQ(got, "");
    EXPECT_GE(held, 400ms);
    EXPECT_LT(held, 1200ms) << "the connection was held past the request time limit";
  }
  EXPECT_EQ(reply("STATE"), "configuration_required");
  host_->write_line("exit");
  EXPECT_EQ(host_->wait(30s), 3);
}

// Another user who reaches the socket (here the test opens the directory and the socket to
// everyone; the real root is this user's alone) is closed unanswered, even with the right token.
TEST_F(HeadlessAgent, AnotherUsersConnectionIsClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root here";
  ASSERT_NO_FATAL_FAILURE(start_listening());
  ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod((root_ / "agent.endpoint.sock").c_str(), 0777), 0);
  const auto address = socket_address();
  const std::string request = TOKEN + "\tSTATE\n";
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // Exit status: 0 closed unanswered, 1 answered, 2 not switched, 3 not connected, 4 held open.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    // Only system calls after the fork.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&waiting, 1, 5000) != 1) ::_exit(4);
    char c = 0;
    ::_exit(::recv(fd, &c, 1, 0) > 0 ? 1 : 0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "0 closed unanswered, 1 answered, 2 not switched, 3 not connected, 4 held open";
  EXPECT_EQ(reply("STATE"), "configuration_required") << "this user is answered as before";
  host_->write_line("exit");
  EXPECT_EQ(host_->wait(30s), 3);
}

TEST_F(HeadlessAgent, StopEndsTheProcessAsAUserQuitEvenWithTheEventThreadBlocked) {
  ASSERT_NO_FATAL_FAILURE(start_listening());
  host_->write_line("block");
  ASSERT_EQ(host_->read_line(30s), "blocked");
  EXPECT_EQ(reply("STATE"), "busy") << "a command the event thread cannot run in 4 seconds";
  EXPECT_EQ(reply("STOP"), "stopping");
  EXPECT_EQ(host_->wait(30s), 0);
  EXPECT_EQ(wait_for_exit_file(), "user_quit");
}

TEST_F(HeadlessAgent, ExitNobodyAskedForIsUnexpected) {
  ASSERT_NO_FATAL_FAILURE(start_listening());
  EXPECT_EQ(reply("STATE"), "configuration_required");
  host_->write_line("exit");
  EXPECT_EQ(host_->wait(30s), 3);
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
