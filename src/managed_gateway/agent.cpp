#include "managed_gateway/agent.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/text.hpp"
#include "managed_gateway/listener_owner.hpp"
#include "managed_gateway/loopback.hpp"
#include "managed_gateway/state_files.hpp"

namespace managed_gateway {

namespace {

using Fail = std::unexpected<std::string>;

constexpr std::size_t TOKEN_LENGTH = 64;
constexpr std::size_t MAX_REPLY_BYTES = 2048;
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(2);
constexpr timeval READ_TIMEOUT{.tv_sec = 5, .tv_usec = 0};
constexpr timeval WRITE_TIMEOUT{.tv_sec = 2, .tv_usec = 0};

// The commands that carry the password or the authenticator secret.
constexpr std::array<std::string_view, 2> SECRET_COMMANDS{"LOGIN", "TOTP"};

Fail fail(std::string_view code) { return Fail(std::string(code)); }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// The whole file as UTF-8 text; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (!text::valid_utf8(text)) return std::nullopt;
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

struct Endpoint {
  std::uint16_t port = 0;
  std::optional<pid_t> pid;  // the gateway's Java process, as the agent wrote it
};

std::expected<Endpoint, std::string> endpoint(const std::filesystem::path& root) {
  const auto text = read_text(root / state::AGENT_ENDPOINT_FILE);
  if (!text) return fail(AGENT_STARTING);
  const std::string_view whole(*text);
  const auto tab = whole.find('\t');
  const auto port = parse_decimal<std::uint16_t>(whole.substr(0, tab));
  if (!port) return fail(INVALID_AGENT_ENDPOINT);
  Endpoint found{.port = *port};
  if (tab != std::string_view::npos) {
    const auto pid = parse_decimal<pid_t>(whole.substr(tab + 1));
    if (pid && *pid > 0) found.pid = *pid;
  }
  return found;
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

bool carries_secret(std::string_view command) {
  const auto word = command.substr(0, command.find('\t'));
  for (const auto secret : SECRET_COMMANDS)
    if (word == secret) return true;
  return false;
}

}  // namespace

std::expected<std::string, std::string> agent(const std::filesystem::path& root, std::string_view command) {
  const auto where = endpoint(root);
  if (!where) return Fail(where.error());
  const auto secret = token(root);
  if (!secret) return Fail(secret.error());

  const auto connection = loopback::connect(where->port, CONNECT_TIMEOUT);
  if (!connection) return fail(AGENT_UNAVAILABLE);
  if (::setsockopt(connection->fd(), SOL_SOCKET, SO_RCVTIMEO, &READ_TIMEOUT, sizeof READ_TIMEOUT) < 0 ||
      ::setsockopt(connection->fd(), SOL_SOCKET, SO_SNDTIMEO, &WRITE_TIMEOUT, sizeof WRITE_TIMEOUT) < 0)
    return fail(AGENT_TIMEOUT);

  // Any local program may listen on a port the gateway left behind; a login goes only to the
  // gateway's own process, and only when it runs as this user.
  if (carries_secret(command) &&
      (!where->pid || !listener_owner::held_by(where->port, ::geteuid(), *where->pid)))
    return fail(AGENT_UNAVAILABLE);

  std::string request;
  request.reserve(secret->size() + command.size() + 2);
  request.append(*secret).append("\t").append(command).append("\n");
  if (!loopback::write_all(*connection, request)) return fail(AGENT_UNAVAILABLE);
  return read_reply(connection->fd());
}

}  // namespace managed_gateway
