// The client of the login agent inside the managed IB Gateway: one request line, one reply word.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace managed_gateway {

// The client's error codes.
inline constexpr std::string_view AGENT_STARTING = "agent_starting";
inline constexpr std::string_view INVALID_AGENT_ENDPOINT = "invalid_agent_endpoint";
inline constexpr std::string_view MISSING_AGENT_TOKEN = "missing_agent_token";
inline constexpr std::string_view INVALID_AGENT_TOKEN = "invalid_agent_token";
inline constexpr std::string_view AGENT_UNAVAILABLE = "agent_unavailable";
inline constexpr std::string_view AGENT_TIMEOUT = "agent_timeout";
inline constexpr std::string_view INCOMPLETE_AGENT_RESPONSE = "incomplete_agent_response";

// Sends `command` (the command word, each argument preceded by a tab) with the launch's token to
// the agent named in the root's `agent.endpoint`; returns the trimmed reply word or an error code
// such as "agent_starting" or "agent_unavailable". Blocks for at most a few seconds: 2 to
// connect, 2 per write, 5 per read.
//
// LOGIN and TOTP carry the password and the authenticator secret, so they go only to a listener
// that belongs to this user and to the process named in `agent.endpoint`; any other listener on
// the port gives "agent_unavailable" and sees nothing.
[[nodiscard]] std::expected<std::string, std::string> agent(const std::filesystem::path& root, std::string_view command);

}  // namespace managed_gateway
