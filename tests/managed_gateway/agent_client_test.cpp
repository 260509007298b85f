#include "managed_gateway/agent.hpp"

#include <grp.h>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <expected>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "managed_gateway/fake_agent.hpp"
#include "support/temporary_folder.hpp"

namespace managed_gateway {
namespace {

namespace fs = std::filesystem;
using gateway_test::answer;
using gateway_test::FakeAgent;

const std::string TOKEN(64, 'a');

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

// Waits until the peer closes its end, so a silent fake never races the client's own timeout.
void wait_for_close(const net::Stream& stream) {
  char c = 0;
  for (;;) {
    const auto read = net::read_some(stream, {&c, 1}, net::Clock::now() + std::chrono::seconds(1));
    if (read.status == net::ReadResult::Status::closed || read.status == net::ReadResult::Status::error) return;
  }
}

class AgentClient : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(root_ / "control-token", TOKEN);
  }

  // The agent's endpoint file, naming the process that holds the socket (this one, for a fake).
  void point_at(pid_t pid = ::getpid()) { write_file(root_ / "agent.endpoint", std::to_string(pid)); }
  fs::path socket_path() const { return root_ / "agent.endpoint.sock"; }

  test_support::TemporaryFolder folder_{"vrl-agent-client"};
  const fs::path& root_ = folder_.path();
};

TEST_F(AgentClient, SendsTheTokenTheCommandAndOneLineFeedAndReturnsTheTrimmedWord) {
  struct Row {
    const char* name;
    std::string command;
    std::string reply;
    std::string expected;
  };
  const std::vector<Row> rows{
      {"state", "STATE", "configuration_required\n", "configuration_required"},
      {"blanks around the word", "STATE", "  \t login_required \r\n", "login_required"},
      {"argument", "ACCEPT_PAPER_NOTICE\tpaper", "authentication_pending\n", "authentication_pending"},
      {"empty command word", "", "login_required\n", "login_required"},
      {"bytes after the line are not read", "STATE", "busy\ntrailing", "busy"},
      {"empty line", "STATE", "\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeAgent fake(root_, answer(row.reply));
    point_at();
    const auto reply = agent(root_, row.command);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, row.expected);
    ASSERT_EQ(fake.requests().size(), 1u);
    // Compared without printing: a request line carries the token.
    EXPECT_TRUE(fake.requests()[0] == TOKEN + "\t" + row.command + "\n") << "the request line is not the expected bytes";
  }
}

TEST_F(AgentClient, ReplyThatEndsEarlyOrIsNotTextIsAnError) {
  struct Row {
    const char* name;
    FakeAgent::Reply reply;
    std::string_view expected;
  };
  const std::vector<Row> rows{
      {"closed without a word", answer(""), INCOMPLETE_AGENT_RESPONSE},
      {"closed before the line feed", answer("readonly_verified"), INCOMPLETE_AGENT_RESPONSE},
      {"2048 bytes without a line feed", answer(std::string(2048, 'x') + "\n"), INCOMPLETE_AGENT_RESPONSE},
      {"2047 bytes and a line feed", answer(std::string(2047, 'x') + "\n"), ""},
      {"not UTF-8", answer("ready\xff\n"), AGENT_UNAVAILABLE},
      {"cut UTF-8 sequence", answer("ready\xc3\n"), AGENT_UNAVAILABLE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeAgent fake(root_, row.reply);
    point_at();
    const auto reply = agent(root_, "STATE");
    if (row.expected.empty()) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(*reply, std::string(2047, 'x'));
      continue;
    }
    ASSERT_FALSE(reply.has_value()) << *reply;
    EXPECT_EQ(reply.error(), row.expected);
  }
}

