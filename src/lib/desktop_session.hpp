// The signed-in desktop session, kept in the private file store.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "shell/shell.hpp"

namespace desktop_session {

[[nodiscard]] std::expected<void, std::string> save_desktop_session(shell::Shell& shell, const std::string& session);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> load_desktop_session(shell::Shell& shell);
[[nodiscard]] std::expected<void, std::string> clear_desktop_session(shell::Shell& shell);

}  // namespace desktop_session
