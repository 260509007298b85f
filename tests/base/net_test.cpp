// The socket layer's waits against peers that say nothing, read nothing or connect late: every
// wait ends at its deadline, and a Unix-domain peer is told apart by its user and process.
#include "base/net.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = net::Clock;

// An abstract name of this test alone: nothing is left on disk and no fixed port is needed.
std::string fresh_name() {
  // The process id keeps two runs apart, and the random number keeps apart the several names drawn
  // within one run, as when a test needs both a listener and a name nobody uses.
  std::random_device random;
  return "vrl-net-test-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

// Both ends of one connection in a single process, with the listener that accepted it kept open so
// a test can wait on all three.
struct Pair {
  net::Listener listener;
  net::Stream client;
  net::Stream server;
};

// One thread can play both sides because the backlog of 8 holds the finished connect until accept
// picks it up. The checks are EXPECT because gtest's ASSERT macros need a function that returns
// void.
Pair connected_pair() {
  const auto name = fresh_name();
  auto listener = net::Listener::abstract(name, 8);
  EXPECT_TRUE(listener.has_value()) << listener.error();
  auto client = net::connect_abstract(name, Clock::now() + 2s);
  EXPECT_TRUE(client.has_value()) << client.error().text;
  auto server = listener->accept(Clock::now() + 2s);
  EXPECT_TRUE(server.has_value()) << server.error().text;
  return {std::move(*listener), std::move(*client), std::move(*server)};
}

TEST(Net, ASilentPeerEndsAReadAtItsDeadlineAndAPastDeadlineTakesOnlyWhatIsThere) {
  auto pair = connected_pair();
  char buffer[16];
  const auto started = Clock::now();
  // The deadline is counted from the same instant as the measured wait, so the lower bound of
  // 200ms is exact. The 2s upper bound leaves room for a slow machine.
  const auto silent = net::read_some(pair.client, buffer, started + 200ms);
  const auto waited = Clock::now() - started;
  EXPECT_EQ(silent.status, net::ReadResult::Status::timeout);
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 2s);

  ASSERT_TRUE(net::write_all(pair.server, "hello", Clock::now() + 1s));
  // The next read does not wait, so the bytes need this time to arrive first.
  std::this_thread::sleep_for(50ms);
  const auto there = net::read_some(pair.client, buffer, Clock::now() - 1s);
  ASSERT_EQ(there.status, net::ReadResult::Status::data);
  // The buffer has no terminating zero, so the text is built from the reported size, here 5.
  EXPECT_EQ(std::string(buffer, there.size), "hello");
  // The read before took all five bytes. The stream is still open, so an empty one reports
  // timeout, not closed.
  EXPECT_EQ(net::read_some(pair.client, buffer, Clock::now() - 1s).status, net::ReadResult::Status::timeout);

  pair.server.close();
  EXPECT_EQ(net::read_some(pair.client, buffer, Clock::now() + 1s).status, net::ReadResult::Status::closed);
}

TEST(Net, APeerThatReadsNothingEndsAWriteAtItsDeadlineWithWhatLeftCounted) {
  auto pair = connected_pair();
  // 64 MiB, 67108864 bytes, is far more than the socket buffers take, so the write gets part of it
  // out and then blocks.
  const std::string lots(64u << 20, 'x');
  const auto started = Clock::now();
  const auto written = net::write_all(pair.client, lots, started + 300ms);
  const auto waited = Clock::now() - started;
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().timed_out);
  // A count strictly between nothing and everything shows that the error reports the partial
  // write.
  EXPECT_GT(written.error().written, 0u);
  EXPECT_LT(written.error().written, lots.size());
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
}

TEST(Net, AcceptWaitsForAConnectionUntilItsDeadline) {
  const auto name = fresh_name();
  auto listener = net::Listener::abstract(name, 8);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  const auto started = Clock::now();
  const auto nobody = listener->accept(started + 150ms);
  ASSERT_FALSE(nobody.has_value());
  EXPECT_TRUE(nobody.error().timed_out);
  EXPECT_GE(Clock::now() - started, 150ms);

  // The connect comes about 100ms into the accept below, so this covers a wait already under way,
  // not a queued connection.
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    auto client = net::connect_abstract(name, Clock::now() + 1s);
    EXPECT_TRUE(client.has_value());
    std::this_thread::sleep_for(200ms);  // open until the other side has accepted it
  });
  const auto someone = listener->accept(Clock::now() + 2s);
  // Joined before the check, because the thread uses this function's name by reference and
  // destroying a joinable thread ends the program.
  late.join();
  EXPECT_TRUE(someone.has_value());
}

