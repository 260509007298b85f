// The signed-in desktop session, kept in the private file store. The page owns its contents; the
// core only checks that a session names an access token and a user, stores the text as sent and
// hands it back.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace desktop_session {

inline constexpr std::string_view INVALID_SESSION = "Invalid desktop session";
inline constexpr std::string_view CANNOT_RESOLVE_DIRECTORY = "Cannot resolve local session directory";
inline constexpr std::string_view SESSION_FILE = "desktop-session.json";

// "local-credentials" in the application-local data directory; not created here.
[[nodiscard]] std::expected<std::filesystem::path, std::string> directory(shell::Shell& shell);

[[nodiscard]] std::expected<void, std::string> save_desktop_session(shell::Shell& shell, const std::string& session);
// None when no session is stored. The text comes back as stored, unchecked: the page checks it.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> load_desktop_session(shell::Shell& shell);
[[nodiscard]] std::expected<void, std::string> clear_desktop_session(shell::Shell& shell);

}  // namespace desktop_session
