// Lifecycle rules of the application: the application menu, the tray with its status line, the
// main window's show and hide, and the quit confirmation that every way of quitting goes through.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace app_lifecycle {

inline constexpr std::string_view TRAY_ID = "vrl-background-executor";
inline constexpr std::string_view STATUS_ITEM_ID = "vrl-status";
inline constexpr std::string_view OPEN_ITEM_ID = "vrl-open";
inline constexpr std::string_view AUTOSTART_ITEM_ID = "vrl-autostart";
inline constexpr std::string_view QUIT_ITEM_ID = "vrl-quit";

inline constexpr std::string_view DEFAULT_STATUS = "自动执行后台运行中";
inline constexpr std::string_view OPEN_TEXT = "打开 Ventorel";
inline constexpr std::string_view AUTOSTART_TEXT = "登录时自动启动";
inline constexpr std::string_view QUIT_TEXT = "退出并停止自动交易…";
inline constexpr std::string_view QUIT_ACCELERATOR = "CmdOrCtrl+Q";
inline constexpr std::size_t MAX_STATUS_LENGTH = 120;  // Unicode scalar values

inline constexpr std::string_view BACKGROUNDED_EVENT = "vrl://app-backgrounded";
inline constexpr std::string_view QUIT_REQUESTED_EVENT = "vrl://quit-confirmation-requested";
inline constexpr std::string_view LIFECYCLE_EVENT = "vrl://app-lifecycle";

inline constexpr std::string_view STATUS_INVALID = "Background status is invalid";
inline constexpr std::string_view TRAY_UNAVAILABLE = "Background executor tray is unavailable";

// Set only by confirm_explicit_quit and never reset; while false every exit request is refused.
extern std::atomic<bool> EXPLICIT_QUIT_CONFIRMED;

// The page confirmed the quit: the managed gateway is stopped first (through the stop it is
// handed), then every exit request is let through and the shell is asked to exit with code 0.
void confirm_explicit_quit(shell::Shell& shell, const std::function<void()>& stop_managed_gateway);

// The platform's default menu with its predefined quit item replaced by "vrl-quit".
[[nodiscard]] std::expected<shell::Menu, std::string> application_menu(shell::Shell& shell);
void handle_application_menu_event(shell::Shell& shell, std::string_view item_id);
// Every menu event of the application reaches this one too.
void handle_tray_menu_event(shell::Shell& shell, std::string_view item_id);
void handle_tray_icon_event(shell::Shell& shell, const shell::TrayEvent& event);

// Creates the tray icon with the default status.
[[nodiscard]] std::expected<void, std::string> install(shell::Shell& shell);
[[nodiscard]] std::expected<shell::Menu, std::string> background_menu(shell::Shell& shell, std::string_view status);

// The page reports what the background executor is doing; shown as tooltip and status line.
[[nodiscard]] std::expected<void, std::string> update_status(shell::Shell& shell, const std::string& status);

void show_main_window(shell::Shell& shell);
void hide_main_window(shell::Shell& shell, std::string_view label);
void request_quit_confirmation(shell::Shell& shell);
[[nodiscard]] bool should_start_hidden(std::span<const std::string> arguments);

}  // namespace app_lifecycle
