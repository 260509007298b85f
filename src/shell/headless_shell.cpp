/*
 * Plays a desktop shell in memory: windows, trays and menus are plain records, and the main thread
 * is whichever thread runs the work queue. User actions and exit requests are posted to that queue
 * and reach the application's handlers from there, while window and tray changes take effect
 * directly in the caller's thread. One mutex guards the queue and the records, a second one the
 * page's messages. Neither is recursive, so the application's handlers are called with the first
 * one released, which lets them call back into the shell.
 */
#include "shell/headless_shell.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace shell {

HeadlessShell::HeadlessShell(std::filesystem::path data_directory, bool with_main_window)
    : data_directory_(std::move(data_directory)) {
  if (with_main_window) windows_.emplace(std::string(MAIN_WINDOW), WindowState{});
}

// Leaves only when an exit code is set and the queue is empty. If an exit passes while two more
// pieces of work wait, both still run, as does anything they post, before the code is returned.
// The code is not cleared, so a later call returns it again once the queue is drained.
int HeadlessShell::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_ready_.wait(lock, [&] { return !work_.empty() || exit_code_.has_value(); });
    if (work_.empty() && exit_code_) return *exit_code_;
    auto work = std::move(work_.front());
    work_.pop_front();
    // Work may call post_to_main or change a window, and both take this mutex; holding it here
    // would deadlock.
    lock.unlock();
    work();
    lock.lock();
  }
}

// Runs the start-up steps in a fixed order on the calling thread: menu, handlers, main window,
// setup, loop. A failing menu or setup step prints its error and returns 101 without entering the
// loop, so work posted by then stays queued.
int HeadlessShell::run(Application application) {
  if (application.application_menu) {
    auto menu = application.application_menu(*this);
    if (!menu) {
      std::fprintf(stderr, "%s%s\n", std::string(BUILD_FAILURE_PREFIX).c_str(), menu.error().c_str());
      return 101;
    }
    std::lock_guard lock(mutex_);
    application_menu_ = std::move(*menu);
  }
  {
    std::lock_guard lock(mutex_);
    application_ = application;
    // A run_event handler takes the place of any filter set earlier through set_exit_filter;
    // without one, that earlier filter stays in force. When the handler returns true, the exit is
    // prevented.
    if (application_.run_event) {
      exit_filter_ = [this](int code) {
        return application_.run_event(*this, RunEvent{RunEvent::Kind::exit_requested, code});
      };
    }
    // Leaves an existing main window's state as it is and adds one only when the constructor was
    // told not to.
    windows_.try_emplace(std::string(MAIN_WINDOW), WindowState{});
  }
  if (application_.setup) {
    auto ready = application_.setup(*this);
    if (!ready) {
      std::fprintf(stderr, "%s%s\n", std::string(SETUP_FAILURE_PREFIX).c_str(), ready.error().c_str());
      return 101;
    }
  }
  return run();
}

Menu HeadlessShell::default_application_menu() {
  MenuItem quit{MenuItem::Kind::quit_role, "quit", "Quit"};
  MenuItem app{MenuItem::Kind::submenu, "app", "Ventorel Desktop"};
  app.children.push_back(quit);
  return Menu{{app}};
}

std::optional<Icon> HeadlessShell::default_window_icon() {
  std::lock_guard lock(mutex_);
  return icon_;
}

void HeadlessShell::set_default_window_icon(std::optional<Icon> icon) {
  std::lock_guard lock(mutex_);
  icon_ = std::move(icon);
}

std::optional<Menu> HeadlessShell::application_menu() const {
  std::lock_guard lock(mutex_);
  return application_menu_;
}

// The label is looked up when the work runs, not when it is posted, and an unknown one is ignored.
// A window_event handler that returns true keeps the window, for example after hiding it instead;
// otherwise its record is erased.
void HeadlessShell::close_window(std::string_view label) {
  post_to_main([this, label = std::string(label)] {
    if (!has_window(label)) return;
    const bool prevented = application_.window_event && application_.window_event(*this, label, WindowEvent::close_requested);
    if (prevented) return;
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  });
}

void HeadlessShell::choose_menu_item(std::string_view item_id) {
  post_to_main([this, id = std::string(item_id)] {
    if (application_.menu_event) application_.menu_event(*this, id);
  });
}

void HeadlessShell::click_tray(std::string_view tray_id, TrayEvent event) {
  post_to_main([this, id = std::string(tray_id), event] {
    // The handler is copied out under the lock and called after it is released, so it can change
    // its own tray's menu or tooltip.
    std::function<void(const TrayEvent&)> handler;
    {
      std::lock_guard lock(mutex_);
      const auto it = trays_.find(id);
      if (it == trays_.end()) return;
      handler = it->second.on_event;
    }
    if (handler) handler(event);
  });
}

void HeadlessShell::reopen() {
  post_to_main([this] {
    if (application_.run_event) application_.run_event(*this, RunEvent{RunEvent::Kind::reopen, 0});
  });
}

void HeadlessShell::invoke(std::string name, Json args, Reply reply) {
  post_to_main([this, name = std::move(name), args = std::move(args), reply = std::move(reply)] {
    // Without a command handler the call is still answered, with a rejection, so the caller is not
    // left waiting.
    if (application_.command) application_.command(*this, name, args, reply);
    else reply.reject("Command " + name + " not found");
  });
}

