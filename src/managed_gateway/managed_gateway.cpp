/*
 * Connects the managed gateway to the process that hosts it, either as a desktop or as a
 * windowless mode. install prepares the root, takes the desktop lock, starts a watchdog if the
 * gateway is meant to be running, and leaves supervision to a detached thread. background_mode
 * instead runs the requested mode on the calling thread and returns when it ends.
 */
#include "managed_gateway/managed_gateway.hpp"

#include <thread>

#include "base/local_secrets.hpp"
#include "managed_gateway/headless.hpp"
#include "managed_gateway/leases.hpp"
#include "managed_gateway/state_files.hpp"
#include "managed_gateway/system_parts.hpp"
#include "managed_gateway/watchdog.hpp"

namespace managed_gateway {

namespace fs = std::filesystem;

namespace {

inline constexpr std::string_view PAPER_MODE_ARGUMENT = "--gateway-paper-experiment";

}  // namespace

std::expected<void, std::string> install(const fs::path& data_directory) {
  const auto root = state::root_of(data_directory);
  if (auto made = local_secrets::protect_directory(root); !made) return made;
  if (auto set = set_root(root); !set) return set;
  auto held = state::lease(root / state::DESKTOP_LOCK_FILE);
  if (!held) return std::unexpected(held.error());
  std::error_code ignored;
  // Done only once the lock is held, so a second desktop that is turned away leaves the marker
  // alone.
  fs::remove(root / state::DESKTOP_STOPPED_FILE, ignored);
  READONLY.exchange(state::config(root).enabled);
  if (state::config(root).desiredRunning) {
    if (auto started = start_watchdog(root); !started) return started;
  }
  // The thread holds desktop.lock for as long as it supervises. One that cannot be made ends the
  // process: std::thread throws and nothing catches it.
  std::thread([root, lock = std::move(*held)] { supervisor::supervise(root); }).detach();
  return {};
}

bool background_mode(int argc, char** argv) {
  if (argc < 2) return false;
  const std::string_view mode(argv[1]);
  if (mode == DESKTOP_WATCHDOG_ARGUMENT) {
    // Without a root argument nothing runs, yet the mode still counts as handled.
    if (argc >= 3) watchdog::run(argv[2]);
    return true;
  }
  if (mode != PAPER_MODE_ARGUMENT) return false;
  headless::Parts parts{.stop = [](const fs::path& root) { (void)stop(root); },
                        .claim_root = [](const fs::path& root) { (void)set_root(root); },
                        .supervise = [](const fs::path& root) { supervisor::supervise(root); }};
  // With no argument after the mode the vector is empty, and run returns at once.
  headless::run(std::vector<std::string>(argv + 2, argv + argc), parts);
  return true;
}

}  // namespace managed_gateway