TEST(Net, WaitReadableTellsTheListenerFromEachStream) {
  auto pair = connected_pair();
  {
    auto other = net::connect_abstract(fresh_name(), Clock::now() + 100ms);
    ASSERT_FALSE(other.has_value()) << "nobody listens under a fresh name";
    EXPECT_EQ(other.error().kind, net::ConnectError::Kind::refused);
  }
  // The order here fixes the order of the answers: index 0 is the client, index 1 the server.
  const net::Stream* streams[] = {&pair.client, &pair.server};
  auto nothing = net::wait_readable(pair.listener, streams, Clock::now() + 100ms);
  ASSERT_TRUE(nothing.has_value()) << nothing.error();
  // The pair's own connection has already been accepted, so nothing is pending on the listener.
  EXPECT_FALSE(nothing->listener);
  EXPECT_EQ(nothing->streams, (std::vector<bool>{false, false}));

  ASSERT_TRUE(net::write_all(pair.client, "x", Clock::now() + 1s));
  auto server_side = net::wait_readable(pair.listener, streams, Clock::now() + 1s);
  ASSERT_TRUE(server_side.has_value()) << server_side.error();
  EXPECT_FALSE(server_side->listener);
  // What the client wrote is readable at the server's end only.
  EXPECT_EQ(server_side->streams, (std::vector<bool>{false, true}));
}

TEST(Net, AUnixPeerIsThisUserAndProcess) {
  auto pair = connected_pair();
  // Both ends belong to this process, so the peer's credentials must equal our own.
  const auto peer = net::peer_of(pair.client);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(peer->pid, ::getpid());
}

}  // namespace

namespace {

// A listener the system gives a port, and one at a socket file: each reached by this layer's own
// connects. A stream cut from another thread wakes its reader; one dropped with a request left
// unread resets the peer's read, even one already waiting.
TEST(Net, ListenersOnAChosenPortOrAPathAcceptAndStreamsEndAsTheyAreCutOrDropped) {
  // Port 0 asks the system for a free port, which port() then reports for the connect.
  auto tcp = net::Listener::on_loopback(0, 8);
  ASSERT_TRUE(tcp.has_value()) << tcp.error();
  ASSERT_NE(tcp->port(), 0);
  auto client = net::connect_loopback(tcp->port(), Clock::now() + 2s);
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto server = tcp->accept(Clock::now() + 2s);
  ASSERT_TRUE(server.has_value()) << server.error().text;

  char buffer[16];
  std::thread cutter([&] {
    std::this_thread::sleep_for(100ms);
    server->shut_down();
  });
  const auto started = Clock::now();
  EXPECT_EQ(net::read_some(*server, buffer, started + 5s).status, net::ReadResult::Status::closed);
  // The read could wait 5s; ending well before that shows the cut at about 100ms woke it.
  EXPECT_LT(Clock::now() - started, 2s);
  cutter.join();

  const auto path = std::filesystem::temp_directory_path() / (fresh_name() + ".sock");
  auto local = net::Listener::at_path(path, 8);
  ASSERT_TRUE(local.has_value()) << local.error();
  // A listener at a path has no port and reports 0.
  EXPECT_EQ(local->port(), 0);
  auto peer = net::connect_local(path, Clock::now() + 2s);
  ASSERT_TRUE(peer.has_value()) << peer.error().text;
  auto accepted = local->accept(Clock::now() + 2s);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text;
  // These bytes stay unread on the accepted side, which is what makes the drop a reset.
  ASSERT_TRUE(net::write_all(*peer, "unread request", Clock::now() + 1s));
  std::thread dropper([&] {
    std::this_thread::sleep_for(100ms);
    accepted->drop();
  });
  // Waiting when the drop comes: the reset, never an orderly end.
  EXPECT_EQ(net::read_some(*peer, buffer, Clock::now() + 5s).status, net::ReadResult::Status::error);
  // The thread uses the accepted stream by reference, so it must end before that stream goes away.
  dropper.join();
  std::filesystem::remove(path);
}

}  // namespace
