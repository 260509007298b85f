#include "managed_gateway/views.hpp"

#include <chrono>

#include "base/wall_clock.hpp"
#include "managed_gateway/discovery.hpp"
#include "managed_gateway/state_files.hpp"

namespace managed_gateway::state {

namespace {

std::uint64_t unix_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(wall_clock::now().time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

Status presented_status(const Config& config, const std::optional<Status>& stored, std::uint64_t now) {
  // A status made here is fresh by construction, so a missing status.json shows "stopped".
  if (!config.desiredRunning || !stored) return new_status(config, PHASE_STOPPED);
  // A clock before 1970 reads as 0, and then every status counts as fresh.
  const auto age = now > stored->checkedAt ? now - stored->checkedAt : 0;
  const bool current = stored->mode == config.mode && stored->port == port_of(config.mode) &&
                       (now == 0 || age < FRESH_STATUS_SECONDS);
  if (current) return *stored;
  auto recovering = *stored;
  recovering.phase = PHASE_RECOVERING;
  recovering.readonlyVerified = false;
  recovering.apiSessionReady = false;
  return recovering;
}

View view(const std::filesystem::path& root, const std::vector<std::filesystem::path>& search_roots) {
  auto stored_config = config(root);
  auto status = presented_status(stored_config, stored_status(root), unix_now());
  return View{.config = std::move(stored_config), .status = std::move(status),
              .detectedPaths = detected_paths(search_roots)};
}

}  // namespace managed_gateway::state
