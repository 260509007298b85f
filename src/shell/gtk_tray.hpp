// The GTK shell's menus (the window's menu bar, each tray icon's menu) and its tray icons, built
// from the shell's records on the main thread; what the user chooses goes back to the shell.
// Only the GTK shell's own sources include this header.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "shell/shell.hpp"

namespace shell::gtk {

// Runs work later on the main thread, in the order it was handed over.
using PostToMain = std::function<void(std::function<void()>)>;

// Rows of RGBA bytes as a pixbuf the caller unrefs; none when the size does not match the bytes.
GdkPixbuf* pixbuf_from_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height);

// "CmdOrCtrl+Q" to GTK's "<Control>q".
std::string gtk_accelerator(std::string_view accelerator);

// What a chosen menu item does.
struct MenuChoices {
  PostToMain post_to_main;
  std::function<void()> quit;                         // an item of the quit role, at once
  std::function<void(const std::string& id)> choose;  // any other item, once its activation ended
};

class Menus {
 public:
  explicit Menus(MenuChoices choices) : choices_(std::move(choices)) {}
  Menus(const Menus&) = delete;
  Menus& operator=(const Menus&) = delete;

  // Shown and ready to pop up or to take into a menu bar; without an accelerator group no item
  // gets a shortcut.
  GtkWidget* build_menu(const Menu& menu, GtkAccelGroup* accelerators);
  GtkWidget* build_item(const MenuItem& item, GtkAccelGroup* accelerators);

 private:
  static void on_menu_item(GtkMenuItem* widget, gpointer self_pointer);

  MenuChoices choices_;
};

// The tray icons by id; main thread only.
class Trays {
 public:
  Trays(Menus& menus, PostToMain post_to_main) : menus_(menus), post_to_main_(std::move(post_to_main)) {}
  Trays(const Trays&) = delete;
  Trays& operator=(const Trays&) = delete;

  [[nodiscard]] std::expected<void, std::string> create(const TrayIcon& tray);
  [[nodiscard]] bool has(std::string_view id) const;
  [[nodiscard]] std::expected<void, std::string> set_tooltip(std::string_view id, std::string_view tooltip);
  [[nodiscard]] std::expected<void, std::string> set_menu(std::string_view id, const Menu& menu);
  // The tooltip of the last tray by id; none without a tray.
  [[nodiscard]] const std::string* last_tooltip() const;

 private:
  struct Tray {
    TrayIcon state;
    GtkStatusIcon* icon = nullptr;
    GtkWidget* menu = nullptr;
  };

  Tray* tray_of(GtkStatusIcon* icon);
  void clicked(GtkStatusIcon* icon, TrayEvent::Button button, guint event_button, guint32 time, bool pop_up);
  static void on_activate(GtkStatusIcon* icon, gpointer self_pointer);
  static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self_pointer);

  Menus& menus_;
  PostToMain post_to_main_;
  std::map<std::string, Tray> trays_;
};

}  // namespace shell::gtk
