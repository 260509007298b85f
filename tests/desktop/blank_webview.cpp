// A blank WebKitGTK window set up as our window is (its web processes' environment, its web
// context with the memory check, the cache model and website data on disk, and its view's
// settings, from shell/webview_settings.hpp; hidden after it was shown with --background): the
// yardstick that the idle and start-up measurements run beside the application. Not a test.
//
// With --first-paint it shows an empty page that marks its first frame as the application's page
// marks its first workspace frame, prints "paint <navigation start to mark, ms> <mark, Unix ms>"
// and ends.
#include <cstdio>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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