// The agent may let a connection go unread when it cannot serve it: the client asks once more
// before it reports the agent unavailable, and only then.
TEST_F(AgentClient, ConnectionTurnedAwayIsMadeOnceMore) {
  struct Row {
    const char* name;
    int turned_away;
    FakeAgent::Reply reply;
    std::expected<std::string, std::string_view> expected;
    int connections;
  };
  const std::vector<Row> rows{
      {"the first turned away", 1, answer("login_required\n"), "login_required", 2},
      {"both turned away", 2, answer("login_required\n"), std::unexpected(AGENT_UNAVAILABLE), 2},
      {"read and closed without a word, twice", 0, answer(""), std::unexpected(INCOMPLETE_AGENT_RESPONSE), 2},
      {"answered at once", 0, answer("login_required\n"), "login_required", 1},
      // The agent has the request and may be acting on it: never sent twice.
      {"half a reply", 0, answer("login_req"), std::unexpected(INCOMPLETE_AGENT_RESPONSE), 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeAgent fake(root_, row.reply);
    fake.turn_away(row.turned_away);
    point_at();
    const auto reply = agent(root_, "STATE");
    if (row.expected) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(*reply, *row.expected);
    } else {
      ASSERT_FALSE(reply.has_value()) << *reply;
      EXPECT_EQ(reply.error(), row.expected.error());
    }
    EXPECT_EQ(fake.connections(), row.connections);
  }
}

TEST_F(AgentClient, AgentThatNeverAnswersIsUnavailableAfterTheReadTimeout) {
  FakeAgent fake(root_, wait_for_close);
  point_at();
  const auto started = std::chrono::steady_clock::now();
  const auto reply = agent(root_, "STATE");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), AGENT_UNAVAILABLE);
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(7000)) << "a request the agent holds is not sent again";
  EXPECT_EQ(fake.connections(), 1);
}

TEST_F(AgentClient, ListenerThatNeverAcceptsIsUnavailableAfterTheConnectTimeout) {
  // A backlog of zero with one connection already queued: the kernel refuses further ones.
  auto listener = net::Listener::at_path(socket_path(), 0);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  std::vector<net::Stream> fillers;
  for (int i = 0; i < 2; ++i) {
    // The second finds the backlog full and gives up at its deadline.
    auto filler = net::connect_local(socket_path(), net::Clock::now() + std::chrono::milliseconds(100));
    if (filler) fillers.push_back(std::move(*filler));
  }
  ASSERT_FALSE(fillers.empty());
  point_at();
  const auto started = std::chrono::steady_clock::now();
  const auto reply = agent(root_, "STATE");
  const auto waited = std::chrono::steady_clock::now() - started;
  fillers.clear();
  listener = std::unexpected(std::string("closed"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), AGENT_UNAVAILABLE);
  // Two connect windows: a connect that found the queue full is made once more.
  EXPECT_GE(waited, std::chrono::milliseconds(3900));
  EXPECT_LT(waited, std::chrono::milliseconds(6000));
}

// An agent whose queue is full for longer than one connect window, and then takes its
// connections again: the request gets in on the second connection and is answered.
TEST_F(AgentClient, AQueueStillFullAtTheEndOfTheConnectWindowIsTriedOnceMore) {
  auto listener = net::Listener::at_path(socket_path(), 0);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  auto filler = net::connect_local(socket_path(), net::Clock::now() + std::chrono::milliseconds(100));
  ASSERT_TRUE(filler.has_value());
  point_at();
  std::string request;
  std::thread agent_side([&] {
    // The filler holds the one queue place until the first window is over.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto held = listener->accept(net::Clock::now() + std::chrono::seconds(1));
    auto served = listener->accept(net::Clock::now() + std::chrono::seconds(5));
    if (!served) return;
    request = gateway_test::read_until_line_end(*served);
    (void)net::write_all(*served, "login_required\n", net::Clock::now() + std::chrono::seconds(1));
  });
  const auto started = std::chrono::steady_clock::now();
  const auto reply = agent(root_, "STATE");
  const auto waited = std::chrono::steady_clock::now() - started;
  agent_side.join();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, "login_required");
  EXPECT_EQ(request, TOKEN + "\tSTATE\n");
  EXPECT_GE(waited, std::chrono::milliseconds(2400));
  EXPECT_LT(waited, std::chrono::milliseconds(4000));
}

