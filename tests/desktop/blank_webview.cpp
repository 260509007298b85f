// A blank WebKitGTK window set up as our window is (its web processes' environment, its web
// context with the memory check, the cache model and website data on disk, and its view's
// settings, from shell/webview_settings.hpp; hidden after it was shown with --background): the
// yardstick that the idle and start-up measurements run beside the application. Not a test.
//
// With --first-paint it shows an empty page that marks its first frame as the application's page
// marks its first workspace frame, prints "paint <navigation start to mark, ms> <mark, Unix ms>"
// and ends.
//
// With --messages (after --background) its hidden page takes what a scheduled, connected page
// must take and nothing else: a native text of about 200 characters every 15 s, and every 60 s
// its own request answered with a text of about 2,000 characters. Each text is read with
// JSON.parse and dropped. The texts travel as the application's do, as WebKit's process messages
// through the window's own web-process module (shell/page_bridge_extension.cpp): what is left is
// WebKit's own cost of carrying that cadence.
#include <cstdio>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/page_bridge_folder.hpp"
#include "shell/page_bridge_module.hpp"
#include "shell/page_bridge_names.hpp"
#include "shell/webview_settings.hpp"

namespace {

// The page's title carries the mark out: the same two frames and a task as the application's.
constexpr const char* FIRST_PAINT_PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>"
    "requestAnimationFrame(()=>requestAnimationFrame(()=>setTimeout(()=>{"
    "const m=performance.mark('vrl-first-paint');"
    "document.title='paint '+m.startTime.toFixed(1)+' '+(performance.timeOrigin+m.startTime).toFixed(0);"
    "},0)));</script></body></html>";

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (title == nullptr || !g_str_has_prefix(title, "paint ")) return;
  std::printf("%s\n", title);
  std::fflush(stdout);
  gtk_main_quit();
}

// The page's side of --messages, in place of the application's bridge: it reads every text the
// module hands it, and asks for one every minute through the module's post function.
constexpr const char* MESSAGES_PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>"
    "const post=window.__VRL_NATIVE_POST__;delete window.__VRL_NATIVE_POST__;"
    "window.__VRL_IPC__={__deliver(text){JSON.parse(text);}};"
    "const ask=()=>{post('{\"read\":1}');setTimeout(ask,60000);};"
    "setTimeout(ask,60000);</script></body></html>";

std::string text_of(std::size_t length) {
  std::string text = "{\"sequence\":1,\"text\":\"";
  text.append(length, 'x');
  return text + "\"}";
}

void hand_to_page(WebKitWebView* view, const std::string& text) {
  webkit_web_view_send_message_to_page(
      view, webkit_user_message_new(shell::bridge::NATIVE_MESSAGE, g_variant_new_string(text.c_str())), nullptr,
      nullptr, nullptr);
}

gboolean on_tick(gpointer view) {
  hand_to_page(WEBKIT_WEB_VIEW(view), text_of(200));
  return G_SOURCE_CONTINUE;
}

gboolean on_request(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), shell::bridge::PAGE_MESSAGE) != 0) return FALSE;
  hand_to_page(view, text_of(2000));
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  shell::set_web_process_environment();
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  // Under the user's data and cache directories, as the application keeps its own.
  gchar* data = g_build_filename(g_get_user_data_dir(), "vrl-blank-webview", "data", nullptr);
  gchar* cache = g_build_filename(g_get_user_cache_dir(), "vrl-blank-webview", nullptr);
  WebKitWebContext* context = shell::new_web_context(data, cache);
  const bool messages = argc > 2 && g_strcmp0(argv[1], "--background") == 0 && g_strcmp0(argv[2], "--messages") == 0;
  if (messages) {
    // Written as the window writes it, beside the website data.
    auto folder = shell::write_page_bridge_folder(data, shell::page_bridge_module());
    if (!folder) {
      std::fprintf(stderr, "%s\n", folder.error().c_str());
      return 1;
    }
    webkit_web_context_set_web_extensions_directory(context, folder->c_str());
  }
  g_free(data);
  g_free(cache);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  shell::apply_view_settings(webkit_web_view_get_settings(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  const bool first_paint = argc > 1 && g_strcmp0(argv[1], "--first-paint") == 0;
  if (first_paint) {
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
    webkit_web_view_load_html(view, FIRST_PAINT_PAGE, "about:blank");
  } else if (messages) {
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_request), nullptr);
    webkit_web_view_load_html(view, MESSAGES_PAGE, "about:blank");
    g_timeout_add_seconds(15, on_tick, view);
  } else {
    webkit_web_view_load_uri(view, "about:blank");
  }
  gtk_widget_show_all(window);
  const bool hidden = argc > 1 && g_strcmp0(argv[1], "--background") == 0;
  if (hidden) gtk_widget_hide(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
