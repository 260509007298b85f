#include "shell/gtk_page.hpp"

#include <libnotify/notify.h>

#include "app_context/app_context.hpp"
#include "shell/downloads.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/page_bridge_folder.hpp"
#include "shell/page_bridge_module.hpp"
#include "shell/page_bridge_names.hpp"
#include "shell/webview_settings.hpp"

namespace shell::gtk {

namespace fs = std::filesystem;

namespace {

const std::string PAGE_UNAVAILABLE = "the page is not available";

std::string random_nonce() {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", g_random_int());
    out += part;
  }
  return out;
}

bool is_own_origin(std::string_view uri) {
  const std::string prefix = std::string(PAGE_ORIGIN) + "/";
  return uri.starts_with(prefix) || uri == PAGE_ORIGIN;
}

void show_notification(const std::string& title, const std::string& body) {
  if (!notify_is_initted() && !notify_init(app_context::context().product_name.c_str())) return;
  NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  (void)notify_notification_show(notification, nullptr);  // no notification service: nothing shown
  g_object_unref(notification);
}

void open_externally(const char* uri) {
  if (uri == nullptr) return;
  const std::string_view text(uri);
  if (!text.starts_with("https://") && !text.starts_with("http://")) return;
  // One argument, no shell: the address cannot become a command.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri), nullptr};
  g_spawn_async(nullptr, argv, nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                nullptr, nullptr, nullptr, nullptr);
}

fs::path downloads_directory() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
  return fs::path(g_get_home_dir()) / "Downloads";
}

}  // namespace

Page::Page(PageHost host) : host_(std::move(host)), nonce_(random_nonce()) {
#ifdef VRL_SHELL_TEST_HOOKS
  if (const char* path = std::getenv("VRL_TEST_PAGE_SCRIPT")) page_script_path_ = path;
#endif
}

std::expected<GtkWidget*, std::string> Page::create_view(const fs::path& data_directory) {
  const fs::path storage = data_directory / "webview";
  std::error_code error;
  fs::create_directories(storage, error);
  if (error) return std::unexpected("cannot create " + storage.string() + ": " + error.message());

  // The web process loads every module in the folder it is handed: a new one at every start.
  auto extensions = write_page_bridge_folder(data_directory, page_bridge_module());
  if (!extensions) return std::unexpected(extensions.error());
  context_.reset(new_web_context((storage / "data").c_str(), (storage / "cache").c_str()));
  g_signal_connect(context_.get(), "download-started", G_CALLBACK(&Page::on_download_started), this);
  const std::string scheme(PAGE_SCHEME);
  webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), &Page::on_page_request, this, nullptr);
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
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Page::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&Page::on_create_web_view), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Page::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Page::on_web_process_terminated), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(&Page::on_user_message), this);
  return GTK_WIDGET(view_);
}

void Page::load(std::string_view url) {
  const std::string page = std::string(PAGE_ORIGIN) + "/" + std::string(url);
  webkit_web_view_load_uri(view_, page.c_str());
}

void Page::view_destroyed() {
  view_ = nullptr;
  gone_.store(true);
}

void Page::release() {
  view_ = nullptr;
  context_.reset();
}

// ---- messages ------------------------------------------------------------------------------------

std::expected<void, std::string> Page::emit(std::string_view event, const OrderedJson& payload) {
  return deliver([&] { return event_text(event, payload); }, std::string(event));
}

std::expected<void, std::string> Page::send_channel(std::uint64_t channel, const OrderedJson& message) {
  return deliver([&] { return channel_text(channel, message); });
}

