/*
 * Builds the application menu and the tray menu, turns picked item ids into actions, and shows or
 * hides the main window. Both menus carry the same quit id, and picking it only brings up the
 * window and sends the page an event; the quit itself waits for confirm_explicit_quit. The tray
 * menu is never edited in place: install, update_status and the autostart toggle each build a
 * whole one through background_menu. Window calls and events are best effort, while building or
 * changing a menu or the tray reports errors as text.
 */
#include "lib/app_lifecycle.hpp"

#include <algorithm>
#include <array>

#include "base/records.hpp"
#include "base/text.hpp"
#include "lib/launch_at_login.hpp"

namespace app_lifecycle {

namespace {

using shell::Menu;
using shell::MenuItem;

MenuItem quit_item(bool with_accelerator) {
  MenuItem item{MenuItem::Kind::item, std::string(QUIT_ITEM_ID), std::string(QUIT_TEXT)};
  if (with_accelerator) item.accelerator = std::string(QUIT_ACCELERATOR);
  return item;
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). "打开" has six bytes, four of
// them continuations, so it counts as 2. The input is taken to be valid UTF-8.
std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void emit_ignoring_failure(shell::Shell& shell, std::string_view event, std::string_view payload) {
  (void)shell.emit(event, shell::OrderedJson(std::string(payload)));
}

}  // namespace

std::expected<Menu, std::string> application_menu(shell::Shell& shell) {
  Menu menu = shell.default_application_menu();
  // The swap relies on the first entry being a submenu whose last child is the predefined quit
  // item. Any other shape gives an error, so the predefined item is never left in beside the
  // replacement.
  if (menu.items.empty() || menu.items.front().kind != MenuItem::Kind::submenu)
    return std::unexpected(std::string("macOS application menu"));
  auto& items = menu.items.front().children;
  if (items.empty()) return std::unexpected(std::string("macOS quit menu item"));
  if (items.back().kind != MenuItem::Kind::quit_role)
    return std::unexpected(std::string("macOS predefined quit menu item"));
  items.pop_back();
  items.push_back(quit_item(true));
  return menu;
}

void handle_application_menu_event(shell::Shell& shell, std::string_view item_id) {
  if (item_id == QUIT_ITEM_ID) request_quit_confirmation(shell);
}

void handle_tray_menu_event(shell::Shell& shell, std::string_view item_id) {
  if (item_id == OPEN_ITEM_ID) {
    show_main_window(shell);
  } else if (item_id == QUIT_ITEM_ID) {
    request_quit_confirmation(shell);
  } else if (item_id == AUTOSTART_ITEM_ID) {
    // Read before the change, because the event names the transition: was on and changed without
    // error means "autostart_disabled".
    const bool was_on = launch_at_login_enabled();
    const auto toggled = set_launch_at_login(!was_on);
    // Failure is tested first, whatever the old state was. The menu rebuilt below reads the launch
    // setting again, so its check mark does not depend on what was attempted.
    emit_ignoring_failure(shell, LIFECYCLE_EVENT,
                          !toggled ? "autostart_failed" : was_on ? "autostart_disabled" : "autostart_enabled");
    // The status line goes back to the default text until the page's next status update.
    if (auto menu = background_menu(shell, DEFAULT_STATUS)) (void)shell.set_tray_menu(TRAY_ID, *menu);
  }
}

void handle_tray_icon_event(shell::Shell& shell, const shell::TrayEvent& event) {
  if (event.kind == shell::TrayEvent::Kind::click && event.button == shell::TrayEvent::Button::left)
    show_main_window(shell);
}

std::expected<Menu, std::string> background_menu(shell::Shell&, std::string_view status) {
  Menu menu;
  menu.items.push_back({MenuItem::Kind::item, std::string(STATUS_ITEM_ID), std::string(status), false});
  menu.items.push_back({MenuItem::Kind::item, std::string(OPEN_ITEM_ID), std::string(OPEN_TEXT)});
  menu.items.push_back({MenuItem::Kind::check, std::string(AUTOSTART_ITEM_ID), std::string(AUTOSTART_TEXT), true,
                        launch_at_login_enabled()});
  menu.items.push_back({MenuItem::Kind::separator});
  menu.items.push_back(quit_item(false));
  return menu;
}

std::expected<void, std::string> install(shell::Shell& shell) {
  auto menu = background_menu(shell, DEFAULT_STATUS);
  if (!menu) return std::unexpected(menu.error());
  shell::TrayIcon tray;
  tray.id = std::string(TRAY_ID);
  tray.menu = std::move(*menu);
  tray.menu_on_left_click = true;
  tray.tooltip = std::string(DEFAULT_STATUS);
  // The handler keeps a reference, so the shell must outlive the tray.
  tray.on_event = [&shell](const shell::TrayEvent& event) { handle_tray_icon_event(shell, event); };
  if (auto icon = shell.default_window_icon()) {
    tray.rgba = icon->rgba;
    tray.width = icon->width;
    tray.height = icon->height;
  }
  return shell.create_tray(tray);
}

std::expected<void, std::string> update_status(shell::Shell& shell, const std::string& status) {
  const std::string_view trimmed = text::trim_white_space(status);
  // The limit applies to the trimmed text and counts characters, not bytes: 120 pass, 121 are
  // refused. Nothing has been changed yet when this fails.
  if (trimmed.empty() || scalar_count(trimmed) > MAX_STATUS_LENGTH) return std::unexpected(std::string(STATUS_INVALID));
  if (!shell.has_tray(TRAY_ID)) return std::unexpected(std::string(TRAY_UNAVAILABLE));
  if (auto set = shell.set_tray_tooltip(TRAY_ID, trimmed); !set) return set;
  auto menu = background_menu(shell, trimmed);
  if (!menu) return std::unexpected(menu.error());
  return shell.set_tray_menu(TRAY_ID, *menu);
}

// Each step is tried even if the one before it failed.
void show_main_window(shell::Shell& shell) {
  if (!shell.has_window(shell::MAIN_WINDOW)) return;
  (void)shell.unminimize_window(shell::MAIN_WINDOW);
  (void)shell.show_window(shell::MAIN_WINDOW);
  (void)shell.focus_window(shell::MAIN_WINDOW);
}

void hide_main_window(shell::Shell& shell, std::string_view label) {
  (void)shell.hide_window(label);
  emit_ignoring_failure(shell, BACKGROUNDED_EVENT, "window_closed");
}

// The window comes up first, so that the page is in view when it is asked to confirm.
void request_quit_confirmation(shell::Shell& shell) {
  show_main_window(shell);
  emit_ignoring_failure(shell, QUIT_REQUESTED_EVENT, "app_quit");
}

// Only the exact argument counts; "--background=1" does not match, and an empty list gives false.
bool should_start_hidden(std::span<const std::string> arguments) {
  return std::ranges::any_of(arguments, [](const std::string& a) { return a == "--background"; });
}

}  // namespace app_lifecycle
