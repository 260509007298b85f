#include "managed_gateway/probe.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "managed_gateway/state_files.hpp"
#include "tws/accounts.hpp"
#include "tws/encode.hpp"
#include "tws/wire.hpp"

namespace managed_gateway::probe {

namespace fs = std::filesystem;

namespace {

bool send(tws::Socket& socket, std::string_view bytes, const Limits& limits) {
  return socket.write_all(bytes, Clock::now() + limits.io).has_value();
}

bool send_message(tws::Socket& socket, const tws::encode::Body& body, const Limits& limits) {
  return body && send(socket, tws::frame(*body), limits);
}

// The body of the next message. Waits at most `limits.io` for each read and gives up at
// `give_up`, so a peer that trickles bytes cannot hold the caller past its deadline.
std::expected<std::string, std::string> next_body(tws::Socket& socket, Clock::time_point give_up, const Limits& limits) {
  auto read = socket.read_frame(give_up, limits.io);
  // The rest of a stream after a bad length is never read: the session closes.
  if (read.status == tws::Socket::ReadStatus::invalid) return failure::of(INVALID_API_FRAME);
  if (read.status != tws::Socket::ReadStatus::frame) return failure::of(API_SESSION_INCOMPLETE);
  if (!text::valid_utf8(read.body)) return failure::of(INVALID_API_FRAME);
  return std::move(read.body);
}

// Every managed account must be of the configured kind: a paper gateway lists only "DU…", a live
// one only "U…".
bool fits_mode(std::string_view account, std::string_view mode) {
  const auto wanted = mode == state::MODE_LIVE ? tws::AccountKind::live : tws::AccountKind::paper;
  return tws::account_kind(account) == wanted;
}

// The managed accounts' suffix, or the mismatch when none is listed or one is of another kind.
std::expected<std::string, std::string> account_suffix(std::string_view list, std::string_view mode) {
  std::vector<std::string_view> accounts;
  for (;;) {
    const auto comma = list.find(',');
    if (const auto piece = list.substr(0, comma); !piece.empty()) accounts.push_back(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (accounts.empty()) return failure::of(ACCOUNT_MODE_MISMATCH);
  for (const auto account : accounts)
    if (!fits_mode(account, mode)) return failure::of(ACCOUNT_MODE_MISMATCH);
  const auto first = accounts.front();
  return std::string(first.substr(first.size() > 4 ? first.size() - 4 : 0));
}

// A gateway's time: digits, optionally after one "+", fitting 64 bits, above 0.
bool is_positive_time(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return value > 0;
}

bool is_one_of(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Connection-level losses. 326 (client id in use) ends only a kept session: during the handshake
// the gateway closes the connection after it, and the next read ends the handshake anyway.
bool ends_handshake(std::string_view code) { return is_one_of(code, {"502", "504", "1100", "1300"}); }
bool ends_heartbeat(std::string_view code) { return is_one_of(code, {"502", "504", "326", "1100", "1300"}); }
constexpr std::string_view PAPER_NOTICE_CODE = "10141";

std::expected<ApiConnection, std::string> handshake(tws::Socket socket, std::string_view mode, const Limits& limits) {
  if (!send(socket, tws::greeting(), limits)) return failure::of(API_UNAVAILABLE);
  // One limit for the whole handshake, the greeting's answer included: a gateway that trickles
  // that first frame cannot win a second limit for the frames after it. A gateway answers the
  // greeting at once, so the start-API message still has nearly all of it.
  const auto deadline = Clock::now() + limits.handshake;
  // The server version and connection time are not looked at.
  if (auto answer = next_body(socket, deadline, limits); !answer) return std::unexpected(answer.error());
  if (!send_message(socket, tws::encode::start_api(CLIENT_ID), limits)) return failure::of(API_UNAVAILABLE);
  std::optional<std::string> suffix;
  bool next_id_seen = false;
  // Managed accounts and the next valid id may come in either order; the second one ends it.
  for (;;) {
    if (Clock::now() >= deadline) return failure::of(API_SESSION_INCOMPLETE);
    auto body = next_body(socket, deadline + limits.io, limits);
    if (!body) return std::unexpected(body.error());
    const auto fields = tws::split_fields(*body);
    if (fields[0] == "15") {
      auto found = account_suffix(fields.size() > 2 ? fields[2] : std::string_view{}, mode);
      if (!found) return std::unexpected(found.error());
      suffix = std::move(*found);
      if (next_id_seen) break;
    } else if (fields[0] == "9") {
      if (suffix) break;
      next_id_seen = true;
    } else if (fields[0] == "4" && fields.size() >= 4) {
      if (ends_handshake(fields[3])) return failure::of(BROKER_DISCONNECTED);
      if (fields[3] == PAPER_NOTICE_CODE) return failure::of(PAPER_NOTICE_REQUIRES_CONFIRMATION);
    }
  }
  return ApiConnection{.accountSuffix = std::move(*suffix), .socket = std::move(socket)};
}

}  // namespace

std::expected<ApiConnection, std::string> open_api_connection(std::string_view mode, std::uint16_t port,
                                                              const Limits& limits) {
  auto stream = net::connect_loopback(port, Clock::now() + limits.connect);
  if (!stream) return failure::of(API_UNAVAILABLE);
  return handshake(tws::Socket(std::move(*stream), MAX_MESSAGE_LENGTH), mode, limits);
}

std::expected<std::string, std::string> heartbeat(ApiConnection& connection, const Limits& limits) {
  if (!send_message(connection.socket, tws::encode::req_current_time(), limits)) return failure::of(API_UNAVAILABLE);
  const auto deadline = Clock::now() + limits.heartbeat;
  for (;;) {
    if (Clock::now() >= deadline) return failure::of(API_HEARTBEAT_TIMEOUT);
    auto body = next_body(connection.socket, deadline + limits.io, limits);
    if (!body) return std::unexpected(body.error());
    const auto fields = tws::split_fields(*body);
    if (fields[0] == "49") {
      if (fields.size() >= 3 && is_positive_time(fields[2])) return connection.accountSuffix;
      return failure::of(INVALID_API_HEARTBEAT);
    }
    // 10141 among them: the paper notice matters only while a session starts.
    if (fields[0] == "4" && fields.size() >= 4 && ends_heartbeat(fields[3])) return failure::of(BROKER_DISCONNECTED);
  }
}

void forget(Probe& probe) {
  probe.connection.reset();
  probe.cache.reset();
}

std::string session_key(const state::Config& config, const fs::path& root) {
  return config.mode + ":" + state::read_state_file(root / state::AGENT_ENDPOINT_FILE).value_or("");
}

state::Status probe_step(const state::Config& config, const fs::path& root, Probe& probe, Clock::time_point now,
                         const Limits& limits) {
  auto status = state::new_status(config, READONLY_VERIFIED);
  status.readonlyVerified = true;
  auto key = session_key(config, root);
  if (key != probe.key) {
    probe.connection.reset();
    probe.key = std::move(key);
  }
  const bool reusable = probe.cache && probe.cache->key == probe.key &&
                        std::chrono::duration_cast<std::chrono::seconds>(now - probe.cache->started) < OUTCOME_REUSE;
  if (!reusable) {
    std::expected<std::string, std::string> outcome = failure::of(INVALID_MODE_ENDPOINT);
    if (probe.connection) {
      outcome = heartbeat(*probe.connection, limits);
      if (!outcome) probe.connection.reset();
    } else if (config.mode == state::MODE_LIVE || config.mode == state::MODE_PAPER) {
      auto opened = open_api_connection(config.mode, state::port_of(config.mode), limits);
      if (opened) {
        outcome = opened->accountSuffix;
        probe.connection = std::move(*opened);
      } else {
        outcome = std::unexpected(opened.error());
      }
    }
    probe.cache = ProbeCache{.key = probe.key, .started = now, .outcome = std::move(outcome)};
  }
  const auto& outcome = probe.cache->outcome;
  if (outcome) {
    status.phase = std::string(PHASE_READY);
    status.apiSessionReady = true;
    status.accountSuffix = *outcome;
  } else {
    status.phase = outcome.error();
  }
  return status;
}

}  // namespace managed_gateway::probe
