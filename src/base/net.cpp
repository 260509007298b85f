/*
 * Opens, accepts and drives stream sockets over TCP and Unix domain addresses, giving each
 * blocking wait a caller's deadline instead of a fixed time-out. The connect functions build an
 * address and pass it to a shared connector, the listener factories do the same through one
 * bind-and-listen helper, and both hand back an object that holds the descriptor. Sockets are
 * non-blocking by the time they are handed out, so reads, writes and accepts try the system call
 * first and poll only when it would block. Failures come back as values carrying the system's
 * text, taken from errno before another call can change it.
 */
#include "base/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace net {

// The one place that reaches into a Stream or a Listener for its descriptor.
struct Access {
  // A closed or moved-from stream gives -1 here, which the read and write functions test before
  // any system call.
  static int fd(const Stream& stream) { return stream.fd_; }
  static int fd(const Listener& listener) { return listener.fd_.get(); }
  // The new stream owns the descriptor: its destructor closes it, so callers wrap a fresh socket
  // at once and can then return early without leaking it.
  static Stream stream(int fd) { return Stream(fd); }
  static Listener listener(int fd) { return Listener(fd); }
};

namespace {

// How long a poll may wait for the deadline, rounded up so a wait never ends just short of it.
int remaining_ms(Clock::time_point deadline) {
  // Past deadlines give 0, which makes poll check once without blocking. Otherwise the cast drops
  // the fraction and one is added: 250.4 ms left becomes 251, and 0.4 ms becomes 1 rather than a
  // busy loop of zero waits. The cap keeps the value inside an int.
  const auto now = Clock::now();
  if (deadline <= now) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  if (left >= 1'000'000'000) return 1'000'000'000;
  return static_cast<int>(left) + 1;
}

// A ready result means only that poll reported something, which may be an error or a hang-up; the
// caller's next system call finds out which.
enum class Wait { ready, timed_out, failed };

// Waits for `events` on one descriptor until the deadline. A signal only restarts the wait; a
// failed wait leaves its reason in errno.
Wait wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is worked out afresh on each pass, so repeated signals cannot stretch the wait
    // past the deadline.
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready > 0) return Wait::ready;
    if (ready == 0) {
      if (Clock::now() >= deadline) return Wait::timed_out;
      continue;  // a wait longer than one poll may take
    }
    if (errno != EINTR) return Wait::failed;
  }
}

// Copies the text at once, since a later strerror call may overwrite the buffer it returns.
std::string system_text(int error) { return std::strerror(error); }

constexpr std::string_view TIMED_OUT_TEXT = "connection timed out";

std::unexpected<ConnectError> connect_failure(ConnectError::Kind kind, std::string text) {
  return std::unexpected(ConnectError{kind, std::move(text)});
}

// Connects one non-blocking socket to one address before the deadline.
std::expected<Stream, ConnectError> connect_address(int family, const sockaddr* address, socklen_t length,
                                                    Clock::time_point deadline) {
  // Non-blocking from the start, so connect returns EINPROGRESS instead of waiting for as long as
  // the kernel likes, and the wait below can keep to the deadline.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return connect_failure(ConnectError::Kind::refused, system_text(errno));
  Stream stream = Access::stream(fd);
  int rc;
  do rc = ::connect(fd, address, length);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EINPROGRESS) return connect_failure(ConnectError::Kind::refused, system_text(errno));
    // A pending connect makes the socket writable when it finishes, whether it succeeded or not.
    const auto waited = wait_for(fd, POLLOUT, deadline);
    if (waited == Wait::timed_out) return connect_failure(ConnectError::Kind::timed_out, std::string(TIMED_OUT_TEXT));
    if (waited == Wait::failed) return connect_failure(ConnectError::Kind::refused, system_text(errno));
    // SO_ERROR holds the outcome of the finished connect, 0 for success. Without this test a
    // refused connection would be returned as a working stream. If the query itself fails, its
    // errno stands in for the outcome.
    int failure = 0;
    socklen_t size = sizeof failure;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
    if (failure != 0) return connect_failure(ConnectError::Kind::refused, system_text(failure));
  }
  if (family != AF_UNIX) {
    // Requests are small and answered one by one: no waiting to fill a segment.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return stream;
}