// Continues until the queue is empty, so work posted by the work it runs is run in the same call.
// It does not look at the exit code: an exit that passes here takes effect only in run().
void HeadlessShell::run_pending() {
  while (true) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (work_.empty()) return;
      work = std::move(work_.front());
      work_.pop_front();
    }
    work();
  }
}

void HeadlessShell::set_exit_filter(std::function<bool(int)> filter) {
  std::lock_guard lock(mutex_);
  exit_filter_ = std::move(filter);
}

void HeadlessShell::set_page_listener(std::function<void(const PageMessage&)> listener) {
  std::lock_guard lock(page_mutex_);
  page_listener_ = std::move(listener);
}

void HeadlessShell::close_page() {
  std::lock_guard lock(page_mutex_);
  page_open_ = false;
}

std::vector<PageMessage> HeadlessShell::page_messages() const {
  std::lock_guard lock(page_mutex_);
  return page_messages_;
}

// Hands out a copy, or nothing for an unknown label, so the caller's value does not change when
// the window does.
std::optional<WindowState> HeadlessShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<TrayIcon> HeadlessShell::tray(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

std::vector<int> HeadlessShell::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

void HeadlessShell::post_to_main(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  // Notified after the lock is released, so a woken loop need not wait for this thread to let go
  // of it.
  work_ready_.notify_all();
}

// The listener runs with the page mutex held, which keeps its calls in the same order as the
// record. It must therefore not emit, send on a channel or read page_messages itself. The message
// is recorded after the listener returns, and a closed page records nothing.
std::expected<void, std::string> HeadlessShell::deliver(PageMessage message) {
  std::lock_guard lock(page_mutex_);
  if (!page_open_) return std::unexpected(std::string("the page is not available"));
  if (page_listener_) page_listener_(message);
  page_messages_.push_back(std::move(message));
  return {};
}

std::expected<void, std::string> HeadlessShell::emit(std::string_view event, const OrderedJson& payload) {
  // The payload is copied once into a shared constant, so copies of the message share one body and
  // later changes by the caller do not reach it.
  return deliver({PageMessage::Kind::event, std::string(event), 0, std::make_shared<const OrderedJson>(payload)});
}

std::expected<void, std::string> HeadlessShell::send_channel(std::uint64_t channel, const OrderedJson& message) {
  return deliver({PageMessage::Kind::channel, {}, channel, std::make_shared<const OrderedJson>(message)});
}

// Finds the window and applies the change under one lock, so no other thread sees half of it. The
// change must touch only the record it is given, since a call back into the shell would lock the
// mutex again.
template <class F>
std::expected<void, std::string> HeadlessShell::with_window(std::string_view label, F&& change) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("no window labelled " + std::string(label));
  change(it->second);
  return {};
}

bool HeadlessShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::expected<void, std::string> HeadlessShell::show_window(std::string_view label) {
  return with_window(label, [](WindowState& w) { w.visible = true; });
}

std::expected<void, std::string> HeadlessShell::hide_window(std::string_view label) {
  return with_window(label, [](WindowState& w) {
    w.visible = false;
    // A hidden window loses the focus, and showing it does not give it back: focus_window has to
    // follow show_window.
    w.focused = false;
  });
}

std::expected<void, std::string> HeadlessShell::unminimize_window(std::string_view label) {
  return with_window(label, [](WindowState& w) { w.minimized = false; });
}

std::expected<void, std::string> HeadlessShell::focus_window(std::string_view label) {
  // Focusing a hidden window succeeds but leaves it unfocused.
  return with_window(label, [](WindowState& w) { w.focused = w.visible; });
}

void HeadlessShell::minimize_window(std::string_view label) {
  (void)with_window(label, [](WindowState& w) {
    w.minimized = true;
    w.focused = false;
  });
}

std::expected<void, std::string> HeadlessShell::create_tray(const TrayIcon& tray) {
  std::lock_guard lock(mutex_);
  // A tray with the same id is replaced without an error.
  trays_[tray.id] = tray;
  return {};
}

bool HeadlessShell::has_tray(std::string_view id) {
  std::lock_guard lock(mutex_);
  return trays_.contains(id);
}

std::expected<void, std::string> HeadlessShell::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  const auto it = trays_.find(id);
  if (it == trays_.end()) return std::unexpected("no tray icon " + std::string(id));
  it->second.tooltip = std::string(tooltip);
  return {};
}

std::expected<void, std::string> HeadlessShell::set_tray_menu(std::string_view id, const Menu& menu) {
  std::lock_guard lock(mutex_);
  const auto it = trays_.find(id);
  if (it == trays_.end()) return std::unexpected("no tray icon " + std::string(id));
  it->second.menu = menu;
  return {};
}

// The request is recorded before the filter decides, so exit_requests also lists the prevented
// ones. With a filter that refuses code 0, request_exit(0) adds 0 to the list and the loop goes
// on. The filter is copied and called without the lock, as it may use the shell.
void HeadlessShell::request_exit(int code) {
  post_to_main([this, code] {
    std::function<bool(int)> filter;
    {
      std::lock_guard lock(mutex_);
      exit_requests_.push_back(code);
      filter = exit_filter_;
    }
    if (filter && filter(code)) return;
    {
      std::lock_guard lock(mutex_);
      exit_code_ = code;
    }
    work_ready_.notify_all();
  });
}

std::expected<std::filesystem::path, std::string> HeadlessShell::local_data_directory() {
  if (data_directory_.empty()) return std::unexpected(std::string("no application data directory"));
  return data_directory_;
}

}  // namespace shell
