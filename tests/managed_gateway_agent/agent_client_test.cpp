/*
 * Runs the agent client against real loopback sockets and checks what it sends, what it returns
 * and which error each failure gives. Every test has a temporary root with a control-token file,
 * and writes agent.endpoint there to steer the client to a port and a process id. Most listeners
 * are a FakeAgent on a thread of this process; the timeout, refusal and other-user cases build
 * their own sockets. The secrets tests look at what the listener received as well as at the
 * client's result, because an error alone would not prove that nothing was sent.
 */
#include "managed_gateway/agent.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

#include "managed_gateway_agent/fake_agent.hpp"

namespace managed_gateway {
namespace {

namespace fs = std::filesystem;
using gateway_test::answer;
using gateway_test::FakeAgent;

// The client accepts a token of exactly 64 bytes; the strictness test below tries 63 and 65.
const std::string TOKEN(64, 'a');

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Waits until the peer closes its end, so a silent fake never races the client's own timeout.
void wait_for_close(int fd) {
  char c = 0;
  // A close gives 0 and an error gives -1; both end the loop.
  while (::recv(fd, &c, 1, 0) > 0) {
  }
}

class AgentClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/vrl-agent-client-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    write_file(root_ / "control-token", TOKEN);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The default process id is this one, since a FakeAgent's listener belongs to the test process.
  // The file holds the port, a tab and the process id.
  void point_at(std::uint16_t port, pid_t pid = ::getpid()) {
    write_file(root_ / "agent.endpoint", std::to_string(port) + "\t" + std::to_string(pid));
  }

  fs::path root_;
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
    // A new fake for each row takes a new port, so the endpoint is rewritten each time and exactly
    // one request is expected.
    FakeAgent fake(answer(row.reply));
    point_at(fake.port());
    const auto reply = agent(root_, row.command);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, row.expected);
    ASSERT_EQ(fake.requests().size(), 1u);
    // The tab is sent even when the command is empty.
    EXPECT_EQ(fake.requests()[0], TOKEN + "\t" + row.command + "\n");
  }
}

TEST_F(AgentClient, ReplyThatEndsEarlyOrIsNotTextIsAnError) {
  struct Row {
    const char* name;
    FakeAgent::Reply reply;
    std::string_view expected;
  };
  // The limit is 2048 bytes with the line feed counted: 2047 letters and a line feed just fit,
  // while after 2048 letters the line feed would be byte 2049. In the last row 0xC3 opens a
  // two-byte sequence that the line feed cannot complete.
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
    FakeAgent fake(row.reply);
    point_at(fake.port());
    const auto reply = agent(root_, "STATE");
    // Only the 2047-byte row leaves expected empty, so its word is checked here.
    if (row.expected.empty()) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(*reply, std::string(2047, 'x'));
      continue;
    }
    ASSERT_FALSE(reply.has_value()) << *reply;
    EXPECT_EQ(reply.error(), row.expected);
  }
}

TEST_F(AgentClient, AgentThatNeverAnswersIsUnavailableAfterTheReadTimeout) {
  // The fake's destructor joins its thread, which leaves wait_for_close only once the client has
  // closed its socket.
  FakeAgent fake(wait_for_close);
  point_at(fake.port());
  const auto started = std::chrono::steady_clock::now();
  const auto reply = agent(root_, "STATE");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), AGENT_UNAVAILABLE);
  // A lower bound only: it rules out an immediate failure such as a refused connection, and a slow
  // machine cannot break it.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
}

TEST_F(AgentClient, ListenerThatNeverAcceptsIsUnavailableAfterTheConnectTimeout) {
  // A backlog of zero with its one queued connection taken: the kernel drops further handshakes.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // Port 0 was bound, so the kernel chose the port and it has to be asked for.
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that connect returns at once even when the queue is full; a blocking one
    // would hang the test here.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  point_at(ntohs(address.sin_port));
  const auto started = std::chrono::steady_clock::now();
  const auto reply = agent(root_, "STATE");
  const auto waited = std::chrono::steady_clock::now() - started;
  // Closed before the assertions, because a failed ASSERT leaves the test at once and would leak
  // the sockets.
  for (const int filler : fillers) ::close(filler);
  ::close(listener);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), AGENT_UNAVAILABLE);
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
}

