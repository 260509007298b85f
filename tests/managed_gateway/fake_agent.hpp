// A listener on the agent's Unix-domain socket that plays the gateway's login agent for the
// native side's tests.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace gateway_test {

inline std::string read_until_line_end(int fd) {
  std::string got;
  char c = 0;
  while (got.size() < 65536 && ::recv(fd, &c, 1, 0) == 1) {
    got.push_back(c);
    if (c == '\n') break;
  }
  return got;
}

// A listener at the root's agent socket that plays the agent: it reads one request line per
// connection, keeps it, and answers as the row tells (a word, nothing, half a line, silence).
// It serves one connection at a time, as a busy agent would, and can turn the next few
// connections away unread, as an agent does with one it cannot serve.
class FakeAgent {
 public:
  using Reply = std::function<void(int fd)>;

  FakeAgent(const std::filesystem::path& root, Reply reply, int backlog = 8)
      : path_(root / "agent.endpoint.sock"), reply_(std::move(reply)) {
    std::filesystem::remove(path_);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.native().size());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, backlog), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeAgent() {
    stopping_ = true;
    // A connection of its own wakes the accept (shutting a local listener down does not).
    const int waker = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.native().size());
    (void)::connect(waker, reinterpret_cast<sockaddr*>(&address), sizeof address);
    thread_.join();
    ::close(waker);
    ::close(listener_);
    std::filesystem::remove(path_);
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_; }
  // The next `count` connections are closed as soon as they are accepted, before a byte is read.
  void turn_away(int count) { turn_away_ = count; }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++connections_;
      if (turn_away_ > 0) {
        --turn_away_;
        ::close(fd);
        continue;
      }
      auto request = read_until_line_end(fd);
      if (!request.empty()) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
      }
      reply_(fd);
      ::close(fd);
    }
  }

  std::filesystem::path path_;
  Reply reply_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> turn_away_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

inline FakeAgent::Reply answer(std::string bytes) {
  return [bytes](int fd) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); };
}

}  // namespace gateway_test
