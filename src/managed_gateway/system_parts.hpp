// The supervisor's parts as the running program uses them: the real clock, the agent, the TCP
// port check, the probe, the embedded agent archive and real process starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "managed_gateway/supervisor.hpp"

namespace managed_gateway::supervisor {

inline constexpr auto PORT_CHECK_TIMEOUT = std::chrono::milliseconds(300);

// True when something accepts a TCP connection on 127.0.0.1 at the port within the timeout.
[[nodiscard]] bool port_accepts(std::uint16_t port, std::chrono::milliseconds timeout = PORT_CHECK_TIMEOUT);

[[nodiscard]] Parts system_parts();

// The supervision loop with the system's parts, on the calling thread; returns only when the
// control mutex is broken.
void supervise(const std::filesystem::path& root);

}  // namespace managed_gateway::supervisor
