// The client of the login agent inside the managed IB Gateway: one request line, one reply word.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace managed_gateway {

// The client's error codes.
inline constexpr std::string_view AGENT_STARTING = "agent_starting";
inline constexpr std::string_view INVALID_AGENT_ENDPOINT = "invalid_agent_endpoint";
inline constexpr std::string_view MISSING_AGENT_TOKEN = "missing_agent_token";
inline constexpr std::string_view INVALID_AGENT_TOKEN = "invalid_agent_token";
inline constexpr std::string_view AGENT_UNAVAILABLE = "agent_unavailable";
inline constexpr std::string_view INCOMPLETE_AGENT_RESPONSE = "incomplete_agent_response";

// Sends `command` (the command word, each argument preceded by a tab) with the launch's token to
// the agent's socket in the root (a Unix-domain socket inside the private root directory, so no
// other user can listen there or reach it), once the agent has named its process in
// `agent.endpoint`; returns the trimmed reply word or an error code such as "agent_starting" or
// "agent_unavailable". Only the process named there, running as this user, is sent anything.
// A connection that the agent lets go without a word, or does not let in within the connect
// window, is made once more before the error is reported. Blocks for at most a few seconds per
// connection: 2 to connect, 2 to write the request, 5 to read the reply.
[[nodiscard]] std::expected<std::string, std::string> agent(const std::filesystem::path& root, std::string_view command);

// The gateway process that the root's agent endpoint names; none while there is no usable one.
[[nodiscard]] std::optional<pid_t> agent_process(const std::filesystem::path& root);

}  // namespace managed_gateway
