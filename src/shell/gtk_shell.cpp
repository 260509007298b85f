#include "shell/gtk_shell.hpp"

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include "app_context/app_context.hpp"
#include "shell/downloads.hpp"
#include "shell/page_bridge_folder.hpp"
#include "shell/page_bridge_module.hpp"
#include "shell/page_bridge_names.hpp"
#include "shell/page_ipc.hpp"
#include "shell/webview_settings.hpp"

// GtkStatusIcon is deprecated in GTK 3 but is the one tray facility that needs no D-Bus service.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace shell {
namespace {

namespace fs = std::filesystem;

const std::string PAGE_UNAVAILABLE = "the page is not available";

template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};

std::string random_nonce() {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", g_random_int());
    out += part;
  }
  return out;
}

GdkPixbuf* pixbuf_from_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) return nullptr;
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                                static_cast<int>(height), static_cast<int>(width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// "CmdOrCtrl+Q" to GTK's "<Control>q".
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

class GtkShell final : public Shell {
 public:
  explicit GtkShell(fs::path data_directory) : data_directory_(std::move(data_directory)), nonce_(random_nonce()) {
#ifdef VRL_SHELL_TEST_HOOKS
    if (const char* path = std::getenv("VRL_TEST_STATE_LOG")) state_log_ = path;
    if (const char* path = std::getenv("VRL_TEST_PAGE_SCRIPT")) page_script_path_ = path;
#endif
  }

  // ---- threads -------------------------------------------------------------------------------

  void post_to_main(std::function<void()> work) override {
    bool schedule = false;
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(std::move(work));
      schedule = !drain_scheduled_;
      drain_scheduled_ = true;
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::drain, this, nullptr);
  }

  // ---- the page ------------------------------------------------------------------------------

  std::expected<void, std::string> emit(std::string_view event, const OrderedJson& payload) override {
    return deliver([&] { return event_text(event, payload); }, std::string(event));
  }

  std::expected<void, std::string> send_channel(std::uint64_t channel, const OrderedJson& message) override {
    return deliver([&] { return channel_text(channel, message); });
  }

  // ---- windows -------------------------------------------------------------------------------

  bool has_window(std::string_view label) override {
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
      if (gtk_widget_get_visible(GTK_WIDGET(w))) gtk_window_present_with_time(w, GDK_CURRENT_TIME);
    });
  }

  // ---- tray ----------------------------------------------------------------------------------

  std::expected<void, std::string> create_tray(const TrayIcon& tray) override {
    return on_main([&]() -> std::expected<void, std::string> {
      if (trays_.contains(tray.id)) return std::unexpected("a tray icon " + tray.id + " exists already");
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
      g_signal_connect(t.icon, "activate", G_CALLBACK(&GtkShell::on_tray_activate), this);
      g_signal_connect(t.icon, "popup-menu", G_CALLBACK(&GtkShell::on_tray_popup), this);
      t.menu = build_menu(tray.menu, nullptr);
      g_object_ref_sink(t.menu);
      record_state();
      return {};
    });
  }

  bool has_tray(std::string_view id) override {
    return on_main([&] { return trays_.find(std::string(id)) != trays_.end(); });
  }

  std::expected<void, std::string> set_tray_tooltip(std::string_view id, std::string_view tooltip) override {
    return on_main([&]() -> std::expected<void, std::string> {
      const auto it = trays_.find(std::string(id));
      if (it == trays_.end()) return std::unexpected("no tray icon " + std::string(id));
      it->second.state.tooltip = std::string(tooltip);
      gtk_status_icon_set_tooltip_text(it->second.icon, it->second.state.tooltip.c_str());
      record_state();
      return {};
    });
  }

  std::expected<void, std::string> set_tray_menu(std::string_view id, const Menu& menu) override {
    return on_main([&]() -> std::expected<void, std::string> {
      const auto it = trays_.find(std::string(id));
      if (it == trays_.end()) return std::unexpected("no tray icon " + std::string(id));
      it->second.state.menu = menu;
      if (it->second.menu != nullptr) {
        gtk_widget_destroy(it->second.menu);
        g_object_unref(it->second.menu);
      }
      it->second.menu = build_menu(menu, nullptr);
      g_object_ref_sink(it->second.menu);
      record_state();
      return {};
    });
  }

  // ---- the application -----------------------------------------------------------------------

  void request_exit(int code) override {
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
    main_thread_ = std::this_thread::get_id();
    application_ = std::move(application);
    if (!gtk_init_check(nullptr, nullptr)) return fail_build("cannot open the display");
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
    if (application_.setup) {
      if (auto ready = application_.setup(*this); !ready) {
        std::fprintf(stderr, "%s%s\n", std::string(SETUP_FAILURE_PREFIX).c_str(), ready.error().c_str());
        return 101;
      }
    }
    setup_done_ = true;
    gtk_main();
    // Let the web view go so that the page's storage is written out before the process ends.
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    window_ = nullptr;
    view_ = nullptr;
    context_.reset();
    for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
    return exit_code_;
  }

 private:
  struct Tray {
    TrayIcon state;
    GtkStatusIcon* icon = nullptr;
    GtkWidget* menu = nullptr;
  };

  // ---- main thread plumbing ----------------------------------------------------------------

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Runs window and tray work on the main thread and waits for its answer.
  template <class F>
  auto on_main(F&& work) -> std::invoke_result_t<F> {
    if (on_main_thread() || main_thread_ == std::thread::id()) return work();
    std::packaged_task<std::invoke_result_t<F>()> task(std::forward<F>(work));
    auto result = task.get_future();
    post_to_main([&task] { task(); });
    return result.get();
  }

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
      work.swap(self->queue_);
      self->drain_scheduled_ = false;
    }
    for (auto& item : work) item();
    return G_SOURCE_REMOVE;
  }

  int fail_build(const std::string& error) {
    std::fprintf(stderr, "%s%s\n", std::string(BUILD_FAILURE_PREFIX).c_str(), error.c_str());
    return 101;
  }

  // ---- page messages -------------------------------------------------------------------------

  // Every message to the page goes through the one main-thread queue, so messages posted from
  // any thread reach the page in the order they were posted.
  // An event goes only to a page that listens to it. That is asked when the event is made, so one
  // nobody listens to (a tick while nobody is signed in) wakes neither the main thread nor the
  // page, and again when it would reach the page, in order with the page's own listen messages.
  // The text travels as a process message to the window's web-process module, which hands it to
  // the bridge (page_bridge_extension.cpp); no script is evaluated in the page for it. It is
  // written only for a page that may take it.
  std::expected<void, std::string> deliver(const std::function<std::string()>& message_text,
                                           std::optional<std::string> event = std::nullopt) {
    if (page_gone_.load()) return std::unexpected(PAGE_UNAVAILABLE);
    if (event && !page_listens(*event)) return {};
    // After the replacement of invalid bytes the text is valid UTF-8, and JSON escapes every
    // control character, so it is a valid message string.
    post_to_main([this, text = message_text(), event = std::move(event)] {
      if (view_ == nullptr) return;
      if (event && !page_listens(*event)) return;
      // Takes the floating message; no reply is asked for.
      webkit_web_view_send_message_to_page(
          view_, webkit_user_message_new(bridge::NATIVE_MESSAGE, g_variant_new_string(text.c_str())), nullptr, nullptr,
          nullptr);
    });
    return {};
  }

  bool page_listens(std::string_view event) {
    std::lock_guard lock(listeners_mutex_);
    return listeners_.listens(event);
  }

  // The page's own origin, checked on the view's current address (never on what the page says).
  bool at_own_origin() const {
    if (view_ == nullptr) return false;
    const char* uri = webkit_web_view_get_uri(view_);
    if (uri == nullptr) return false;
    const std::string_view text(uri);
    const std::string prefix = std::string(PAGE_ORIGIN) + "/";
    return text.starts_with(prefix);
  }

  static bool is_own_origin(std::string_view uri) {
    const std::string prefix = std::string(PAGE_ORIGIN) + "/";
    return uri.starts_with(prefix) || uri == PAGE_ORIGIN;
  }

  // One text the page's bridge posted, carried by the web-process module as a plain string.
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self_pointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), bridge::PAGE_MESSAGE) != 0) return FALSE;
    auto* self = static_cast<GtkShell*>(self_pointer);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!self->setup_done_ || !self->at_own_origin() || parameters == nullptr ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING))
      return TRUE;
    gsize length = 0;
    const gchar* raw = g_variant_get_string(parameters, &length);
    const std::string_view text(raw, length);
    // Only the bridge script injected into the top frame knows the nonce.
    const std::string prefix = self->nonce_ + ":";
    if (!text.starts_with(prefix)) return TRUE;
    self->handle_page_message(text.substr(prefix.size()));
    return TRUE;
  }

  void handle_page_message(std::string_view text) {
    (void)serve_bridge_text(
        text, {.answer = [this](std::string answer) { (void)deliver([&] { return std::move(answer); }); },
               .notify = [this](const BridgeNotification& note) { show_notification(note.title, note.body); },
               .listen =
                   [this](const BridgeListener& change) {
                     std::lock_guard lock(listeners_mutex_);
                     listeners_.apply(change);
                   },
               .call =
                   [this](const std::string& name, std::shared_ptr<const Json> args, Reply reply) {
                     if (!application_.command) {
                       reply.reject("Command " + name + " not found");
                       return;
                     }
                     application_.command(*this, name, *args, std::move(reply));
                   }});
  }

  void show_notification(const std::string& title, const std::string& body) {
    if (!notify_is_initted() && !notify_init(app_context::context().product_name.c_str())) return;
    NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    (void)notify_notification_show(notification, nullptr);  // no notification service: nothing shown
    g_object_unref(notification);
  }

  // ---- the embedded files ----------------------------------------------------------------------

  static void on_page_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri == nullptr || !is_own_origin(uri)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not the application's origin");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    gchar* decoded = g_uri_unescape_string(raw_path != nullptr && *raw_path != '\0' ? raw_path : "/", nullptr);
    const std::string path = decoded != nullptr ? decoded : "/";
    g_free(decoded);
    auto asset = app_context::lookup_asset(path);
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* bytes = new std::string(std::move(asset->bytes));
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()),
                                                               [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "vrl-bytes", bytes, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", app_context::context().content_security_policy.c_str());
    // The headers replace what set_content_type said, so they carry the type themselves.
    soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // ---- navigation ------------------------------------------------------------------------------

  static void open_externally(const char* uri) {
    if (uri == nullptr) return;
    const std::string_view text(uri);
    if (!text.starts_with("https://") && !text.starts_with("http://")) return;
    // One argument, no shell: the address cannot become a command.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri), nullptr};
    g_spawn_async(nullptr, argv, nullptr,
                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                  nullptr, nullptr, nullptr, nullptr);
  }

  // The page stays at its own origin: anything else is refused, and a link the user clicked (or a
  // new window it asked for) goes to the system's opener instead. A file dropped onto the page is
  // a navigation like any other and is refused too.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_own_origin(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // A file the page hands over (the diagnostics export) is a blob of its own origin: save it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_page_blob(uri, PAGE_ORIGIN)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
      if (webkit_navigation_action_is_user_gesture(action)) open_externally(uri);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // ---- downloads ---------------------------------------------------------------------------------

  static fs::path downloads_directory() {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
    return fs::path(g_get_home_dir()) / "Downloads";
  }

  // Only the page's own blobs are saved, into the Downloads folder and never over another file.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request == nullptr ? nullptr : webkit_uri_request_get_uri(request);
    if (uri == nullptr || !is_page_blob(uri, PAGE_ORIGIN)) {
      webkit_download_cancel(download);
      return;
    }
    webkit_download_set_allow_overwrite(download, FALSE);
    g_signal_connect(download, "decide-destination", G_CALLBACK(&GtkShell::on_decide_destination), nullptr);
  }

  static gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
    const fs::path directory = downloads_directory();
    std::error_code error;
    fs::create_directories(directory, error);
    const fs::path target = download_destination(directory, suggested == nullptr ? "" : suggested);
    webkit_download_set_destination(download, target.c_str());
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_pointer) {
    auto* self = static_cast<GtkShell*>(self_pointer);
    // A new document starts with no listener; its bridge announces its own.
    if (event == WEBKIT_LOAD_COMMITTED) {
      std::lock_guard lock(self->listeners_mutex_);
      self->listeners_.clear();
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    (void)self;
    (void)view;
#ifdef VRL_SHELL_TEST_HOOKS
    if (!self->page_script_path_.empty() && self->at_own_origin()) {
      gchar* script = nullptr;
      gsize length = 0;
      if (g_file_get_contents(self->page_script_path_.c_str(), &script, &length, nullptr)) {
        webkit_web_view_evaluate_javascript(view, script, static_cast<gssize>(length), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
        g_free(script);
      }
    }
#endif
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    // The page's state is in its storage; loading it again brings the application back.
    webkit_web_view_reload(view);
  }

  // ---- the window --------------------------------------------------------------------------------

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_pointer) {
    auto* self = static_cast<GtkShell*>(self_pointer);
    if (self->application_.window_event &&
        self->application_.window_event(*self, MAIN_WINDOW, WindowEvent::close_requested))
      return TRUE;
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer self_pointer) {
    auto* self = static_cast<GtkShell*>(self_pointer);
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->page_gone_.store(true);
    self->record_state();
  }

  std::expected<void, std::string> create_main_window(const Menu& menu) {
    const auto& context = app_context::context();
    const fs::path storage = data_directory_ / "webview";
    std::error_code error;
    fs::create_directories(storage, error);
    if (error) return std::unexpected("cannot create " + storage.string() + ": " + error.message());

    // The web process loads every module in the folder it is handed: a new one at every start.
    auto extensions = write_page_bridge_folder(data_directory_, page_bridge_module());
    if (!extensions) return std::unexpected(extensions.error());
    context_.reset(new_web_context((storage / "data").c_str(), (storage / "cache").c_str()));
    g_signal_connect(context_.get(), "download-started", G_CALLBACK(&GtkShell::on_download_started), this);
    const std::string scheme(PAGE_SCHEME);
    webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), &GtkShell::on_page_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    webkit_web_context_set_web_extensions_directory(context_.get(), extensions->c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string bridge_script = page_ipc_script(webkit_post_expression(bridge::POST_GLOBAL, nonce_));
    WebKitUserScript* script = webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                         content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    apply_view_settings(settings);
#ifdef VRL_SHELL_TEST_HOOKS
    if (std::getenv("VRL_TEST_CONSOLE") != nullptr) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkShell::on_create_web_view), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_terminated), this);
    g_signal_connect(view_, "user-message-received", G_CALLBACK(&GtkShell::on_user_message), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, context.window.title.c_str());
    gtk_window_set_default_size(window_, context.window.width, context.window.height);
    GdkGeometry limits{};
    limits.min_width = context.window.min_width;
    limits.min_height = context.window.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
    if (GdkPixbuf* icon = pixbuf_from_rgba(context.icon_rgba, context.icon_width, context.icon_height)) {
      gtk_window_set_icon(window_, icon);
      g_object_unref(icon);
    }
    gtk_window_add_accel_group(window_, accelerators_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::on_destroy), this);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& item : menu.items) gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_item(item, accelerators_));
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);

    const std::string page = std::string(PAGE_ORIGIN) + "/" + context.window.url;
    webkit_web_view_load_uri(view_, page.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
    record_state();
    return {};
  }

  // ---- menus -----------------------------------------------------------------------------------

  GtkWidget* build_menu(const Menu& menu, GtkAccelGroup* accelerators) {
    GtkWidget* shell_menu = gtk_menu_new();
    for (const auto& item : menu.items) gtk_menu_shell_append(GTK_MENU_SHELL(shell_menu), build_item(item, accelerators));
    gtk_widget_show_all(shell_menu);
    return shell_menu;
  }

  GtkWidget* build_item(const MenuItem& item, GtkAccelGroup* accelerators) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::separator:
        return gtk_separator_menu_item_new();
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
    if (accelerators != nullptr && !item.accelerator.empty()) {
      guint key = 0;
      GdkModifierType modifiers{};
      gtk_accelerator_parse(gtk_accelerator(item.accelerator).c_str(), &key, &modifiers);
      if (key != 0) gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
    }
    auto* id = new std::string(item.kind == MenuItem::Kind::quit_role ? std::string() : item.id);
    g_object_set_data_full(G_OBJECT(widget), "vrl-item-id", id, [](gpointer p) { delete static_cast<std::string*>(p); });
    g_object_set_data(G_OBJECT(widget), "vrl-quit-role", GINT_TO_POINTER(item.kind == MenuItem::Kind::quit_role));
    // Connected after the check state was set, so building the menu chooses nothing.
    g_signal_connect(widget, "activate", G_CALLBACK(&GtkShell::on_menu_item), this);
    return widget;
  }

  static void on_menu_item(GtkMenuItem* widget, gpointer self_pointer) {
    auto* self = static_cast<GtkShell*>(self_pointer);
    if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "vrl-quit-role"))) {
      self->request_exit(0);
      return;
    }
    const auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(widget), "vrl-item-id"));
    if (id == nullptr || !self->application_.menu_event) return;
    // Handlers may replace the menu this item belongs to: run them after the activation ends.
    self->post_to_main([self, id = *id] { self->application_.menu_event(*self, id); });
  }

  Tray* tray_of(GtkStatusIcon* icon) {
    const auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(icon), "vrl-tray-id"));
    if (id == nullptr) return nullptr;
    const auto it = trays_.find(*id);
    return it == trays_.end() ? nullptr : &it->second;
  }

  void tray_clicked(GtkStatusIcon* icon, TrayEvent::Button button, guint event_button, guint32 time, bool pop_up) {
    Tray* tray = tray_of(icon);
    if (tray == nullptr) return;
    if (pop_up && tray->menu != nullptr)
      gtk_menu_popup(GTK_MENU(tray->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, event_button, time);
    if (tray->state.on_event) {
      auto handler = tray->state.on_event;
      post_to_main([handler, button] { handler(TrayEvent{TrayEvent::Kind::click, button}); });
    }
  }

  static void on_tray_activate(GtkStatusIcon* icon, gpointer self_pointer) {
    auto* self = static_cast<GtkShell*>(self_pointer);
    Tray* tray = self->tray_of(icon);
    const bool pop_up = tray != nullptr && tray->state.menu_on_left_click;
    self->tray_clicked(icon, TrayEvent::Button::left, 1, gtk_get_current_event_time(), pop_up);
  }

  static void on_tray_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self_pointer) {
    static_cast<GtkShell*>(self_pointer)->tray_clicked(icon, TrayEvent::Button::right, button, time, true);
  }

  // ---- test hooks ------------------------------------------------------------------------------

  // With test hooks built in and VRL_TEST_STATE_LOG set, every change of the window's visibility
  // or of a tray tooltip appends one JSON line to that file, so a test can watch the real shell.
  void record_state() {
#ifdef VRL_SHELL_TEST_HOOKS
    if (state_log_.empty()) return;
    const char* window = window_ == nullptr                              ? "none"
                         : gtk_widget_get_visible(GTK_WIDGET(window_)) ? "visible"
                                                                       : "hidden";
    const std::string* tooltip = nullptr;  // the last tray's
    for (const auto& [id, tray] : trays_) tooltip = &tray.state.tooltip;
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
    if (self->window_ != nullptr) gtk_window_close(self->window_);
    return G_SOURCE_CONTINUE;
  }
  static gboolean on_test_quit_item(gpointer self_pointer) {
    auto* self = static_cast<GtkShell*>(self_pointer);
    if (self->application_.menu_event) self->application_.menu_event(*self, "vrl-quit");
    return G_SOURCE_CONTINUE;
  }
  std::string state_log_;
  std::string page_script_path_;
#endif

  fs::path data_directory_;
  std::string nonce_;
  Application application_;
  std::thread::id main_thread_;
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
  std::atomic<bool> page_gone_{false};
  bool setup_done_ = false;
  int exit_code_ = 0;
  GtkAccelGroup* accelerators_ = nullptr;
  std::unique_ptr<WebKitWebContext, GObjectDeleter<WebKitWebContext>> context_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::map<std::string, Tray> trays_;
  // Changed on the main thread only; read from any thread that emits.
  std::mutex listeners_mutex_;
  PageListeners listeners_;
};

}  // namespace

std::unique_ptr<Shell> make_gtk_shell(fs::path data_directory) {
  return std::make_unique<GtkShell>(std::move(data_directory));
}

}  // namespace shell
