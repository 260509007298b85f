/*
 * Turns the shell's menu and tray records into GTK 3 widgets and turns the user's clicks back into
 * calls on the shell. Menus builds each widget and ties an item's id to it; Trays keeps one entry
 * per tray id and asks Menus for that tray's menu. A signal handler gets only the widget or icon,
 * so it reads the id stored on that object to find what was chosen. Handlers for ordinary items
 * and tray clicks are posted to the main thread rather than called inside the GTK signal, while
 * the quit role acts at once.
 */
#include "shell/gtk_tray.hpp"

#include "app_context/app_context.hpp"

// GtkStatusIcon is deprecated in GTK 3 but is the one tray facility that needs no D-Bus service.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace shell::gtk {

GdkPixbuf* pixbuf_from_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
  // The cast widens the product before it is compared: with a 64-bit size_t, 65536 by 65536 would
  // otherwise wrap to 0 in 32 bits and match an empty vector. A 2 by 2 icon needs exactly 16
  // bytes.
  if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) return nullptr;
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the caller's vector. The
  // pixbuf holds its own reference to the bytes, which is why ours is dropped below.
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                                static_cast<int>(height), static_cast<int>(width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// Splits at each plus sign; parts before the last are modifiers, and the last is the key.
// "CmdOrCtrl+Shift+Q" splits at 9 and 15 and gives "<Control><Shift>q". An unknown modifier is
// dropped without an error, and a key name longer than one character, such as "F5", keeps its
// case.
std::string gtk_accelerator(std::string_view accelerator) {
  std::string out;
  std::size_t start = 0;
  while (start <= accelerator.size()) {
    const std::size_t plus = accelerator.find('+', start);
    const std::string_view part =
        accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (plus == std::string_view::npos) {
      std::string key(part);
      if (key.size() == 1) key[0] = static_cast<char>(g_ascii_tolower(key[0]));
      out += key;
      break;
    }
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control") out += "<Control>";
    else if (part == "Shift") out += "<Shift>";
    else if (part == "Alt" || part == "Option") out += "<Alt>";
    else if (part == "Super" || part == "Cmd" || part == "Command") out += "<Super>";
    start = plus + 1;
  }
  return out;
}

// ---- menus ---------------------------------------------------------------------------------------

GtkWidget* Menus::build_menu(const Menu& menu, GtkAccelGroup* accelerators) {
  GtkWidget* shell_menu = gtk_menu_new();
  for (const auto& item : menu.items) gtk_menu_shell_append(GTK_MENU_SHELL(shell_menu), build_item(item, accelerators));
  gtk_widget_show_all(shell_menu);
  return shell_menu;
}

GtkWidget* Menus::build_item(const MenuItem& item, GtkAccelGroup* accelerators) {
  GtkWidget* widget = nullptr;
  switch (item.kind) {
    case MenuItem::Kind::separator:
      return gtk_separator_menu_item_new();
    // A submenu builds its children by recursion and returns early: its heading gets no id and no
    // activate handler, so opening it reports no choice.
    case MenuItem::Kind::submenu: {
      widget = gtk_menu_item_new_with_label(item.text.c_str());
      GtkWidget* sub = gtk_menu_new();
      if (accelerators != nullptr) gtk_menu_set_accel_group(GTK_MENU(sub), accelerators);
      for (const auto& child : item.children) gtk_menu_shell_append(GTK_MENU_SHELL(sub), build_item(child, accelerators));
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
      gtk_widget_set_sensitive(widget, item.enabled);
      return widget;
    }
    case MenuItem::Kind::check:
      widget = gtk_check_menu_item_new_with_label(item.text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      break;
    case MenuItem::Kind::item:
    case MenuItem::Kind::quit_role:
      widget = gtk_menu_item_new_with_label(item.text.c_str());
      break;
  }
  gtk_widget_set_sensitive(widget, item.enabled);
  // Tray menus pass no group, so their items skip this step. GTK sets the key to 0 when it cannot
  // read the accelerator; the item is then still built, just without a shortcut.
  if (accelerators != nullptr && !item.accelerator.empty()) {
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(gtk_accelerator(item.accelerator).c_str(), &key, &modifiers);
    if (key != 0) gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
  }
  // The widget owns this copy of the id and deletes it when it is finalized, so the menu record
  // may go away once the menu is built.
  auto* id = new std::string(item.kind == MenuItem::Kind::quit_role ? std::string() : item.id);
  g_object_set_data_full(G_OBJECT(widget), "vrl-item-id", id, [](gpointer p) { delete static_cast<std::string*>(p); });
  g_object_set_data(G_OBJECT(widget), "vrl-quit-role", GINT_TO_POINTER(item.kind == MenuItem::Kind::quit_role));
  // Connected after the check state was set, so building the menu chooses nothing.
  g_signal_connect(widget, "activate", G_CALLBACK(&Menus::on_menu_item), this);
  return widget;
}

// Tests the quit flag before the id, so a quit item never reaches choose. For other items the id
// is copied into the posted work, because the widget that owns it may be destroyed before that
// work runs. The work also holds the bare Menus pointer, so this object must outlive both its
// widgets and the queue.
void Menus::on_menu_item(GtkMenuItem* widget, gpointer self_pointer) {
  auto* self = static_cast<Menus*>(self_pointer);
  if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "vrl-quit-role"))) {
    self->choices_.quit();
    return;
  }
  const auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(widget), "vrl-item-id"));
  if (id == nullptr || !self->choices_.choose) return;
  // Handlers may replace the menu this item belongs to: run them after the activation ends.
  self->choices_.post_to_main([self, id = *id] { self->choices_.choose(id); });
}

