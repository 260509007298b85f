#include "managed_gateway/agent.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include "base/text.hpp"
#include "managed_gateway/loopback.hpp"
#include "managed_gateway/state_files.hpp"

namespace managed_gateway {

namespace {

using Fail = std::unexpected<std::string>;

constexpr std::size_t TOKEN_LENGTH = 64;
constexpr std::size_t MAX_REPLY_BYTES = 2048;
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(2);
constexpr auto CONNECT_RETRY = std::chrono::milliseconds(20);
constexpr timeval READ_TIMEOUT{.tv_sec = 5, .tv_usec = 0};
constexpr timeval WRITE_TIMEOUT{.tv_sec = 2, .tv_usec = 0};

Fail fail(std::string_view code) { return Fail(std::string(code)); }

// The whole file as UTF-8 text; none when it is missing, unreadable, not a regular file or not
// UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto text = state::read_state_file(path);
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  return text;
}

// A decimal number, optionally after one "+", and nothing else.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The process id of the gateway's Java process, as the agent wrote it once it listened.
std::expected<pid_t, std::string> endpoint(const std::filesystem::path& root) {
  const auto text = read_text(root / state::AGENT_ENDPOINT_FILE);
  if (!text) return fail(AGENT_STARTING);
  const auto pid = parse_decimal<pid_t>(*text);
  if (!pid || *pid <= 0) return fail(INVALID_AGENT_ENDPOINT);
  return *pid;
}

std::expected<std::string, std::string> token(const std::filesystem::path& root) {
  auto text = read_text(root / state::CONTROL_TOKEN_FILE);
  if (!text) return fail(MISSING_AGENT_TOKEN);
  if (text->size() != TOKEN_LENGTH) return fail(INVALID_AGENT_TOKEN);
  return std::move(*text);
}

std::expected<std::string, std::string> read_reply(int fd) {
  std::string received;
  std::size_t line_end = std::string::npos;
  while (received.size() < MAX_REPLY_BYTES) {
    char buffer[MAX_REPLY_BYTES];
    const auto got = ::recv(fd, buffer, MAX_REPLY_BYTES - received.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(AGENT_UNAVAILABLE);  // an error, or no reply within the read timeout
    if (got == 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
    line_end = received.find('\n');
    if (line_end != std::string::npos) break;
  }
  const auto line = std::string_view(received).substr(0, line_end == std::string::npos ? received.size() : line_end + 1);
  if (!text::valid_utf8(line)) return fail(AGENT_UNAVAILABLE);
  if (line_end == std::string::npos) return fail(INCOMPLETE_AGENT_RESPONSE);
  return std::string(planning::trim_white_space(line));
}

// The agent's socket; none when nothing accepts within the time-out. A full backlog refuses a
// local connection at once instead of queueing it, so the attempt is repeated until then.
std::optional<loopback::Stream> connect_local(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  const auto deadline = std::chrono::steady_clock::now() + CONNECT_TIMEOUT;
  for (;;) {
    loopback::Stream stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (stream.fd() < 0) return std::nullopt;
    if (::connect(stream.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const int flags = ::fcntl(stream.fd(), F_GETFL);
      if (flags < 0 || ::fcntl(stream.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
      return stream;
    }
    if (errno != EAGAIN && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() + CONNECT_RETRY > deadline) return std::nullopt;
    std::this_thread::sleep_for(CONNECT_RETRY);
  }
}

// The socket's other end is the gateway process the agent named, running as this user.
bool is_agent(const loopback::Stream& stream, pid_t agent_pid) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(stream.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) return false;
  return peer.uid == ::geteuid() && peer.pid == agent_pid;
}

}  // namespace

std::optional<pid_t> agent_process(const std::filesystem::path& root) {
  const auto pid = endpoint(root);
  if (!pid) return std::nullopt;
  return *pid;
}

std::expected<std::string, std::string> agent(const std::filesystem::path& root, std::string_view command) {
  const auto agent_pid = endpoint(root);
  if (!agent_pid) return Fail(agent_pid.error());
  const auto secret = token(root);
  if (!secret) return Fail(secret.error());

  const auto connection = connect_local(root / state::AGENT_SOCKET_FILE);
  if (!connection || !is_agent(*connection, *agent_pid)) return fail(AGENT_UNAVAILABLE);
  if (::setsockopt(connection->fd(), SOL_SOCKET, SO_RCVTIMEO, &READ_TIMEOUT, sizeof READ_TIMEOUT) < 0 ||
      ::setsockopt(connection->fd(), SOL_SOCKET, SO_SNDTIMEO, &WRITE_TIMEOUT, sizeof WRITE_TIMEOUT) < 0)
    return fail(AGENT_TIMEOUT);

  std::string request;
  request.reserve(secret->size() + command.size() + 2);
  request.append(*secret).append("\t").append(command).append("\n");
  if (!loopback::write_all(*connection, request)) return fail(AGENT_UNAVAILABLE);
  return read_reply(connection->fd());
}

}  // namespace managed_gateway
