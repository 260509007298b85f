// The client of the login agent inside the managed IB Gateway: one request line, one reply word.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace managed_gateway {

// Sends `command` (the command word, each argument preceded by a tab) with the launch's token to
// the agent named in the root's `agent.endpoint`; returns the trimmed reply word or an error code
// such as "agent_starting" or "agent_unavailable". Blocks for at most a few seconds.
[[nodiscard]] std::expected<std::string, std::string> agent(const std::filesystem::path& root, std::string_view command);

}  // namespace managed_gateway