// A listener whose queue is full: a blocking connect waits in the kernel's line of connectors,
// in the order they came, and is let in when its turn comes; polling again instead would lose
// every turn to the connectors already waiting in that line, so a few peers renewing their
// connections could keep it out for good. The socket's send time-out bounds that wait; once
// connected the socket is made non-blocking like every other.
std::expected<Stream, ConnectError> connect_unix(const sockaddr_un& address, socklen_t length,
                                                 Clock::time_point deadline) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return connect_failure(ConnectError::Kind::refused, system_text(errno));
  Stream stream = Access::stream(fd);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // This test must come before the option is set: a zero time-out means "wait without limit" to
    // the kernel, so a remainder that rounds down to 0 microseconds has to end here.
    if (left.count() <= 0) return connect_failure(ConnectError::Kind::timed_out, std::string(TIMED_OUT_TEXT));
    // Splits the microseconds into the two fields: 2'500'000 left gives 2 seconds and 500'000
    // microseconds. The second field has to stay below one million, or the kernel rejects the
    // value.
    const timeval wait{.tv_sec = static_cast<time_t>(left.count() / 1'000'000),
                       .tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0)
      return connect_failure(ConnectError::Kind::refused, system_text(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) break;
    // The time-out ends the wait with EAGAIN, a signal with EINTR: both wait again for what is left.
    if (errno != EAGAIN && errno != EINTR)
      return connect_failure(ConnectError::Kind::refused, system_text(errno));
  }
  // The existing flags are read first and kept, so that only O_NONBLOCK is added. The read and
  // write loops depend on it: on a blocking socket they would wait inside the call and miss their
  // deadline.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return connect_failure(ConnectError::Kind::refused, system_text(errno));
  return stream;
}

// The length travels with the address because an abstract name has no terminator; the length alone
// says where it ends.
struct UnixAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

std::optional<UnixAddress> abstract_address(std::string_view name) {
  UnixAddress out;
  out.address.sun_family = AF_UNIX;
  // One byte goes to the leading NUL. With Linux's 108-byte sun_path, a name may have up to 107
  // bytes.
  if (name.size() + 1 > sizeof out.address.sun_path) return std::nullopt;
  // A leading NUL selects the abstract namespace; the name is the bytes after it, no terminator.
  std::memcpy(out.address.sun_path + 1, name.data(), name.size());
  // Counts exactly the bytes in use. For "abc" that is the family field's 2 bytes, the NUL and 3
  // letters, 6 in all. Passing the whole structure's size would make the trailing zeros part of
  // the name, and a peer using the exact length would not find it.
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return out;
}

}  // namespace

// ---- Stream ----

Stream::Stream(Stream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// The connection held so far is shut down and closed before the other is taken over. Without the
// self test, assigning a stream to itself would close its own connection.
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Stream::~Stream() { close(); }

// The shutdown ends the connection itself, even if another descriptor, such as one inherited by a
// child process, still refers to the same socket. Setting -1 makes a second call, and the
// destructor after it, do nothing.
void Stream::close() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
}

// Ends the connection but keeps the descriptor open, so its number cannot be reused while other
// code still holds it. A wait on this stream wakes up and sees the end.
void Stream::shut_down() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Closes this descriptor without a shutdown, so a connection that another descriptor also refers
// to stays usable there. This is the difference from close().
void Stream::drop() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

// ---- connecting ----

