// What the core needs of the desktop shell. The core talks only to this interface; the GTK
// implementation drives a real window, the headless one serves tests and the command host.
//
// Threads: every method may be called from any thread. Window, tray and page work is carried out
// on the shell's main thread; events and progress messages reach the page in the order they were
// posted, whichever thread posted them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace shell {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::string_view MAIN_WINDOW = "main";

// The answer to one page call: exactly one of resolve or reject is called, once, from any thread.
struct Reply {
  std::function<void(OrderedJson)> resolve;
  std::function<void(std::string)> reject;
};

// One item of a menu or of the tray menu.
struct MenuItem {
  enum class Kind { item, check, separator, submenu, quit_role };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;  // e.g. "CmdOrCtrl+Q"; empty for none
  std::vector<MenuItem> children;
};

struct Menu {
  std::vector<MenuItem> items;
};

// A user's action on the tray icon.
struct TrayEvent {
  enum class Kind { click, double_click, other };
  enum class Button { left, right, middle };
  Kind kind = Kind::click;
  Button button = Button::left;
};

struct TrayIcon {
  std::string id;
  std::vector<std::uint8_t> rgba;  // 8-bit RGBA pixels, row order
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;
  std::function<void(const TrayEvent&)> on_event;  // clicks on the icon; menu choices are menu events
};

// Pixels of the application's default window icon.
struct Icon {
  std::vector<std::uint8_t> rgba;  // 8-bit RGBA pixels, row order
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class WindowEvent { close_requested };

struct RunEvent {
  enum class Kind { exit_requested, reopen };
  Kind kind = Kind::exit_requested;
  int exit_code = 0;  // for exit requests
};

class Shell;

// What the program hands the shell when it runs the application. Every handler runs on the main
// thread. The shell calls application_menu once while it builds the application (a failure ends
// start-up), creates the window "main" visible, then calls setup once before it serves any page
// command (a failure ends the process with status 101), and then runs its event loop.
struct Application {
  std::function<std::expected<Menu, std::string>(Shell&)> application_menu;
  // Every choice of a menu item, of the application menu or of a tray menu, by item id.
  std::function<void(Shell&, std::string_view item_id)> menu_event;
  std::function<std::expected<void, std::string>(Shell&)> setup;
  // Returns true to prevent what the event would do (a close).
  std::function<bool(Shell&, std::string_view label, WindowEvent)> window_event;
  // Returns true to prevent an exit request.
  std::function<bool(Shell&, const RunEvent&)> run_event;
  // A page call, from the main frame of the window "main" at the application's own origin only.
  std::function<void(Shell&, std::string_view name, const Json& args, Reply reply)> command;
};

// The shell's own wording before a setup failure on standard error.
inline constexpr std::string_view SETUP_FAILURE_PREFIX = "Failed to setup app: the setup step failed: ";
inline constexpr std::string_view BUILD_FAILURE_PREFIX = "Failed to build the application: ";

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs work on the main thread, after what was posted before it.
  virtual void post_to_main(std::function<void()> work) = 0;

  // Sends a named event to every listener of the page.
  virtual std::expected<void, std::string> emit(std::string_view event, const OrderedJson& payload) = 0;
  // Sends one message on a progress channel the page created for a call. Fails when the page has
  // gone away; the sender may ignore that.
  virtual std::expected<void, std::string> send_channel(std::uint64_t channel, const OrderedJson& message) = 0;

  // Window operations, addressed by label; each fails when no such window exists.
  virtual bool has_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> unminimize_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;

  // Tray icon (menu-bar status icon).
  virtual std::expected<void, std::string> create_tray(const TrayIcon& tray) = 0;
  virtual bool has_tray(std::string_view id) = 0;
  virtual std::expected<void, std::string> set_tray_tooltip(std::string_view id, std::string_view tooltip) = 0;
  virtual std::expected<void, std::string> set_tray_menu(std::string_view id, const Menu& menu) = 0;

  // Asks the event loop to end with this exit code; the run-event handler may prevent it.
  virtual void request_exit(int code) = 0;

  // The per-application local data directory (named after the application identifier).
  virtual std::expected<std::filesystem::path, std::string> local_data_directory() = 0;

  // The platform's default application menu: its first item is the application submenu, whose
  // last item is the predefined quit item (MenuItem::Kind::quit_role).
  virtual Menu default_application_menu() = 0;
  // The default window icon, when the application has one.
  virtual std::optional<Icon> default_window_icon() = 0;

  // Builds the application, runs its setup step and its event loop; returns the exit status
  // (the code of the exit request that passed, or 101 when building or setup failed).
  virtual int run(Application application) = 0;
};

}  // namespace shell
