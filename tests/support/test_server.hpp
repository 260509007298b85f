// The one server of the tests' fakes and peers: it listens through net::Listener (loopback TCP, or
// a Unix-domain socket file), accepts on a thread of its own and serves each connection through
// net::Stream, on a thread of its own or one at a time on the accepting thread, as the peer it
// stands for would. No test opens a socket of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "base/net.hpp"

namespace test_support {

class TestServer {
 public:
  // One connection: its stream and its number, counted from 1 in the order accepted. The stream
  // closes when the call returns, as a peer's close does (what the client sent and the call did
  // not read resets the client's connection).
  using Serve = std::function<void(const net::Stream& stream, int connection)>;
  enum class Serving {
    each_on_its_own_thread,
    one_at_a_time,  // the next connection waits in the backlog until this one is served
  };

  // On 127.0.0.1 at `port` (0: one the system chooses). Throws when the port cannot be had.
  static std::unique_ptr<TestServer> on_loopback(std::uint16_t port, int backlog, Serve serve,
                                                 Serving serving = Serving::each_on_its_own_thread);
  // A Unix-domain socket file at `path`.
  static std::unique_ptr<TestServer> at_path(const std::filesystem::path& path, int backlog, Serve serve,
                                             Serving serving = Serving::one_at_a_time);

  TestServer(net::Listener listener, Serve serve, Serving serving);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Whether stop() was called: a connection being served should end.
  bool stopping() const { return stopping_.load(); }
  // Ends both directions of every connection being served now; the server goes on accepting.
  void cut_all();
  // Accepts no more, cuts every connection and waits for every one to be served out.
  void stop();

 private:
  void accept_loop();
  void serve_one(net::Stream stream, int connection);

  net::Listener listener_;
  Serve serve_;
  Serving serving_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::set<const net::Stream*> open_;
  std::list<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace test_support
