#include "managed_gateway/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace managed_gateway::loopback {

Stream& Stream::operator=(Stream&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Stream::~Stream() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Stream> connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  Stream stream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (stream.fd() < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(stream.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Recomputed on each pass, so signals cannot stretch the wait. Rounding up turns a remaining
      // 0.4 ms into 1, where truncation would give up early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stream.fd(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      break;
    }
    int failure = 0;
    socklen_t length = sizeof failure;
    // A refused connection also makes the socket writable; only SO_ERROR tells it from an
    // established one.
    if (::getsockopt(stream.fd(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) return std::nullopt;
  }
  // Blocking from here on: every later read and write carries its own timeout.
  const int flags = ::fcntl(stream.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(stream.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return stream;
}

bool write_all(const Stream& stream, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop drops what was sent and goes on with the
    // rest.
    const auto sent = ::send(stream.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool accepts(std::uint16_t port, std::chrono::milliseconds timeout) { return connect(port, timeout).has_value(); }

}  // namespace managed_gateway::loopback
