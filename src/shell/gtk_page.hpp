// The page in the GTK shell's window: the web view that shows the embedded files at the page's
// own origin, the messages between the page's bridge and the shell, the navigation that keeps
// the page at that origin, and the files the page hands over for download. Only the GTK shell's
// own sources include this header.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk_tray.hpp"
#include "shell/page_ipc.hpp"
#include "shell/shell.hpp"

namespace shell::gtk {

// What the page takes from the shell around it.
struct PageHost {
  PostToMain post_to_main;
  // A command the page called.
  std::function<void(const std::string& name, const Json& args, Reply reply)> command;
  // False until the application is set up: the page's messages are dropped until then.
  std::function<bool()> set_up;
};

class Page {
 public:
  explicit Page(PageHost host);
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // The web context (the page's storage below `data_directory`, its scheme, the bridge's module
  // of the web process) and the view, not loaded yet.
  [[nodiscard]] std::expected<GtkWidget*, std::string> create_view(const std::filesystem::path& data_directory);
  // The page's file `url` at its own origin.
  void load(std::string_view url);

  [[nodiscard]] std::expected<void, std::string> emit(std::string_view event, const OrderedJson& payload);
  [[nodiscard]] std::expected<void, std::string> send_channel(std::uint64_t channel, const OrderedJson& message);

  // The window went, and the view with it: nothing reaches the page any more.
  void view_destroyed();
  // After the main loop: the view and its context are let go, so that the page's storage is
  // written out before the process ends.
  void release();

 private:
  struct ContextDeleter {
    void operator()(WebKitWebContext* context) const {
      if (context != nullptr) g_object_unref(context);
    }
  };

  std::expected<void, std::string> deliver(const std::function<std::string()>& message_text,
                                           std::optional<std::string> event = std::nullopt);
  bool page_listens(std::string_view event);
  bool at_own_origin() const;
  void handle_page_message(std::string_view text);

  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self_pointer);
  static void on_page_request(WebKitURISchemeRequest* request, gpointer);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);
  static GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);
  static gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_pointer);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer);

  PageHost host_;
  std::string nonce_;
  std::unique_ptr<WebKitWebContext, ContextDeleter> context_;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> gone_{false};
  // Changed on the main thread only; read from any thread that emits.
  std::mutex listeners_mutex_;
  PageListeners listeners_;
#ifdef VRL_SHELL_TEST_HOOKS
  std::string page_script_path_;
#endif
};

}  // namespace shell::gtk