TEST_F(AgentClient, EndpointAndTokenFilesAreReadStrictly) {
  FakeAgent fake(root_, answer("login_required\n"));
  const auto own = std::to_string(::getpid());
  struct Row {
    const char* name;
    std::optional<std::string> endpoint;  // none: no file
    std::optional<std::string> token;     // none: no file
    std::string_view expected;            // empty: the agent's word
  };
  const std::vector<Row> rows{
      {"process id", own, TOKEN, ""},
      {"process id with a plus sign", "+" + own, TOKEN, ""},
      {"no endpoint", std::nullopt, TOKEN, AGENT_STARTING},
      {"endpoint not UTF-8", own + "\xff", TOKEN, AGENT_STARTING},
      {"empty endpoint", "", TOKEN, INVALID_AGENT_ENDPOINT},
      {"process id and a line feed", own + "\n", TOKEN, INVALID_AGENT_ENDPOINT},
      {"blank before the process id", " " + own, TOKEN, INVALID_AGENT_ENDPOINT},
      {"two plus signs", "++" + own, TOKEN, INVALID_AGENT_ENDPOINT},
      {"minus sign", "-" + own, TOKEN, INVALID_AGENT_ENDPOINT},
      {"zero", "0", TOKEN, INVALID_AGENT_ENDPOINT},
      {"the old port and process id", "41234\t" + own, TOKEN, INVALID_AGENT_ENDPOINT},
      {"no token", own, std::nullopt, MISSING_AGENT_TOKEN},
      {"token not UTF-8", own, std::string(63, 'a') + "\xff", MISSING_AGENT_TOKEN},
      {"token with a line feed", own, TOKEN + "\n", INVALID_AGENT_TOKEN},
      {"63 characters", own, std::string(63, 'a'), INVALID_AGENT_TOKEN},
      {"any 64 bytes", own, std::string(62, ' ') + "\t!", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(root_ / "agent.endpoint");
    fs::remove(root_ / "control-token");
    if (row.endpoint) write_file(root_ / "agent.endpoint", *row.endpoint);
    if (row.token) write_file(root_ / "control-token", *row.token);
    const auto before = fake.connections();
    const auto reply = agent(root_, "STATE");
    if (row.expected.empty()) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(*reply, "login_required");
      continue;
    }
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), row.expected);
    EXPECT_EQ(fake.connections(), before) << "a bad file must stop the call before it connects";
  }
  // An endpoint that names a directory cannot be read.
  fs::remove(root_ / "agent.endpoint");
  fs::create_directory(root_ / "agent.endpoint");
  write_file(root_ / "control-token", TOKEN);
  EXPECT_EQ(agent(root_, "STATE").error(), AGENT_STARTING);
}

// A FIFO planted at either file must not hold the caller (who holds the control mutex).
TEST_F(AgentClient, AFifoAtTheEndpointOrTheTokenNeverBlocks) {
  for (const auto* name : {"agent.endpoint", "control-token"}) {
    SCOPED_TRACE(name);
    point_at();
    write_file(root_ / "control-token", TOKEN);
    fs::remove(root_ / name);
    ASSERT_EQ(::mkfifo((root_ / name).c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    const auto reply = agent(root_, "STATE");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), std::string_view(name) == "agent.endpoint" ? AGENT_STARTING : MISSING_AGENT_TOKEN);
    if (std::string_view(name) == "agent.endpoint") {
      EXPECT_EQ(agent_process(root_), std::nullopt);
    }
    fs::remove(root_ / name);
  }
}

