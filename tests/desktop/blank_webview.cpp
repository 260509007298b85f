// A blank WebKitGTK window with the settings of our window (software rendering, hidden after it
// was shown): the yardstick that measure_idle.sh runs beside the application. Not a test.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, "about:blank");
  gtk_widget_show_all(window);
  const bool hidden = argc > 1 && g_strcmp0(argv[1], "--background") == 0;
  if (hidden) gtk_widget_hide(window);
  gtk_main();
  return 0;
}
