// A web-process module as another user would leave it where the window once took its own: when
// WebKit loads it, it appends a line to the file that VRL_TEST_PLANTED_MARK names, and it marks
// the page's global object, so a test sees from both sides that it ran.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <webkit2/webkit-web-extension.h>

namespace {

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* mark = jsc_value_new_boolean(context, TRUE);
  jsc_context_set_value(context, "__VRL_PLANTED__", mark);
  g_object_unref(mark);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  if (const char* path = std::getenv("VRL_TEST_PLANTED_MARK")) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      const char line[] = "loaded\n";
      (void)!::write(fd, line, std::strlen(line));
      ::close(fd);
    }
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