// Every message to the page goes through the one main-thread queue, so messages posted from
// any thread reach the page in the order they were posted.
// An event goes only to a page that listens to it. That is asked when the event is made, so one
// nobody listens to (a tick while nobody is signed in) wakes neither the main thread nor the
// page, and again when it would reach the page, in order with the page's own listen messages.
// The text travels as a process message to the window's web-process module, which hands it to
// the bridge (page_bridge_extension.cpp); no script is evaluated in the page for it. It is
// written only for a page that may take it.
std::expected<void, std::string> Page::deliver(const std::function<std::string()>& message_text,
                                               std::optional<std::string> event) {
  if (gone_.load()) return std::unexpected(PAGE_UNAVAILABLE);
  if (event && !page_listens(*event)) return {};
  // After the replacement of invalid bytes the text is valid UTF-8, and JSON escapes every
  // control character, so it is a valid message string.
  host_.post_to_main([this, text = message_text(), event = std::move(event)] {
    if (view_ == nullptr) return;
    if (event && !page_listens(*event)) return;
    // Takes the floating message; no reply is asked for.
    webkit_web_view_send_message_to_page(
        view_, webkit_user_message_new(bridge::NATIVE_MESSAGE, g_variant_new_string(text.c_str())), nullptr, nullptr,
        nullptr);
  });
  return {};
}

bool Page::page_listens(std::string_view event) {
  std::lock_guard lock(listeners_mutex_);
  return listeners_.listens(event);
}

// The page's own origin, checked on the view's current address (never on what the page says).
bool Page::at_own_origin() const {
  if (view_ == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr) return false;
  const std::string_view text(uri);
  const std::string prefix = std::string(PAGE_ORIGIN) + "/";
  return text.starts_with(prefix);
}

// One text the page's bridge posted, carried by the web-process module as a plain string.
gboolean Page::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self_pointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), bridge::PAGE_MESSAGE) != 0) return FALSE;
  auto* self = static_cast<Page*>(self_pointer);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!self->host_.set_up() || !self->at_own_origin() || parameters == nullptr ||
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

void Page::handle_page_message(std::string_view text) {
  (void)serve_bridge_text(
      text, {.answer = [this](std::string answer) { (void)deliver([&] { return std::move(answer); }); },
             .notify = [](const BridgeNotification& note) { show_notification(note.title, note.body); },
             .listen =
                 [this](const BridgeListener& change) {
                   std::lock_guard lock(listeners_mutex_);
                   listeners_.apply(change);
                 },
             .call =
                 [this](const std::string& name, std::shared_ptr<const Json> args, Reply reply) {
                   if (!host_.command) {
                     reply.reject("Command " + name + " not found");
                     return;
                   }
                   host_.command(name, *args, std::move(reply));
                 }});
}

// ---- the embedded files --------------------------------------------------------------------------

void Page::on_page_request(WebKitURISchemeRequest* request, gpointer) {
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

// ---- navigation ----------------------------------------------------------------------------------

// The page stays at its own origin: anything else is refused, and a link the user clicked (or a
// new window it asked for) goes to the system's opener instead. A file dropped onto the page is
// a navigation like any other and is refused too.
gboolean Page::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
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

void Page::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_pointer) {
  auto* self = static_cast<Page*>(self_pointer);
  // A new document starts with no listener; its bridge announces its own.
  if (event == WEBKIT_LOAD_COMMITTED) {
    std::lock_guard lock(self->listeners_mutex_);
    self->listeners_.clear();
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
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

void Page::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  // The page's state is in its storage; loading it again brings the application back.
  webkit_web_view_reload(view);
}

// ---- downloads -----------------------------------------------------------------------------------

// Only the page's own blobs are saved, into the Downloads folder and never over another file.
void Page::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request == nullptr ? nullptr : webkit_uri_request_get_uri(request);
  if (uri == nullptr || !is_page_blob(uri, PAGE_ORIGIN)) {
    webkit_download_cancel(download);
    return;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  g_signal_connect(download, "decide-destination", G_CALLBACK(&Page::on_decide_destination), nullptr);
}

gboolean Page::on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
  const fs::path directory = downloads_directory();
  std::error_code error;
  fs::create_directories(directory, error);
  const fs::path target = download_destination(directory, suggested == nullptr ? "" : suggested);
  webkit_download_set_destination(download, target.c_str());
  return TRUE;
}

}  // namespace shell::gtk
