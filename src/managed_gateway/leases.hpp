// The two lock files: desktop.lock admits one supervising process per root, watchdog.lock one
// watchdog. The lock is flock's: it belongs to the open file and ends when the file is closed or
// the holder dies in any way, so a crashed holder never leaves a stale lock behind.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/file_descriptor.hpp"

namespace managed_gateway::state {

inline constexpr std::string_view CANNOT_OPEN_GATEWAY_LOCK = "cannot_open_gateway_lock";
inline constexpr std::string_view GATEWAY_MANAGER_ALREADY_RUNNING = "gateway_manager_already_running";

// The open lock file; the lock lasts as long as the object.
class Lease {
 public:
  explicit Lease(file_descriptor::Owned fd) : fd_(std::move(fd)) {}

 private:
  file_descriptor::Owned fd_;
};

// Creates the file when missing (never truncates it) and takes the lock without waiting.
[[nodiscard]] std::expected<Lease, std::string> lease(const std::filesystem::path& path);

}  // namespace managed_gateway::state
