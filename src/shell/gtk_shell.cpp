/*
 * Runs the application on a GTK main loop and lets any thread ask for window, tray and page work.
 * Calls that need an answer go through on_main, which posts to a locked queue and waits; drain
 * empties that queue on the main thread. Messages to the page go to the page object, which posts
 * them through the same queue without waiting. The run method builds the window, calls the
 * application's setup, enters the loop and afterwards tears the view down. Callbacks from the
 * page, the menus and the window lead back into the stored application.
 */
#include "shell/gtk_shell.hpp"

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "app_context/app_context.hpp"
#include "shell/gtk_page.hpp"
#include "shell/gtk_tray.hpp"
#include "shell/page_ipc.hpp"
#include "shell/webview_settings.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;

// The shell and its threads: work handed to the main thread from any thread, the window around
// the page (gtk_page.cpp), and the tray icons and menus (gtk_tray.cpp).
class GtkShell final : public Shell {
 public:
  // The callbacks capture this and look up application_ when they are called, because it stays
  // empty until run stores it. A command that arrives with no handler is rejected, so its caller
  // still gets a reply.
  explicit GtkShell(fs::path data_directory)
      : data_directory_(std::move(data_directory)),
        page_({.post_to_main = [this](std::function<void()> work) { post_to_main(std::move(work)); },
               .command =
                   [this](const std::string& name, const Json& args, Reply reply) {
                     if (!application_.command) {
                       reply.reject("Command " + name + " not found");
                       return;
                     }
                     application_.command(*this, name, args, std::move(reply));
                   },
               .set_up = [this] { return setup_done_; }}),
        menus_({.post_to_main = [this](std::function<void()> work) { post_to_main(std::move(work)); },
                .quit = [this] { request_exit(0); },
                .choose =
                    [this](const std::string& id) {
                      if (application_.menu_event) application_.menu_event(*this, id);
                    }}),
        trays_(menus_, [this](std::function<void()> work) { post_to_main(std::move(work)); }) {
#ifdef VRL_SHELL_TEST_HOOKS
    if (const char* path = std::getenv("VRL_TEST_STATE_LOG")) state_log_ = path;
#endif
  }

  // ---- threads -------------------------------------------------------------------------------

