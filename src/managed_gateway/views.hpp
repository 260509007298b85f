// What every managed-gateway command answers: the stored configuration, the status as the page
// should see it, and the installations found on this machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "managed_gateway/records.hpp"

namespace managed_gateway::state {

// A status older than this is no longer the supervisor's word on a running gateway.
inline constexpr std::uint64_t FRESH_STATUS_SECONDS = 16;

// The status shown for a configuration, from status.json as read (none: missing or unreadable)
// at Unix time `now`. A gateway not meant to run shows "stopped"; a running one's status stays
// only while it is of the configured mode and fresh, else it shows "recovering" with both
// readiness flags off.
[[nodiscard]] Status presented_status(const Config& config, const std::optional<Status>& stored, std::uint64_t now);

// Reads the root directory and searches the roots; never fails and takes no lock.
[[nodiscard]] View view(const std::filesystem::path& root, const std::vector<std::filesystem::path>& search_roots);

}  // namespace managed_gateway::state
