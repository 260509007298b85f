// TCP connections to this machine's loopback address, each with a bound on how long connecting
// may take: the port checks before a save, a start or a launch, and the readiness probe. The
// agent client holds its local socket in the same Stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace managed_gateway::loopback {

// One open connection, blocking once connected; closed with the object.
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  Stream(Stream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

// 127.0.0.1 at `port`, or none when nothing accepted within `timeout`.
[[nodiscard]] std::optional<Stream> connect(std::uint16_t port, std::chrono::milliseconds timeout);

// Writes every byte (without SIGPIPE on a closed peer); false when a write fails or times out.
[[nodiscard]] bool write_all(const Stream& stream, std::string_view bytes);

// Whether something accepts a connection on 127.0.0.1 at `port` within `timeout`; a connection
// made is closed at once.
[[nodiscard]] bool accepts(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace managed_gateway::loopback
