// Launch at login: a per-user property list whose presence is the whole state of the feature,
// plus, because no launchd reads that file here, an XDG autostart entry for the same label that
// the desktop session starts at login.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace app_lifecycle {

inline constexpr std::string_view LAUNCH_AGENT_LABEL = "com.ventorel.desktop.background";

// $HOME/Library/LaunchAgents/com.ventorel.desktop.background.plist; none when HOME is unset,
// empty or relative.
[[nodiscard]] std::optional<std::filesystem::path> launch_agent_path();

// $XDG_CONFIG_HOME/autostart/com.ventorel.desktop.background.desktop (XDG_CONFIG_HOME unset,
// empty or relative: $HOME/.config); none without a usable home.
[[nodiscard]] std::optional<std::filesystem::path> autostart_entry_path();

// True when the property list exists as a regular file.
[[nodiscard]] bool launch_at_login_enabled();

// Writes (enabled) or removes (disabled) the property list and the autostart entry.
[[nodiscard]] std::expected<void, std::string> set_launch_at_login(bool enabled);

// The property list's text for one executable path: three lines, the path XML-escaped.
[[nodiscard]] std::string launch_agent_plist(std::string_view executable_path);

// The autostart entry's text; fails for a path that a desktop entry cannot carry.
[[nodiscard]] std::expected<std::string, std::string> autostart_entry(std::string_view executable_path);

// Text with every byte sequence that is not UTF-8 replaced by U+FFFD (the shared rule).
using text::lossy_utf8;

}  // namespace app_lifecycle