std::expected<Stream, ConnectError> connect_tcp(std::string_view host_text, std::string_view port,
                                                Clock::time_point deadline) {
  // An owned copy, since getaddrinfo needs a terminated string and a view does not promise one.
  std::string host(host_text);
  // Takes the brackets off an IPv6 literal: "[::1]" has 5 characters, and the 3 after the first
  // give "::1". A bare "[]" is left as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; a service name such as "http" fails as unresolved.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), std::string(port).c_str(), &hints, &found); rc != 0)
    return connect_failure(ConnectError::Kind::unresolved, ::gai_strerror(rc));
  // Replaced by each failed attempt, so the caller sees the reason of the last address tried.
  ConnectError last{ConnectError::Kind::refused, "no address"};
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto stream = connect_address(ai->ai_family, ai->ai_addr, ai->ai_addrlen, deadline);
    if (stream) {
      ::freeaddrinfo(found);
      return stream;
    }
    last = std::move(stream.error());
    // The deadline covers every address: once it has passed, no other is tried.
    if (last.kind == ConnectError::Kind::timed_out) break;
  }
  ::freeaddrinfo(found);
  return std::unexpected(std::move(last));
}

std::expected<Stream, ConnectError> connect_loopback(std::uint16_t port, Clock::time_point deadline) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect_address(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address, deadline);
}

std::expected<Stream, ConnectError> connect_local(const std::filesystem::path& path, Clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal length is refused too, which leaves room for the terminator. The copy below does not
  // write one; it comes from the zeroed structure.
  if (path.native().size() >= sizeof address.sun_path)
    return connect_failure(ConnectError::Kind::unresolved, "socket path is too long");
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return connect_unix(address, sizeof address, deadline);
}

std::expected<Stream, ConnectError> connect_abstract(std::string_view name, Clock::time_point deadline) {
  const auto address = abstract_address(name);
  if (!address) return connect_failure(ConnectError::Kind::unresolved, "socket name is too long");
  return connect_unix(address->address, address->length, deadline);
}

// ---- reading and writing ----

std::expected<void, WriteError> write_all(const Stream& stream, std::string_view bytes, Clock::time_point deadline) {
  const int fd = Access::fd(stream);
  if (fd < 0) return std::unexpected(WriteError{false, system_text(EBADF), 0});
  std::size_t written = 0;
  while (written < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it the
    // SIGPIPE signal would by default end the process.
    const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto waited = wait_for(fd, POLLOUT, deadline);
      if (waited == Wait::ready) continue;
      if (waited == Wait::timed_out) return std::unexpected(WriteError{true, {}, written});
    }
    // A failed wait also lands here, with errno set by poll. A send that returns 0 sets no errno,
    // so EPIPE is given in its place.
    return std::unexpected(WriteError{false, system_text(n < 0 ? errno : EPIPE), written});
  }
  return {};
}

// Returns after the first bytes that arrive, which may be fewer than the span holds. Reading comes
// before waiting, so data already received is delivered even when the deadline has passed. The
// span must not be empty: a zero-length read returns 0, which counts as closed here.
ReadResult read_some(const Stream& stream, std::span<char> into, Clock::time_point deadline) {
  const int fd = Access::fd(stream);
  if (fd < 0) return {ReadResult::Status::closed, 0, {}};
  for (;;) {
    const ssize_t n = ::recv(fd, into.data(), into.size(), 0);
    if (n > 0) return {ReadResult::Status::data, static_cast<std::size_t>(n), {}};
    if (n == 0) return {ReadResult::Status::closed, 0, {}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {ReadResult::Status::error, 0, system_text(errno)};
    const auto waited = wait_for(fd, POLLIN, deadline);
    if (waited == Wait::timed_out) return {ReadResult::Status::timeout, 0, {}};
    if (waited == Wait::failed) return {ReadResult::Status::error, 0, system_text(errno)};
  }
}

// The kernel supplies these credentials, not the peer's own messages. A closed stream gives none,
// since the query fails on descriptor -1.
std::optional<Peer> peer_of(const Stream& stream) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(Access::fd(stream), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer)
    return std::nullopt;
  return Peer{peer.uid, peer.pid};
}

