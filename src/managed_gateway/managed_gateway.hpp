// What the rest of the program uses of the managed IB Gateway.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "managed_gateway/commands.hpp"
#include "managed_gateway/control.hpp"

namespace managed_gateway {

// Runs a watchdog or headless paper-gateway mode when the command line asks for one; true when
// it did (the process then ends without a window).
[[nodiscard]] bool background_mode(int argc, char** argv);

// Takes up the managed gateway kept under the application's data directory.
[[nodiscard]] std::expected<void, std::string> install(const std::filesystem::path& data_directory);

}  // namespace managed_gateway
