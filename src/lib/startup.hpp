// Process start-up: the process modes, the desktop shell, the setup step and the event loop.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/native_schedule.hpp"
#include "managed_gateway/managed_gateway.hpp"
#include "shell/shell.hpp"

namespace startup {

struct Options {
  std::chrono::milliseconds tick_period = native_schedule::PERIOD;
  native_schedule::PeriodWait tick_wait = native_schedule::sleep_for_period;
  std::function<std::expected<void, std::string>(const std::filesystem::path& data_directory)> install_gateway =
      managed_gateway::install;
};

// Runs the desktop application in this shell: the single-instance guard (a later launch hands
// over and gets 0), the handlers, the setup step and the event loop. Returns the exit status.
[[nodiscard]] int run_application(shell::Shell& shell, std::vector<std::string> arguments, Options options = {});

// The setup step, in its order: the managed gateway, the tick thread, the tray, a hidden start.
[[nodiscard]] std::expected<void, std::string> setup(shell::Shell& shell, const std::vector<std::string>& arguments,
                                                     const Options& options);

// Returns only when the process ran one of the managed gateway's process modes; otherwise the
// process ends from inside the event loop.
void run(int argc, char** argv);

}  // namespace startup
