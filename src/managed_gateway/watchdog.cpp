/*
 * Polls the root every five seconds and relaunches the desktop when its lock is found free. Each
 * look checks the quit marker, then desiredRunning, then the lock, so a deliberate stop ends the
 * loop before a relaunch is considered.
 */
#include "managed_gateway/watchdog.hpp"

#include <thread>

#include "managed_gateway/leases.hpp"
#include "managed_gateway/process.hpp"
#include "managed_gateway/state_files.hpp"
#include "managed_gateway/supervisor.hpp"

namespace managed_gateway::watchdog {

namespace fs = std::filesystem;

void watch(const fs::path& root, Parts& parts) {
  std::uint32_t relaunches = 0;
  for (;;) {
    parts.sleep(PROBE_INTERVAL);
    std::error_code error;
    // Any kind of file counts: a confirmed quit of the desktop.
    if (fs::exists(fs::symlink_status(root / state::DESKTOP_STOPPED_FILE, error))) return;
    if (!state::config(root).desiredRunning) return;
    // A free lock means no desktop or headless process supervises this root.
    auto desktop = state::lease(root / state::DESKTOP_LOCK_FILE);
    if (!desktop) continue;
    // Three relaunches may happen; the next look that still finds the lock free records the halt
    // instead, while holding that lock.
    if (relaunches == RELAUNCH_BUDGET) {
      supervisor::halt(root, state::config(root), DESKTOP_RESTART_BUDGET_EXHAUSTED);
      return;
    }
    { auto released = std::move(*desktop); }
    parts.relaunch();
    ++relaunches;
    parts.sleep(RELAUNCH_PAUSE);
  }
}

void run(const fs::path& root) {
  // `held` lives until `watch` returns, which keeps a second watchdog out for the whole loop.
  auto held = state::lease(root / state::WATCHDOG_LOCK_FILE);
  if (!held) return;
  Parts parts{.sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); },
              .relaunch = [] {
                if (auto self = process::own_executable()) (void)process::spawn_detached(*self, {"--background"});
              }};
  watch(root, parts);
}

}  // namespace managed_gateway::watchdog
