// Sockets that never wait past a deadline: TCP connects (any host, or this machine's loopback
// address), Unix-domain connects (a path, or a name in the abstract namespace), reads, writes and
// listeners on the loopback address or in the abstract namespace.
//
// Every socket is non-blocking underneath and every wait is one poll bounded by the caller's
// deadline: the one way a time-out is made here. A peer that stays silent, or trickles a byte at a
// time, holds its caller no longer than the deadline it was given. Writes never raise SIGPIPE.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_descriptor.hpp"

namespace net {

using Clock = std::chrono::steady_clock;

// One connected socket; closed with the object.
class Stream {
 public:
  Stream() = default;
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  // Ends both directions and closes; a closed stream stays closed.
  void close();
  // Ends both directions and keeps the descriptor until close: a read or write waiting on another
  // thread wakes to an ended stream, never to a descriptor the system has handed out again.
  void shut_down() const;
  // Closes without ending the directions first, as a process that exits does: data the peer sent
  // and nobody read makes the peer's next read fail with a reset instead of an orderly end.
  void drop();

 private:
  friend struct Access;
  explicit Stream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct ConnectError {
  enum class Kind {
    unresolved,  // the host name or port was not understood
    refused,     // every address refused, or the socket could not be made
    timed_out,   // nothing accepted before the deadline
  };
  Kind kind = Kind::refused;
  std::string text;  // the system's words: "Connection refused", "connection timed out"
};

// TCP to `host` (a name or a numeric address, IPv6 with or without brackets) at the numeric `port`,
// trying each address the resolver gives until one accepts; stops at the deadline.
[[nodiscard]] std::expected<Stream, ConnectError> connect_tcp(std::string_view host, std::string_view port,
                                                              Clock::time_point deadline);

// TCP to 127.0.0.1 at `port`.
[[nodiscard]] std::expected<Stream, ConnectError> connect_loopback(std::uint16_t port, Clock::time_point deadline);

// A Unix-domain socket at `path`. A full backlog refuses a local connection at once instead of
// queueing it, so the attempt is repeated until the deadline.
[[nodiscard]] std::expected<Stream, ConnectError> connect_local(const std::filesystem::path& path,
                                                                Clock::time_point deadline);

// A Unix-domain socket in the abstract namespace (the name without its leading NUL), with the same
// retries. Anyone on the machine can listen on or connect to an abstract name: check the peer.
[[nodiscard]] std::expected<Stream, ConnectError> connect_abstract(std::string_view name, Clock::time_point deadline);

struct WriteError {
  bool timed_out = false;
  std::string text;  // the system's words, when not timed out
  std::size_t written = 0;  // bytes that left before the failure
};

// Writes every byte before the deadline.
[[nodiscard]] std::expected<void, WriteError> write_all(const Stream& stream, std::string_view bytes,
                                                        Clock::time_point deadline);

struct ReadResult {
  enum class Status { data, timeout, closed, error };
  Status status = Status::timeout;
  std::size_t size = 0;  // bytes read, when data
  std::string error;     // the system's words, when error
};

// Reads what has arrived, up to `into.size()` bytes, waiting for the first byte at most until the
// deadline; a deadline already past takes only what is there.
[[nodiscard]] ReadResult read_some(const Stream& stream, std::span<char> into, Clock::time_point deadline);

// The user and the process at the other end of a Unix-domain socket, as the kernel saw them when
// the connection was made.
struct Peer {
  uid_t uid = 0;
  pid_t pid = 0;
};
[[nodiscard]] std::optional<Peer> peer_of(const Stream& stream);

struct AcceptError {
  bool timed_out = false;
  std::string text;  // the system's words, when not timed out
};

// A listening socket; closed with the object.
class Listener {
 public:

  // 127.0.0.1 at `port`, with SO_REUSEADDR so a port left in TIME_WAIT by the last run can be bound.
  // The error is the system's words.
  [[nodiscard]] static std::expected<Listener, std::string> on_loopback(std::uint16_t port, int backlog);
  // A name in the abstract namespace (without its leading NUL).
  [[nodiscard]] static std::expected<Listener, std::string> abstract(std::string_view name, int backlog);
  // A Unix-domain socket file at `path`, which must not exist yet.
  [[nodiscard]] static std::expected<Listener, std::string> at_path(const std::filesystem::path& path, int backlog);

  // The next connection, waiting at most until the deadline. A TCP connection sends each write
  // at once, as a connection this layer makes does.
  [[nodiscard]] std::expected<Stream, AcceptError> accept(Clock::time_point deadline) const;
  // The TCP port it listens on (the one the system chose, for port 0); 0 for a Unix-domain one.
  [[nodiscard]] std::uint16_t port() const;

 private:
  friend struct Access;
  explicit Listener(int fd) : fd_(fd) {}
  file_descriptor::Owned fd_;
};

// What has something to read: a connection waiting on the listener, data or an end on a stream.
struct Readiness {
  bool listener = false;
  std::vector<bool> streams;  // in the order given
};

// Waits until the listener or one of the streams has something to read, at most until the deadline;
// nothing is ready when it passes (or a signal woke the wait). The error is the system's words.
[[nodiscard]] std::expected<Readiness, std::string> wait_readable(const Listener& listener,
                                                                  std::span<const Stream* const> streams,
                                                                  Clock::time_point deadline);

}  // namespace net