TEST_F(AgentClient, EndpointAndTokenFilesAreReadStrictly) {
  FakeAgent fake(answer("login_required\n"));
  const auto port = std::to_string(fake.port());
  struct Row {
    const char* name;
    std::optional<std::string> endpoint;  // none: no file
    std::optional<std::string> token;     // none: no file
    std::string_view expected;            // empty: the agent's word
  };
  // One leading plus sign is accepted, but blanks, a second sign or a trailing line feed are not,
  // and 65536 is one above the highest port. Unreadable or non-UTF-8 files give the same error as
  // absent ones, while readable text of the wrong form gives the invalid error. The last token is
  // 62 blanks, a tab and an exclamation mark: 64 bytes, so length alone decides.
  const std::vector<Row> rows{
      {"port and process id", port + "\t" + std::to_string(::getpid()), TOKEN, ""},
      {"port only", port, TOKEN, ""},
      {"port with a plus sign", "+" + port, TOKEN, ""},
      {"port and an empty process id", port + "\t", TOKEN, ""},
      {"no endpoint", std::nullopt, TOKEN, AGENT_STARTING},
      {"endpoint not UTF-8", port + "\t\xff", TOKEN, AGENT_STARTING},
      {"empty endpoint", "", TOKEN, INVALID_AGENT_ENDPOINT},
      {"port and a line feed", port + "\n", TOKEN, INVALID_AGENT_ENDPOINT},
      {"blank before the port", " " + port, TOKEN, INVALID_AGENT_ENDPOINT},
      {"two plus signs", "++" + port, TOKEN, INVALID_AGENT_ENDPOINT},
      {"minus sign", "-" + port, TOKEN, INVALID_AGENT_ENDPOINT},
      {"65536", "65536\t1", TOKEN, INVALID_AGENT_ENDPOINT},
      {"tab first", "\t" + port, TOKEN, INVALID_AGENT_ENDPOINT},
      {"no token", port, std::nullopt, MISSING_AGENT_TOKEN},
      {"token not UTF-8", port, std::string(63, 'a') + "\xff", MISSING_AGENT_TOKEN},
      {"token with a line feed", port, TOKEN + "\n", INVALID_AGENT_TOKEN},
      {"63 characters", port, std::string(63, 'a'), INVALID_AGENT_TOKEN},
      {"any 64 bytes", port, std::string(62, ' ') + "\t!", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both files go first, so that a row without one does not read what the previous row left.
    fs::remove(root_ / "agent.endpoint");
    fs::remove(root_ / "control-token");
    if (row.endpoint) write_file(root_ / "agent.endpoint", *row.endpoint);
    if (row.token) write_file(root_ / "control-token", *row.token);
    // Counts connections rather than requests, because the fake does not record a connection that
    // sends nothing as a request.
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
  // The path must be free first, as the last row left a regular file there.
  fs::create_directory(root_ / "agent.endpoint");
  write_file(root_ / "control-token", TOKEN);
  EXPECT_EQ(agent(root_, "STATE").error(), AGENT_STARTING);
}

TEST_F(AgentClient, PortWithoutListenerIsUnavailable) {
  // Borrows a port number from the kernel and gives it back, so that connecting to it is refused.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  point_at(ntohs(address.sin_port));
  // Commands with and without secrets must report the same error here.
  for (const char* command : {"STATE", "LOGIN\tpaper\tdQ==\tcA==", "TOTP\tcw=="}) {
    SCOPED_TRACE(command);
    const auto reply = agent(root_, command);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), AGENT_UNAVAILABLE);
  }
}

