// A loopback listener that plays the gateway's login agent for the native side's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace gateway_test {

// Reads byte by byte so that nothing after the line feed is consumed. A close, an error or 65536
// bytes also end it, so the result may be partial or empty.
inline std::string read_until_line_end(int fd) {
  std::string got;
  char c = 0;
  while (got.size() < 65536 && ::recv(fd, &c, 1, 0) == 1) {
    got.push_back(c);
    if (c == '\n') break;
  }
  return got;
}

// A loopback listener that plays the agent: it reads one request line per connection, keeps it,
// and answers as the row tells (a word, nothing, half a line, silence).
class FakeAgent {
 public:
  using Reply = std::function<void(int fd)>;

  // Binds port 0 and listens before the thread starts, so port() is valid and clients can queue as
  // soon as the constructor returns.
  explicit FakeAgent(Reply reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeAgent() {
    // The flag is set first, then shutdown wakes a blocked accept4. The descriptor is closed only
    // after the join, while the thread can no longer use it.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    // Returns a copy under the lock, as the serving thread may be appending.
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      auto request = read_until_line_end(fd);
      // A connection that sent nothing is counted in connections_ but leaves no request.
      if (!request.empty()) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
      }
      reply_(fd);
      ::close(fd);
    }
  }

  // Runs on the serving thread, so a reply that blocks also holds up the destructor's join.
  Reply reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

inline FakeAgent::Reply answer(std::string bytes) {
  // The lambda owns a copy of the bytes. MSG_NOSIGNAL keeps a client that has already closed from
  // killing the test with SIGPIPE.
  return [bytes](int fd) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); };
}

}  // namespace gateway_test