// ---- listening ----

namespace {

std::expected<Listener, std::string> listen_on(int family, const sockaddr* address, socklen_t length, int backlog) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(system_text(errno));
  Listener listener = Access::listener(fd);
  if (family == AF_INET) {
    // Lets a restarted program bind its port again while connections of the earlier run are still
    // in TIME_WAIT.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::unexpected(system_text(errno));
  }
  // The short circuit keeps errno from the call that failed: listen is not tried after a failed
  // bind.
  if (::bind(fd, address, length) != 0 || ::listen(fd, backlog) != 0) return std::unexpected(system_text(errno));
  return listener;
}

}  // namespace

// Port 0 lets the kernel pick a free port, which port() then reports.
std::expected<Listener, std::string> Listener::on_loopback(std::uint16_t port, int backlog) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return listen_on(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address, backlog);
}

std::expected<Listener, std::string> Listener::abstract(std::string_view name, int backlog) {
  const auto address = abstract_address(name);
  if (!address) return std::unexpected(std::string("socket name is too long"));
  return listen_on(AF_UNIX, reinterpret_cast<const sockaddr*>(&address->address), address->length, backlog);
}

// Binding creates a socket file at the path and fails if something is already there. Nothing is
// removed here, so clearing a leftover file is up to the caller.
std::expected<Listener, std::string> Listener::at_path(const std::filesystem::path& path, int backlog) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return std::unexpected(std::string("socket path is too long"));
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return listen_on(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address, backlog);
}

// Gives 0 for a listener on a Unix address or when the query fails; the family test keeps other
// address bytes from being read as a port.
std::uint16_t Listener::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET)
    return 0;
  return ntohs(address.sin_port);
}

std::expected<Stream, AcceptError> Listener::accept(Clock::time_point deadline) const {
  for (;;) {
    // The accepted socket does not inherit the listener's flags on Linux, so both are asked for
    // again.
    const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // Unix listeners come through here as well, so the socket is asked for its family before the
      // TCP option is set.
      int domain = 0;
      socklen_t length = sizeof domain;
      if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_INET) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      return Access::stream(fd);
    }
    // A connection reset while it waited in the backlog is no failure of the listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(AcceptError{false, system_text(errno)});
    const auto waited = wait_for(fd_.get(), POLLIN, deadline);
    if (waited == Wait::timed_out) return std::unexpected(AcceptError{true, {}});
    if (waited == Wait::failed) return std::unexpected(AcceptError{false, system_text(errno)});
  }
}

// Makes a single poll and does not loop: a signal or an elapsed wait returns with nothing marked
// ready, and the caller decides whether to call again. Marks in the result follow the order of the
// given streams.
std::expected<Readiness, std::string> wait_readable(const Listener& listener, std::span<const Stream* const> streams,
                                                    Clock::time_point deadline) {
  std::vector<pollfd> watched;
  watched.reserve(streams.size() + 1);
  // The listener takes slot 0, so stream i sits in slot i + 1. A closed stream's -1 still fills
  // its slot; poll skips it and it is never marked ready.
  watched.push_back({Access::fd(listener), POLLIN, 0});
  for (const Stream* stream : streams) watched.push_back({Access::fd(*stream), POLLIN, 0});
  Readiness ready;
  ready.streams.assign(streams.size(), false);
  const int count = ::poll(watched.data(), watched.size(), remaining_ms(deadline));
  if (count < 0 && errno != EINTR) return std::unexpected(system_text(errno));
  if (count <= 0) return ready;
  ready.listener = (watched[0].revents & POLLIN) != 0;
  // An end or an error wakes a stream too: its next read tells which.
  for (std::size_t i = 0; i < streams.size(); ++i) ready.streams[i] = watched[i + 1].revents != 0;
  return ready;
}

}  // namespace net
