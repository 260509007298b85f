// A shell without a display: a main-thread work queue, one window's state, a tray's state and a
// record of everything sent to the page. Tests and the command host use it.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/shell.hpp"

namespace shell {

struct PageMessage {
  enum class Kind { event, channel };
  Kind kind = Kind::event;
  std::string event;         // for events
  std::uint64_t channel = 0; // for channel messages
  // Held apart, so that a file that only counts or orders the messages needs no JSON library.
  std::shared_ptr<const OrderedJson> body;
  const OrderedJson& payload() const { return *body; }
};

struct WindowState {
  bool visible = true;
  bool minimized = false;
  bool focused = true;
};

class HeadlessShell : public Shell {
 public:
  explicit HeadlessShell(std::filesystem::path data_directory, bool with_main_window = true);

  // The main thread: runs posted work until an exit request passes, then returns its code.
  int run();
  // Runs the application as a desktop shell would: the application menu, the window "main"
  // (visible), the setup step, then the loop above with the application's handlers.
  int run(Application application) override;
  // Runs what is queued now, on the calling thread (tests that drive the loop themselves).
  void run_pending();

  // Decides on exit requests on the main thread: return true to prevent the exit.
  void set_exit_filter(std::function<bool(int code)> filter);
  // Called for every message to the page, on the posting thread, in order.
  void set_page_listener(std::function<void(const PageMessage&)> listener);
  // Makes the page unreachable: later emits and channel sends fail.
  void close_page();

  std::vector<PageMessage> page_messages() const;
  std::optional<WindowState> window(std::string_view label) const;
  std::optional<TrayIcon> tray(std::string_view id) const;
  std::vector<int> exit_requests() const;

  void post_to_main(std::function<void()> work) override;
  std::expected<void, std::string> emit(std::string_view event, const OrderedJson& payload) override;
  std::expected<void, std::string> send_channel(std::uint64_t channel, const OrderedJson& message) override;
  bool has_window(std::string_view label) override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;
  std::expected<void, std::string> unminimize_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  std::expected<void, std::string> create_tray(const TrayIcon& tray) override;
  bool has_tray(std::string_view id) override;
  std::expected<void, std::string> set_tray_tooltip(std::string_view id, std::string_view tooltip) override;
  std::expected<void, std::string> set_tray_menu(std::string_view id, const Menu& menu) override;
  void request_exit(int code) override;
  std::expected<std::filesystem::path, std::string> local_data_directory() override;

  Menu default_application_menu() override;
  std::optional<Icon> default_window_icon() override;
  void set_default_window_icon(std::optional<Icon> icon);

  // Test hooks for window state changes a user would make.
  void minimize_window(std::string_view label);

  // Test hooks for what a user or the page does while the application runs; each is posted to
  // the main thread and reaches the handlers given to run(Application).
  void close_window(std::string_view label);        // the window's close button
  void choose_menu_item(std::string_view item_id);  // a menu or tray menu item
  void click_tray(std::string_view tray_id, TrayEvent event);
  void reopen();
  void invoke(std::string name, Json args, Reply reply);  // a page call
  std::optional<Menu> application_menu() const;

 private:
  std::expected<void, std::string> deliver(PageMessage message);
  template <class F>
  std::expected<void, std::string> with_window(std::string_view label, F&& change);

  std::filesystem::path data_directory_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<std::function<void()>> work_;
  std::optional<int> exit_code_;
  std::function<bool(int)> exit_filter_;
  std::function<void(const PageMessage&)> page_listener_;
  bool page_open_ = true;
  mutable std::mutex page_mutex_;  // keeps page messages in one order across threads
  std::vector<PageMessage> page_messages_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::map<std::string, TrayIcon, std::less<>> trays_;
  std::vector<int> exit_requests_;
  Application application_;
  std::optional<Menu> application_menu_;
  std::optional<Icon> icon_;
};

}  // namespace shell
