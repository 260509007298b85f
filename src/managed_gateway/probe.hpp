// The readiness probe: proves over the TWS API that the managed gateway really serves an API
// client for the configured kind of account, and keeps that session open while the gateway stays
// ready, checking it with current-time requests.
//
// It speaks through the TWS client's wire format, framed connection and encoders (the greeting,
// the frames, startApi and reqCurrentTime) but not through its session: the probe keeps its own
// stricter frame limit and error codes, and never takes the gateway operation lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/net.hpp"
#include "managed_gateway/records.hpp"
#include "tws/wire.hpp"

namespace managed_gateway::probe {

using Clock = net::Clock;

inline constexpr std::int32_t CLIENT_ID = 900019;
inline constexpr std::uint32_t MAX_MESSAGE_LENGTH = 65536;
// An outcome is reused while it is younger than this.
inline constexpr std::chrono::seconds OUTCOME_REUSE{15};

// Error codes; each becomes the published phase.
inline constexpr std::string_view API_UNAVAILABLE = "api_unavailable";
inline constexpr std::string_view API_SESSION_INCOMPLETE = "api_session_incomplete";
inline constexpr std::string_view INVALID_API_FRAME = "invalid_api_frame";
inline constexpr std::string_view ACCOUNT_MODE_MISMATCH = "account_mode_mismatch";
inline constexpr std::string_view BROKER_DISCONNECTED = "broker_disconnected";
inline constexpr std::string_view PAPER_NOTICE_REQUIRES_CONFIRMATION = "paper_notice_requires_confirmation";
inline constexpr std::string_view API_HEARTBEAT_TIMEOUT = "api_heartbeat_timeout";
inline constexpr std::string_view INVALID_API_HEARTBEAT = "invalid_api_heartbeat";
inline constexpr std::string_view INVALID_MODE_ENDPOINT = "invalid_mode_endpoint";

inline constexpr std::string_view PHASE_READY = "ready";
inline constexpr std::string_view READONLY_VERIFIED = "readonly_verified";

struct Limits {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds io{2000};  // each read or write
  std::chrono::milliseconds handshake{4000};  // from the greeting to the last frame, and one read more
  std::chrono::milliseconds heartbeat{4000};
};

// The open probe session.
struct ApiConnection {
  std::string accountSuffix;  // the last four characters of the first managed account
  tws::Socket socket;
};

// Opens and proves a new session on 127.0.0.1 at `port`: the API started with CLIENT_ID, every
// managed account of the kind `mode` names ("live": U…, "paper": DU…) and a next valid id seen.
[[nodiscard]] std::expected<ApiConnection, std::string> open_api_connection(std::string_view mode, std::uint16_t port,
                                                                            const Limits& limits = {});

// Asks the gateway for its time on a kept session; the connection's account suffix on success.
// The caller closes the session on failure.
[[nodiscard]] std::expected<std::string, std::string> heartbeat(ApiConnection& connection, const Limits& limits = {});

// The last outcome: an account suffix or an error code, under the key it was made for.
struct ProbeCache {
  std::string key;
  Clock::time_point started;
  std::expected<std::string, std::string> outcome;
};

// What the supervisor keeps of the probe between passes.
struct Probe {
  std::optional<ApiConnection> connection;
  std::string key;  // the session key of the last probe step
  std::optional<ProbeCache> cache;
};

// For every pass in which the agent is not "readonly_verified", does not answer, the gateway is
// halted, or not enabled or meant to run: the session closes and the last outcome is forgotten.
void forget(Probe& probe);

// The mode, a colon and agent.endpoint as read (empty when unreadable): a new gateway process
// writes a new endpoint, so its key differs from the last one's.
[[nodiscard]] std::string session_key(const state::Config& config, const std::filesystem::path& root);

// The probe step of a pass whose agent reports "readonly_verified", at the instant `now`: reuses
// an outcome younger than 15 seconds under the same key, else checks the kept session or opens a
// new one. The status to publish: "ready" with the account suffix, or the error code as phase,
// with the read-only setting verified either way. A "ready" status is a proven API session.
[[nodiscard]] state::Status probe_step(const state::Config& config, const std::filesystem::path& root, Probe& probe,
                                       Clock::time_point now, const Limits& limits = {});

}  // namespace managed_gateway::probe
