// The desktop watchdog: a process of its own that relaunches the desktop application in the
// background while the managed gateway should run and no supervising process is alive, at most
// three times in its life.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace managed_gateway::watchdog {

inline constexpr std::string_view DESKTOP_RESTART_BUDGET_EXHAUSTED = "desktop_restart_budget_exhausted";
inline constexpr std::uint32_t RELAUNCH_BUDGET = 3;
inline constexpr auto PROBE_INTERVAL = std::chrono::seconds(5);
// Gives a relaunched desktop time to take its lock before the next look.
inline constexpr auto RELAUNCH_PAUSE = std::chrono::seconds(15);

struct Parts {
  std::function<void(std::chrono::seconds)> sleep;
  // Starts this executable with "--background"; a failure is not reported.
  std::function<void()> relaunch;
};

// The watchdog loop for the root, after watchdog.lock is held. Returns when the desktop quit,
// the gateway was stopped, or the relaunches are spent.
void watch(const std::filesystem::path& root, Parts& parts);

// The whole mode: takes watchdog.lock (another watchdog holds it: returns at once) and watches
// with the real clock and relaunch.
void run(const std::filesystem::path& root);

}  // namespace managed_gateway::watchdog
