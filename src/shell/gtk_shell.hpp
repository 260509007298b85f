// The desktop shell on GTK 3 and WebKitGTK: the window "main" showing the embedded page, the
// application menu, the tray icon, desktop notifications and the page's bridge. This header
// keeps GTK out of every file that includes it.
//
// Builds with the tests (VRL_SHELL_TEST_HOOKS) also read, for the end-to-end test only:
// VRL_TEST_STATE_LOG (a file that gets one JSON line per change of window visibility or tray
// tooltip; while it is set, SIGUSR1 presses the window's close button and SIGUSR2 chooses the
// quit menu item), VRL_TEST_PAGE_SCRIPT (a script evaluated in the page after each load) and
// VRL_TEST_CONSOLE (the page's console on standard output). Release builds have none of them.
#pragma once

#include <filesystem>
#include <memory>

#include "shell/shell.hpp"

namespace shell {

// The page's origin: the embedded files are served under this scheme and host only.
inline constexpr std::string_view PAGE_SCHEME = "ventorel";
inline constexpr std::string_view PAGE_ORIGIN = "ventorel://localhost";

// A shell for the application context of this build; `data_directory` is the application-local
// data directory (the page's local storage lives below it). Nothing touches the display before
// run().
std::unique_ptr<Shell> make_gtk_shell(std::filesystem::path data_directory);

}  // namespace shell