TEST_F(AgentClient, NoSocketOrOneNobodyListensOnIsUnavailable) {
  point_at();
  EXPECT_EQ(agent(root_, "STATE").error(), AGENT_UNAVAILABLE);
  // A socket file left by a gateway that has gone.
  ASSERT_TRUE(net::Listener::at_path(socket_path(), 1).has_value());
  ASSERT_TRUE(fs::exists(socket_path()));
  for (const char* command : {"STATE", "LOGIN\tpaper\tdQ==\tcA==", "TOTP\tcw=="}) {
    SCOPED_TRACE(std::string_view(command).substr(0, std::string_view(command).find('\t')));
    const auto reply = agent(root_, command);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), AGENT_UNAVAILABLE);
  }
}

// Only the process the endpoint names, running as this user, is sent anything: no request (and
// so no token, no password) goes to a listener held by another process.
TEST_F(AgentClient, NothingGoesToAListenerOfAnotherProcess) {
  FakeAgent fake(root_, answer("authentication_pending\n"));
  const std::vector<std::string> others{std::to_string(::getppid()), "999999999"};
  for (const auto& other : others) {
    SCOPED_TRACE(other);
    write_file(root_ / "agent.endpoint", other);
    for (const char* command : {"STATE", "LOGIN\tpaper\tZmFrZS11c2Vy\tcA==", "TOTP\tcw=="}) {
      const auto reply = agent(root_, command);
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), AGENT_UNAVAILABLE);
    }
  }
  EXPECT_TRUE(fake.requests().empty()) << "the listener must not see a request";
  point_at();
  EXPECT_EQ(agent(root_, "STATE"), "authentication_pending");
  EXPECT_EQ(agent_process(root_), ::getpid());
}

// A listener run by another user at the socket's name, forked off and switched to "nobody"
// (here the test opens the directory to it; the real root is this user's alone): nothing, not
// even the state request, reaches it.
TEST_F(AgentClient, NothingGoesToAnotherUsersListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching a listener to another user needs root here";
  ASSERT_EQ(::chmod(root_.c_str(), 0777), 0);
  int bound[2];
  int seen[2];
  ASSERT_EQ(::pipe(bound), 0);
  ASSERT_EQ(::pipe(seen), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(bound[0]);
    ::close(seen[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    // Only system calls after the fork (the test server's threads and allocations are not safe here).
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const auto address = address_of(socket_path());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0)
      ::_exit(3);
    if (::write(bound[1], "b", 1) != 1) ::_exit(4);
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) ::_exit(5);
      char c = 0;
      std::size_t count = 0;
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') ++count;
      ::send(fd, "authentication_pending\n", 23, MSG_NOSIGNAL);
      ::close(fd);
      // One byte per connection: whether any request bytes arrived.
      const char got = count > 0 ? 'y' : 'n';
      if (::write(seen[1], &got, 1) != 1) ::_exit(6);
    }
  }
  ::close(bound[1]);
  ::close(seen[1]);
  char ready = 0;
  ASSERT_EQ(::read(bound[0], &ready, 1), 1);
  write_file(root_ / "agent.endpoint", std::to_string(child));

  std::vector<std::expected<std::string, std::string>> replies;
  for (const char* command : {"LOGIN\tpaper\tZmFrZS11c2Vy\tZmFrZS1wYXNz", "TOTP\tSkJTV1kzRFBFSFBLM1BYUA==", "STATE"})
    replies.push_back(agent(root_, command));
  std::string flags;
  for (;;) {
    pollfd waiting{.fd = seen[0], .events = POLLIN, .revents = 0};
    char flag = 0;
    if (::poll(&waiting, 1, 1000) != 1 || ::read(seen[0], &flag, 1) != 1) break;
    flags.push_back(flag);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(bound[0]);
  ::close(seen[0]);

  for (const auto& reply : replies) {
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), AGENT_UNAVAILABLE);
  }
  EXPECT_EQ(flags.find('y'), std::string::npos) << "a request reached another user's listener: " << flags;
}

}  // namespace
}  // namespace managed_gateway
