// The supervisor's parts as the running program uses them: the real clock, the agent, the TCP
// port check, the probe, the embedded agent archive and real process starts.
#pragma once

#include <filesystem>

#include "managed_gateway/supervisor.hpp"

namespace managed_gateway::supervisor {

[[nodiscard]] Parts system_parts();

// The supervision loop with the system's parts, on the calling thread; returns only when the
// control mutex is broken.
void supervise(const std::filesystem::path& root);

}  // namespace managed_gateway::supervisor
