// The desktop shell on GTK 3 and WebKitGTK: the window "main" showing the embedded page, the
// application menu, the tray icon, desktop notifications and the page's bridge. This header
// keeps GTK out of every file that includes it.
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
