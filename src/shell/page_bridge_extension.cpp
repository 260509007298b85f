// The window's web-process module: the page's way to the native side. WebKit's script message
// handlers hand every message to the UI process as a JavaScript value, which WebKit converts in a
// JavaScript engine of that process that it builds on demand and drops after ten idle seconds;
// with one account poll a minute that is a whole engine built and torn down for each poll. This
// module carries the page's texts as plain strings in WebKit's process messages instead.
//
// For the main frame of each new document it defines one function on the page's global object,
// which the bridge script takes (and deletes from the global) before any script of the page runs.
// Only its text crosses, as "vrl-page-message"; the shell checks the view's origin and the
// bridge's nonce.
#include <webkit2/webkit-web-extension.h>

#include "shell/page_bridge_names.hpp"

namespace {

// The function holds its page's id, not the page: the page is looked up at each post, so a post
// while the page is torn down finds none.
struct PostTarget {
  WebKitWebExtension* extension;
  guint64 page_id;
};

void post(const char* text, gpointer data) {
  const auto* target = static_cast<const PostTarget*>(data);
  if (text == nullptr) return;
  WebKitWebPage* page = webkit_web_extension_get_page(target->extension, target->page_id);
  if (page == nullptr) return;
  // The bridge posts JSON text, which escapes an unpaired surrogate: the text is valid UTF-8, as a
  // message string must be.
  WebKitUserMessage* message = webkit_user_message_new(shell::bridge::PAGE_MESSAGE, g_variant_new_string(text));
  // Takes the floating message; no reply is asked for.
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer data) {
  if (!webkit_frame_is_main_frame(frame)) return;
  auto* extension = static_cast<WebKitWebExtension*>(data);
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* target = new PostTarget{extension, webkit_web_page_get_id(page)};
  JSCValue* function = jsc_value_new_function(
      context, shell::bridge::POST_GLOBAL, G_CALLBACK(post), target,
      [](gpointer p) { delete static_cast<PostTarget*>(p); }, G_TYPE_NONE, 1, G_TYPE_STRING);
  jsc_context_set_value(context, shell::bridge::POST_GLOBAL, function);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   extension);
}
