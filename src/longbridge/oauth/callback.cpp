#include "longbridge/oauth/callback.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/url.hpp"
#include "longbridge/http/form.hpp"

namespace longbridge::callback {
namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    char32_t c = 0;
    if (b < 0x80) { ++i; continue; }
    if (b >= 0xC2 && b <= 0xDF) { n = 1; c = b & 0x1F; }
    else if (b >= 0xE0 && b <= 0xEF) { n = 2; c = b & 0x0F; }
    else if (b >= 0xF0 && b <= 0xF4) { n = 3; c = b & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    if ((n == 2 && c < 0x800) || (n == 3 && c < 0x10000) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// The page is a few hundred bytes, which a fresh connection's send buffer always takes; a peer
// that reads nothing cannot make this wait. A browser that went away is told nothing more.
void write_now(const net::Stream& stream, std::string_view bytes) {
  (void)net::write_all(stream, bytes, net::Clock::now());
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

std::expected<Listener, std::string> Listener::bind() {
  auto socket = net::Listener::on_loopback(PORT, 128);
  if (!socket) return std::unexpected(std::string(PORT_UNAVAILABLE));
  return Listener(std::move(*socket));
}

namespace {

// One accepted connection whose head is still coming in, within its own time.
struct Reading {
  net::Stream stream;
  net::Clock::time_point deadline;
  std::string head;
};

enum class Step { more, drop, head_done };

// Takes what one connection has for us now, without waiting.
Step read_piece(Reading& r) {
  char piece[READ_PIECE_BYTES];
  const auto read = net::read_some(r.stream, piece, net::Clock::now());
  if (read.status == net::ReadResult::Status::timeout) return Step::more;
  if (read.status != net::ReadResult::Status::data) return Step::drop;
  if (r.head.size() + read.size > MAX_HEAD_BYTES) return Step::drop;
  r.head.append(piece, read.size);
  return r.head.find("\r\n\r\n") != std::string::npos ? Step::head_done : Step::more;
}

}  // namespace

std::expected<std::string, std::string> Listener::wait_for_callback_with_timeouts(std::string_view state,
                                                                                const Limits& limits) {
  const auto deadline = net::Clock::now() + limits.wait;
  // Every connection still being read closes when the wait ends, whichever way.
  std::vector<Reading> open;
  std::vector<const net::Stream*> watched;
  for (;;) {
    const auto now = net::Clock::now();
    if (now >= deadline) return std::unexpected(std::string(TIMED_OUT));
    // A connection gets its own time for its whole head and not a moment more.
    std::erase_if(open, [&](const Reading& r) { return r.deadline <= now; });

    watched.clear();
    auto wake = deadline;
    for (const auto& r : open) {
      watched.push_back(&r.stream);
      wake = std::min(wake, r.deadline);
    }
    const auto ready = net::wait_readable(socket_, watched, wake);
    if (!ready) return std::unexpected(std::string(ACCEPT_FAILED));

    // The heads that are here first, then new connections: a browser's request, already sent,
    // is read before a newcomer can push it out.
    for (std::size_t i = open.size(); i-- > 0;) {
      if (!ready->streams[i]) continue;
      Reading& r = open[i];
      const Step step = read_piece(r);
      if (step == Step::more) continue;
      const auto target = step == Step::head_done ? read_callback_target(r.head) : std::nullopt;
      if (!target) {
        // Not the callback: closed without a byte, and the wait goes on.
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      auto code = parse_callback_target(*target, state);
      write_now(r.stream, reply_bytes(code.has_value()));
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      // Any page can send a redirect here, but only the broker's carries the state: one that
      // does not is no answer from the user and cannot end the wait.
      if (!code && code.error() == STATE_MISMATCH) continue;
      return code;
    }

    if (!ready->listener) continue;
    auto connection = socket_.accept(net::Clock::now());
    if (!connection) {
      if (connection.error().timed_out) continue;
      return std::unexpected(std::string(ACCEPT_FAILED));
    }
    // A few heads at a time: the longest-waiting makes room, so idle connections can hold the
    // listener for no more than their number's share of one connection's time.
    if (open.size() >= MAX_CONNECTIONS_READ) open.erase(open.begin());
    open.push_back({std::move(*connection), std::min(deadline, net::Clock::now() + limits.per_connection), {}});
  }
}

std::optional<std::string> read_callback_target(std::string_view head) {
  if (!valid_utf8(head)) return std::nullopt;

  std::string_view line(head);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto next_word = [&line]() {
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    size_t end = 0;
    while (end < line.size() && !is_space(line[end])) ++end;
    const std::string_view word = line.substr(0, end);
    line.remove_prefix(end);
    return word;
  };
  if (next_word() != "GET") return std::nullopt;
  const std::string_view target = next_word();
  if (target != "/callback" && !target.starts_with("/callback?")) return std::nullopt;
  return std::string(target);
}

std::expected<std::string, std::string> parse_callback_target(std::string_view target,
                                                            std::string_view expected_state) {
  const auto parsed = url::parse("http://127.0.0.1:60355" + std::string(target));
  if (!parsed) return std::unexpected(std::string(INVALID));
  if (parsed->pathname() != "/callback") return std::unexpected(std::string(BAD_PATH));
  const auto pairs = form::decode_last_wins(parsed->query.value_or(""));
  // The state comes first: nothing else in a forged redirect is worth reading.
  const auto state = pairs.find("state");
  if (state == pairs.end() || state->second != expected_state) return std::unexpected(std::string(STATE_MISMATCH));
  if (pairs.contains("error")) return std::unexpected(std::string(NOT_APPROVED));
  const auto code = pairs.find("code");
  if (code == pairs.end() || code->second.empty()) return std::unexpected(std::string(MISSING_CODE));
  return code->second;
}

std::string reply_bytes(bool completed) {
  const std::string body = R"(<!doctype html><meta charset="utf-8"><title>Ventorel Desktop</title><p>)" +
                           std::string(completed ? COMPLETED_PAGE_MESSAGE : FAILED_PAGE_MESSAGE) + "</p>";
  return std::string("HTTP/1.1 ") + (completed ? "200 OK" : "400 Bad Request") +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + body;
}

}  // namespace longbridge::callback
