// A listener on the agent's Unix-domain socket that plays the gateway's login agent for the
// native side's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.hpp"
#include "support/test_server.hpp"

namespace gateway_test {

// One line, read a byte at a time so nothing after it is taken; less when the peer ends first.
inline std::string read_until_line_end(const net::Stream& stream) {
  std::string got;
  char c = 0;
  while (got.size() < 65536) {
    const auto read = net::read_some(stream, {&c, 1}, net::Clock::now() + std::chrono::seconds(1));
    if (read.status == net::ReadResult::Status::timeout) continue;
    if (read.status != net::ReadResult::Status::data) break;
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
  using Reply = std::function<void(const net::Stream& stream)>;

  FakeAgent(const std::filesystem::path& root, Reply reply, int backlog = 8)
      : path_(root / "agent.endpoint.sock"), reply_(std::move(reply)) {
    std::filesystem::remove(path_);
    server_ = test_support::TestServer::at_path(path_, backlog, [this](const net::Stream& stream, int) {
      ++connections_;
      if (turn_away_ > 0) {
        --turn_away_;
        return;
      }
      auto request = read_until_line_end(stream);
      if (!request.empty()) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
      }
      reply_(stream);
    });
  }
  ~FakeAgent() {
    server_->stop();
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
  std::filesystem::path path_;
  Reply reply_;
  std::atomic<int> connections_{0};
  std::atomic<int> turn_away_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::unique_ptr<test_support::TestServer> server_;
};

inline FakeAgent::Reply answer(std::string bytes) {
  return [bytes](const net::Stream& stream) { (void)net::write_all(stream, bytes, net::Clock::now() + std::chrono::seconds(5)); };
}

}  // namespace gateway_test
