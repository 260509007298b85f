// Where the application keeps its files on Linux, following the XDG base directories. Both
// shells resolve the application-local data directory here, so they always agree on it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace app_paths {

// Names the application's folders (the data directory, the config directory).
inline constexpr std::string_view APP_IDENTIFIER = "com.ventorel.desktop";

// $XDG_DATA_HOME/com.ventorel.desktop, or ~/.local/share/com.ventorel.desktop when
// XDG_DATA_HOME is unset, empty or relative. Fails when neither it nor HOME is usable.
[[nodiscard]] std::expected<std::filesystem::path, std::string> local_data_directory();

// $XDG_CONFIG_HOME/com.ventorel.desktop, or ~/.config/com.ventorel.desktop, by the same rules.
[[nodiscard]] std::expected<std::filesystem::path, std::string> config_directory();

}  // namespace app_paths