// ---- tray icons ----------------------------------------------------------------------------------

std::expected<void, std::string> Trays::create(const TrayIcon& tray) {
  if (trays_.contains(tray.id)) return std::unexpected("a tray icon " + tray.id + " exists already");
  // References into a std::map stay valid when other trays are added, so t can be filled in step
  // by step.
  Tray& t = trays_[tray.id];
  t.state = tray;
  if (GdkPixbuf* pixbuf = pixbuf_from_rgba(tray.rgba, tray.width, tray.height)) {
    t.icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
  } else {
    t.icon = gtk_status_icon_new_from_icon_name("application-x-executable");
  }
  gtk_status_icon_set_tooltip_text(t.icon, tray.tooltip.c_str());
  gtk_status_icon_set_title(t.icon, app_context::context().product_name.c_str());
  auto* key = new std::string(tray.id);
  g_object_set_data_full(G_OBJECT(t.icon), "vrl-tray-id", key, [](gpointer p) { delete static_cast<std::string*>(p); });
  g_signal_connect(t.icon, "activate", G_CALLBACK(&Trays::on_activate), this);
  g_signal_connect(t.icon, "popup-menu", G_CALLBACK(&Trays::on_popup), this);
  t.menu = menus_.build_menu(tray.menu, nullptr);
  // A new menu starts with a floating reference. Sinking it makes this entry the owner, and
  // set_menu gives that reference up again.
  g_object_ref_sink(t.menu);
  return {};
}

bool Trays::has(std::string_view id) const { return trays_.find(std::string(id)) != trays_.end(); }

std::expected<void, std::string> Trays::set_tooltip(std::string_view id, std::string_view tooltip) {
  const auto it = trays_.find(std::string(id));
  if (it == trays_.end()) return std::unexpected("no tray icon " + std::string(id));
  it->second.state.tooltip = std::string(tooltip);
  gtk_status_icon_set_tooltip_text(it->second.icon, it->second.state.tooltip.c_str());
  return {};
}

std::expected<void, std::string> Trays::set_menu(std::string_view id, const Menu& menu) {
  const auto it = trays_.find(std::string(id));
  if (it == trays_.end()) return std::unexpected("no tray icon " + std::string(id));
  it->second.state.menu = menu;
  if (it->second.menu != nullptr) {
    // Destroying takes the old menu apart and the unref then releases the reference held since it
    // was sunk. A choice from the old menu may still be queued; it carries its own copy of the id.
    gtk_widget_destroy(it->second.menu);
    g_object_unref(it->second.menu);
  }
  it->second.menu = menus_.build_menu(menu, nullptr);
  g_object_ref_sink(it->second.menu);
  return {};
}

const std::string* Trays::last_tooltip() const {
  // The map is sorted by id, so this is the greatest id and not the newest tray: with "b" created
  // before "a", it is the tooltip of "b". The pointer leads into the stored state, so a later
  // set_tooltip changes the text it shows.
  return trays_.empty() ? nullptr : &trays_.rbegin()->second.state.tooltip;
}

Trays::Tray* Trays::tray_of(GtkStatusIcon* icon) {
  const auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(icon), "vrl-tray-id"));
  if (id == nullptr) return nullptr;
  const auto it = trays_.find(*id);
  return it == trays_.end() ? nullptr : &it->second;
}

// Common path of both signals: the menu pops up first, then the click is posted to the tray's
// handler. A click therefore reaches the handler even when it also opened the menu.
void Trays::clicked(GtkStatusIcon* icon, TrayEvent::Button button, guint event_button, guint32 time, bool pop_up) {
  Tray* tray = tray_of(icon);
  if (tray == nullptr) return;
  if (pop_up && tray->menu != nullptr)
    gtk_menu_popup(GTK_MENU(tray->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, event_button, time);
  if (tray->state.on_event) {
    // Copied so that the posted work does not refer to the tray's entry.
    auto handler = tray->state.on_event;
    post_to_main_([handler, button] { handler(TrayEvent{TrayEvent::Kind::click, button}); });
  }
}

void Trays::on_activate(GtkStatusIcon* icon, gpointer self_pointer) {
  auto* self = static_cast<Trays*>(self_pointer);
  Tray* tray = self->tray_of(icon);
  const bool pop_up = tray != nullptr && tray->state.menu_on_left_click;
  // The activate signal carries neither button nor time, so button 1 and the current event's time
  // stand in for them.
  self->clicked(icon, TrayEvent::Button::left, 1, gtk_get_current_event_time(), pop_up);
}

// This signal asks for the menu, so it pops up regardless of menu_on_left_click, and the handler
// is told of a right click whatever button GTK reports.
void Trays::on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self_pointer) {
  static_cast<Trays*>(self_pointer)->clicked(icon, TrayEvent::Button::right, button, time, true);
}

}  // namespace shell::gtk