// Login and authenticator secrets go only to a listener of this user held by the endpoint's
// process; other commands go to whatever answers.
TEST_F(AgentClient, SecretsGoOnlyToTheGatewaysOwnListener) {
  FakeAgent fake(answer("authentication_pending\n"));
  struct Row {
    const char* name;
    std::string endpoint;
    std::string command;
    bool delivered;
  };
  const auto port = std::to_string(fake.port());
  const auto own = std::to_string(::getpid());
  // The parent is a live process that does not hold the fake's listener.
  const auto other = std::to_string(::getppid());
  // The whole word before the tab decides whether a command carries secrets, so LOGINX is
  // delivered where LOGIN is held back. A missing process id also holds secrets back, although
  // STATE works without one.
  const std::vector<Row> rows{
      {"login to our own listener", port + "\t" + own, "LOGIN\tpaper\tZmFrZS11c2Vy\tZmFrZS1wYXNz", true},
      {"code to our own listener", port + "\t" + own, "TOTP\tSkJTV1kzRFBFSFBLM1BYUA==", true},
      {"login to a listener another process holds", port + "\t" + other, "LOGIN\tpaper\tZmFrZS11c2Vy\tcA==", false},
      {"code to a listener another process holds", port + "\t" + other, "TOTP\tcw==", false},
      {"login with no process id", port, "LOGIN\tpaper\tZmFrZS11c2Vy\tcA==", false},
      {"login with a process that does not exist", port + "\t999999999", "LOGIN\tpaper\tdQ==\tcA==", false},
      {"state with no process id", port, "STATE", true},
      {"state to a listener another process holds", port + "\t" + other, "STATE", true},
      {"word that only starts like login", port + "\t" + other, "LOGINX", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(root_ / "agent.endpoint", row.endpoint);
    // One fake serves all rows and its requests pile up, so each row compares with the count
    // before its own call.
    const auto before = fake.requests().size();
    const auto reply = agent(root_, row.command);
    if (row.delivered) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(*reply, "authentication_pending");
      // The fake stores a request before it replies, so the count is up to date once the client
      // has its answer.
      EXPECT_EQ(fake.requests().size(), before + 1);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), AGENT_UNAVAILABLE);
      EXPECT_EQ(fake.requests().size(), before) << "the listener must not see the request";
    }
  }
}

// A listener run by another user, forked off and switched to "nobody": a login must not reach it.
TEST_F(AgentClient, SecretsNeverGoToAnotherUsersListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching a listener to another user needs root here";
  // The first pipe carries the child's port to the test, the second one byte for each connection
  // the child has served.
  int ports[2];
  int seen[2];
  ASSERT_EQ(::pipe(ports), 0);
  ASSERT_EQ(::pipe(seen), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit or a signal, so it never returns into the test framework
  // or runs the parent's exit handlers.
  if (child == 0) {
    ::close(ports[0]);
    ::close(seen[0]);
    // Groups are changed before the user, because the process loses the right to change them once
    // it is no longer root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0)
      ::_exit(3);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);
    // Sent only after listen succeeded, so a parent that has read the port can connect at once.
    if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(4);
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) ::_exit(5);
      char c = 0;
      // Counts the bytes before the line feed; it stays 0 when the client closes without sending.
      std::size_t count = 0;
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') ++count;
      const char* word = "authentication_pending\n";
      ::send(fd, word, 23, MSG_NOSIGNAL);
      ::close(fd);
      // One byte per connection: whether any request bytes arrived.
      const char got = count > 0 ? 'y' : 'n';
      // Written after the reply, so the client may return before this byte arrives; the parent
      // therefore polls for it.
      if (::write(seen[1], &got, 1) != 1) ::_exit(6);
    }
  }
  ::close(ports[1]);
  ::close(seen[1]);
  // With the parent's write ends closed, a child that exits early makes this read return 0 instead
  // of blocking forever.
  std::uint16_t port = 0;
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  // Names the child's real process id, so the endpoint matches the listener's holder and only the
  // user is wrong.
  write_file(root_ / "agent.endpoint", std::to_string(port) + "\t" + std::to_string(child));

  // The calls run one after another and the child serves one connection at a time, so the flags
  // arrive in this order.
  const auto login = agent(root_, "LOGIN\tpaper\tZmFrZS11c2Vy\tZmFrZS1wYXNz");
  const auto code = agent(root_, "TOTP\tSkJTV1kzRFBFSFBLM1BYUA==");
  const auto state = agent(root_, "STATE");
  // A question mark that remains means no byte came for that call within ten seconds.
  std::string flags(3, '?');
  for (char& flag : flags) {
    pollfd waiting{.fd = seen[0], .events = POLLIN, .revents = 0};
    if (::poll(&waiting, 1, 10000) != 1 || ::read(seen[0], &flag, 1) != 1) break;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ports[0]);
  ::close(seen[0]);

  // Checked only after the child is killed and reaped, so a failed ASSERT leaves no process
  // behind.
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error(), AGENT_UNAVAILABLE);
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error(), AGENT_UNAVAILABLE);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(*state, "authentication_pending");
  // Each n still stands for an accepted connection: the client connects, then withholds the
  // secret. The y shows that the child does notice a request when one is sent.
  EXPECT_EQ(flags, "nny") << "only the state request may reach another user's listener";
}

}  // namespace
}  // namespace managed_gateway
