#include "lib/app_lifecycle.hpp"

#include <algorithm>
#include <array>

#include "base/records.hpp"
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

// The code point that starts at `at` and its length, for valid UTF-8 (the page's JSON text).
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = b(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (at + length > text.size()) return {0xFFFD, 1};
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (b(at + i) & 0x3F);
  return {c, length};
}

bool is_white_space(char32_t c) {
  static constexpr std::array<char32_t, 25> SPACES = {
      0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
      0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return std::ranges::find(SPACES, c) != SPACES.end();
}

std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void emit_ignoring_failure(shell::Shell& shell, std::string_view event, std::string_view payload) {
  (void)shell.emit(event, shell::OrderedJson(std::string(payload)));
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, length] = decode(text, begin);
    if (!is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::expected<Menu, std::string> application_menu(shell::Shell& shell) {
  Menu menu = shell.default_application_menu();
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
    const bool was_on = launch_at_login_enabled();
    const auto toggled = set_launch_at_login(!was_on);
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
  tray.on_event = [&shell](const shell::TrayEvent& event) { handle_tray_icon_event(shell, event); };
  if (auto icon = shell.default_window_icon()) {
    tray.rgba = icon->rgba;
    tray.width = icon->width;
    tray.height = icon->height;
  }
  return shell.create_tray(tray);
}

std::expected<void, std::string> update_status(shell::Shell& shell, const std::string& status) {
  const std::string_view trimmed = trim(status);
  if (trimmed.empty() || scalar_count(trimmed) > MAX_STATUS_LENGTH) return std::unexpected(std::string(STATUS_INVALID));
  if (!shell.has_tray(TRAY_ID)) return std::unexpected(std::string(TRAY_UNAVAILABLE));
  if (auto set = shell.set_tray_tooltip(TRAY_ID, trimmed); !set) return set;
  auto menu = background_menu(shell, trimmed);
  if (!menu) return std::unexpected(menu.error());
  return shell.set_tray_menu(TRAY_ID, *menu);
}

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

void request_quit_confirmation(shell::Shell& shell) {
  show_main_window(shell);
  emit_ignoring_failure(shell, QUIT_REQUESTED_EVENT, "app_quit");
}

bool should_start_hidden(std::span<const std::string> arguments) {
  return std::ranges::any_of(arguments, [](const std::string& a) { return a == "--background"; });
}

}  // namespace app_lifecycle
