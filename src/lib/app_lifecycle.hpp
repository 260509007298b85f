// Lifecycle rules of the application: the quit confirmation, the tray, background status.
#pragma once

#include <atomic>
#include <expected>
#include <string>

#include "shell/shell.hpp"

namespace app_lifecycle {

// Set only by confirm_explicit_quit and never reset; while false every exit request is refused.
extern std::atomic<bool> EXPLICIT_QUIT_CONFIRMED;

// The page reports what the background executor is doing; shown in the tray.
[[nodiscard]] std::expected<void, std::string> update_status(shell::Shell& shell, const std::string& status);

}  // namespace app_lifecycle