  void post_to_main(std::function<void()> work) override {
    // The first post after a drain adds an idle source and later ones only queue: three posts
    // before the next drain give one source and three items, run in that order.
    bool schedule = false;
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(std::move(work));
      schedule = !drain_scheduled_;
      drain_scheduled_ = true;
    }
    // Default priority puts this work ahead of ordinary idle handlers, which could otherwise delay
    // it while the loop is busy.
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::drain, this, nullptr);
  }

  // ---- the page ------------------------------------------------------------------------------

  std::expected<void, std::string> emit(std::string_view event, const OrderedJson& payload) override {
    return page_.emit(event, payload);
  }

  std::expected<void, std::string> send_channel(std::uint64_t channel, const OrderedJson& message) override {
    return page_.send_channel(channel, message);
  }

  // ---- windows -------------------------------------------------------------------------------

  bool has_window(std::string_view label) override {
    // Capturing the label by reference works because on_main does not return before the lambda has
    // run.
    return on_main([&] { return label == MAIN_WINDOW && window_ != nullptr; });
  }

  std::expected<void, std::string> show_window(std::string_view label) override {
    return with_window(label, [this](GtkWindow* w) {
      gtk_widget_show(GTK_WIDGET(w));
      record_state();
    });
  }

  std::expected<void, std::string> hide_window(std::string_view label) override {
    return with_window(label, [this](GtkWindow* w) {
      gtk_widget_hide(GTK_WIDGET(w));
      record_state();
    });
  }

  std::expected<void, std::string> unminimize_window(std::string_view label) override {
    return with_window(label, [](GtkWindow* w) { gtk_window_deiconify(w); });
  }

  std::expected<void, std::string> focus_window(std::string_view label) override {
    return with_window(label, [](GtkWindow* w) {
      // Presenting a hidden window would also show it, so focusing leaves a hidden one alone and
      // still reports success.
      if (gtk_widget_get_visible(GTK_WIDGET(w))) gtk_window_present_with_time(w, GDK_CURRENT_TIME);
    });
  }

  // ---- tray ----------------------------------------------------------------------------------

  std::expected<void, std::string> create_tray(const TrayIcon& tray) override {
    return on_main([&] { return recorded(trays_.create(tray)); });
  }

  bool has_tray(std::string_view id) override {
    return on_main([&] { return trays_.has(id); });
  }

  std::expected<void, std::string> set_tray_tooltip(std::string_view id, std::string_view tooltip) override {
    return on_main([&] { return recorded(trays_.set_tooltip(id, tooltip)); });
  }

  std::expected<void, std::string> set_tray_menu(std::string_view id, const Menu& menu) override {
    return on_main([&] { return recorded(trays_.set_menu(id, menu)); });
  }

  // ---- the application -----------------------------------------------------------------------

  void request_exit(int code) override {
    // Posted even from the main thread, so a request made during setup is handled once gtk_main is
    // running. If run_event returns true the exit is called off and the exit code stays as it was.
    post_to_main([this, code] {
      if (application_.run_event && application_.run_event(*this, RunEvent{RunEvent::Kind::exit_requested, code}))
        return;
      exit_code_ = code;
      gtk_main_quit();
    });
  }

  std::expected<fs::path, std::string> local_data_directory() override { return data_directory_; }

  Menu default_application_menu() override {
    MenuItem app{MenuItem::Kind::submenu, "app", app_context::context().product_name};
    app.children.push_back({MenuItem::Kind::quit_role, "quit", "Quit", true, false, "CmdOrCtrl+Q"});
    return Menu{{app}};
  }

  std::optional<Icon> default_window_icon() override {
    const auto& context = app_context::context();
    if (context.icon_rgba.empty()) return std::nullopt;
    return Icon{context.icon_rgba, context.icon_width, context.icon_height};
  }

  int run(Application application) override {
    // Must be set before any window or tray work: on_main compares against it to choose between a
    // direct call and the queue.
    main_thread_ = std::this_thread::get_id();
    application_ = std::move(application);
    set_web_process_environment();
    if (!gtk_init_check(nullptr, nullptr)) return fail_build("cannot open the display");
    // Has to exist before create_main_window, which attaches it to the window and passes it to the
    // menu items.
    accelerators_ = gtk_accel_group_new();
    Menu menu;
    if (application_.application_menu) {
      auto built = application_.application_menu(*this);
      if (!built) return fail_build(built.error());
      menu = std::move(*built);
    }
    if (auto created = create_main_window(menu); !created) return fail_build(created.error());
#ifdef VRL_SHELL_TEST_HOOKS
    if (!state_log_.empty()) {
      g_unix_signal_add(SIGUSR1, &GtkShell::on_test_close, this);
      g_unix_signal_add(SIGUSR2, &GtkShell::on_test_quit_item, this);
    }
#endif
    // Setup already has a window and runs on the main thread, so its own window and tray calls are
    // direct. Posted work waits for gtk_main; setup must therefore not wait for another thread
    // that is itself waiting in on_main.
    if (application_.setup) {
      if (auto ready = application_.setup(*this); !ready) {
        std::fprintf(stderr, "%s%s\n", std::string(SETUP_FAILURE_PREFIX).c_str(), ready.error().c_str());
        return 101;
      }
    }
    // From here on the page's messages are accepted; Page drops them while this is false.
    setup_done_ = true;
    gtk_main();
    // Let the web view go so that the page's storage is written out before the process ends.
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    // If the user closed the window earlier, on_destroy has already cleared the pointer and the
    // destroy call was skipped.
    window_ = nullptr;
    page_.release();
    // Handles what the teardown left pending, without blocking. The limit of 100 rounds stops a
    // source that is always ready from holding up the exit.
    for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
    return exit_code_;
  }

 private:
  // ---- main thread plumbing ----------------------------------------------------------------

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Runs window and tray work on the main thread and waits for its answer.
  template <class F>
  auto on_main(F&& work) -> std::invoke_result_t<F> {
    // Waiting on the main thread for its own queue would never end, so work runs directly there.
    // It also runs directly before run has recorded a main thread, when no loop exists to drain
    // the queue.
    if (on_main_thread() || main_thread_ == std::thread::id()) return work();
    // A packaged_task cannot be copied into a std::function, so the posted lambda refers to this
    // local one. Waiting on the future keeps it alive until the result is set, and an exception
    // thrown by the work comes out of get in the calling thread.
    std::packaged_task<std::invoke_result_t<F>()> task(std::forward<F>(work));
    auto result = task.get_future();
    post_to_main([&task] { task(); });
    return result.get();
  }

  // The label and window checks run on the main thread together with the change, so the window
  // cannot be destroyed between them. An unknown label and a closed window give the same error.
  template <class F>
  std::expected<void, std::string> with_window(std::string_view label, F&& change) {
    return on_main([&]() -> std::expected<void, std::string> {
      if (label != MAIN_WINDOW || window_ == nullptr) return std::unexpected("no window labelled " + std::string(label));
      change(window_);
      return {};
    });
  }

  static gboolean drain(gpointer self_pointer) {
    auto* self = static_cast<GtkShell*>(self_pointer);
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(self->queue_mutex_);
      // Taking the whole queue lets the items run without the lock, so an item may post again.
      // Clearing the flag in the same step makes such a post schedule a new drain, and it runs in
      // a later pass.
      work.swap(self->queue_);
      self->drain_scheduled_ = false;
    }
    for (auto& item : work) item();
    return G_SOURCE_REMOVE;
  }

  // The result becomes run's return value, so callers return it directly.
  int fail_build(const std::string& error) {
    std::fprintf(stderr, "%s%s\n", std::string(BUILD_FAILURE_PREFIX).c_str(), error.c_str());
    return 101;
  }

  // ---- the window --------------------------------------------------------------------------------

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_pointer) {
    auto* self = static_cast<GtkShell*>(self_pointer);
    // TRUE stops GTK from destroying the window, which leaves the application free to hide it
    // instead. FALSE lets the destruction go on to on_destroy; the main loop keeps running either
    // way.
    if (self->application_.window_event &&
        self->application_.window_event(*self, MAIN_WINDOW, WindowEvent::close_requested))
      return TRUE;
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer self_pointer) {
    auto* self = static_cast<GtkShell*>(self_pointer);
    // Cleared first, so that record_state below writes "none" and later window calls get an error
    // instead of a dead pointer.
    self->window_ = nullptr;
    self->page_.view_destroyed();
    self->record_state();
  }

  std::expected<void, std::string> create_main_window(const Menu& menu) {
    const auto& context = app_context::context();
    // The view comes first because it can fail; returning here leaves no half-built window behind.
    auto view = page_.create_view(data_directory_);
    if (!view) return std::unexpected(view.error());

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, context.window.title.c_str());
    gtk_window_set_default_size(window_, context.window.width, context.window.height);
    GdkGeometry limits{};
    limits.min_width = context.window.min_width;
    limits.min_height = context.window.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
    if (GdkPixbuf* icon = gtk::pixbuf_from_rgba(context.icon_rgba, context.icon_width, context.icon_height)) {
      gtk_window_set_icon(window_, icon);
      // The window holds its own reference to the icon, so ours is dropped.
      g_object_unref(icon);
    }
    gtk_window_add_accel_group(window_, accelerators_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::on_destroy), this);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& item : menu.items) gtk_menu_shell_append(GTK_MENU_SHELL(bar), menus_.build_item(item, accelerators_));
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    // The view takes all the space the menu bar leaves and grows with the window.
    gtk_box_pack_start(GTK_BOX(box), *view, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);

    page_.load(context.window.url);
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
    record_state();
    return {};
  }

  // ---- test hooks ------------------------------------------------------------------------------

  // A change of a tray that took place is recorded.
  std::expected<void, std::string> recorded(std::expected<void, std::string> changed) {
    // A failed change is passed on untouched and writes no line.
    if (changed) record_state();
    return changed;
  }

  // With test hooks built in and VRL_TEST_STATE_LOG set, every change of the window's visibility
  // or of a tray tooltip appends one JSON line to that file, so a test can watch the real shell.
  void record_state() {
#ifdef VRL_SHELL_TEST_HOOKS
    if (state_log_.empty()) return;
    const char* window = window_ == nullptr                              ? "none"
                         : gtk_widget_get_visible(GTK_WIDGET(window_)) ? "visible"
                                                                       : "hidden";
    // A hidden window with the tooltip "Ready" gives {"window":"hidden","tooltip":"Ready"};
    // without a tooltip that key is left out.
    const std::string* tooltip = trays_.last_tooltip();
    std::string text = "{\"window\":" + json_string(window);
    if (tooltip != nullptr) text += ",\"tooltip\":" + json_string(*tooltip);
    text += "}\n";
    if (FILE* f = std::fopen(state_log_.c_str(), "a")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
#endif
  }

#ifdef VRL_SHELL_TEST_HOOKS
  // SIGUSR1: the window's close button. SIGUSR2: the application menu's quit item.
  static gboolean on_test_close(gpointer self_pointer) {
    auto* self = static_cast<GtkShell*>(self_pointer);
    // Closing this way raises delete-event, so the application can refuse it just as with the real
    // button.
    if (self->window_ != nullptr) gtk_window_close(self->window_);
    return G_SOURCE_CONTINUE;
  }
  static gboolean on_test_quit_item(gpointer self_pointer) {
    auto* self = static_cast<GtkShell*>(self_pointer);
    if (self->application_.menu_event) self->application_.menu_event(*self, "vrl-quit");
    return G_SOURCE_CONTINUE;
  }
  std::string state_log_;
#endif

  fs::path data_directory_;
  Application application_;
  // Holds the empty id until run starts, which on_main takes as a sign to call directly.
  std::thread::id main_thread_;
  // Guards queue_ and drain_scheduled_, which must change together or a post could be left without
  // a drain.
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
  bool setup_done_ = false;
  int exit_code_ = 0;
  GtkAccelGroup* accelerators_ = nullptr;
  // Used on the main thread; null before creation and after destruction.
  GtkWindow* window_ = nullptr;
  // Page, menus and trays stay last: their callbacks use the members above, which are thus built
  // earlier and destroyed later. trays_ is built from menus_, so it must follow it.
  gtk::Page page_;
  gtk::Menus menus_;
  gtk::Trays trays_;
};

}  // namespace

// The caller owns the shell; the window appears only once run is called.
std::unique_ptr<Shell> make_gtk_shell(fs::path data_directory) {
  return std::make_unique<GtkShell>(std::move(data_directory));
}

}  // namespace shell
