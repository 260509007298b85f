#include "managed_gateway/agent.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/net.hpp"
#include "base/text.hpp"
#include "managed_gateway/state_files.hpp"

namespace managed_gateway {

namespace {

using Fail = std::unexpected<std::string>;

constexpr std::size_t TOKEN_LENGTH = 64;
constexpr std::size_t MAX_REPLY_BYTES = 2048;
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(2);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(2);
// For the whole reply: an agent that trickles it cannot stretch the wait.
constexpr auto READ_TIMEOUT = std::chrono::seconds(5);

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

// One connection's outcome.
struct Attempt {
  std::expected<std::string, std::string> reply;
  // The agent turned the connection away: it let it go without a byte of reply, before or after
  // the request was written, or never let it in before the connect window ended. It may never
  // have read the request (a connection cut at the agent's time limit, an agent on its way out, a
  // queue full of other connections), so the request is worth one more connection. A reply that
  // does not come in time, or comes cut, is not: the agent has the request and may be acting on
  // it.
  bool turned_away = false;
};

Attempt read_reply(const net::Stream& stream) {
  const auto deadline = net::Clock::now() + READ_TIMEOUT;
  std::string received;
  std::size_t line_end = std::string::npos;
  while (received.size() < MAX_REPLY_BYTES) {
    char buffer[MAX_REPLY_BYTES];
    const auto read = net::read_some(stream, {buffer, MAX_REPLY_BYTES - received.size()}, deadline);
    if (read.status == net::ReadResult::Status::closed) break;
    if (read.status == net::ReadResult::Status::timeout) return {fail(AGENT_UNAVAILABLE)};
    if (read.status == net::ReadResult::Status::error) return {fail(AGENT_UNAVAILABLE), received.empty()};
    received.append(buffer, read.size);
    line_end = received.find('\n');
    if (line_end != std::string::npos) break;
  }
  const auto line = std::string_view(received).substr(0, line_end == std::string::npos ? received.size() : line_end + 1);
  if (!text::valid_utf8(line)) return {fail(AGENT_UNAVAILABLE)};
  if (line_end == std::string::npos) return {fail(INCOMPLETE_AGENT_RESPONSE), received.empty()};
  return {std::string(text::trim_white_space(line))};
}

// The socket's other end is the gateway process the agent named, running as this user.
bool is_agent(const net::Stream& stream, pid_t agent_pid) {
  const auto peer = net::peer_of(stream);
  return peer && peer->uid == ::geteuid() && peer->pid == agent_pid;
}

Attempt send_once(const std::filesystem::path& root, pid_t agent_pid, std::string_view request) {
  const auto connection = net::connect_local(root / state::AGENT_SOCKET_FILE, net::Clock::now() + CONNECT_TIMEOUT);
  // A connect that waited out its window found the agent's queue full: it never took the
  // request, so the next connection may still be let in.
  if (!connection) return {fail(AGENT_UNAVAILABLE), connection.error().kind == net::ConnectError::Kind::timed_out};
  if (!is_agent(*connection, agent_pid)) return {fail(AGENT_UNAVAILABLE)};
  if (auto written = net::write_all(*connection, request, net::Clock::now() + WRITE_TIMEOUT); !written)
    return {fail(AGENT_UNAVAILABLE), !written.error().timed_out};
  return read_reply(*connection);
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

  std::string request;
  request.reserve(secret->size() + command.size() + 2);
  request.append(*secret).append("\t").append(command).append("\n");
  // Once more after a connection turned away: a moment's crowd at the agent is no reason to
  // report it unreachable. Repeating is safe even when the agent did read the first request: a
  // repeated command takes at most the step that the next request would, and the agent puts the
  // login and the code in at most once.
  auto first = send_once(root, *agent_pid, request);
  if (!first.turned_away) return std::move(first.reply);
  return std::move(send_once(root, *agent_pid, request).reply);
}

}  // namespace managed_gateway
