// The window's web-process module: the page's way to the native side and back. WebKit's script
// message handlers hand every message to the UI process as a JavaScript value, which WebKit
// converts in a JavaScript engine of that process that it builds on demand and drops after ten
// idle seconds; with one account poll a minute that is a whole engine built and torn down for each
// poll. This module carries the page's texts as plain strings in WebKit's process messages
// instead. The way back would be a script the view evaluates for each message, and each
// evaluation leaves this process's allocator about a second of giving memory back after it (ten
// wakes, 100 ms apart): with a schedule tick every 15 s, most of what a hidden window wakes for.
// The module hands the native side's texts to the bridge by a plain call instead.
//
// For the main frame of each new document it defines one function on the page's global object,
// which the bridge script takes (and deletes from the global) before any script of the page runs.
// Only its text crosses, as "vrl-page-message"; the shell checks the view's origin and the
// bridge's nonce. Each "vrl-native-message" text goes to the __deliver of the bridge of the
// document whose global object was made last; one that comes before that bridge is defined is
// dropped, as no call of that document can be waiting for it.
#include <webkit2/webkit-web-extension.h>

#include <cstring>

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

// The page's current document's script context, kept on the page from the moment its global
// object is made; the next document's replaces it.
constexpr char DOCUMENT_CONTEXT[] = "vrl-document-context";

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
  // The page takes the reference.
  g_object_set_data_full(G_OBJECT(page), DOCUMENT_CONTEXT, context, g_object_unref);
}

// The bridge was defined before any script of the page ran, unwritable and frozen: what the
// global names is the bridge's own __deliver.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), shell::bridge::NATIVE_MESSAGE) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  auto* context = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), DOCUMENT_CONTEXT));
  if (context == nullptr || parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING))
    return TRUE;
  JSCValue* bridge = jsc_context_get_value(context, shell::bridge::BRIDGE_GLOBAL);
  if (jsc_value_is_object(bridge)) {
    JSCValue* result = jsc_value_object_invoke_method(bridge, "__deliver", G_TYPE_STRING,
                                                      g_variant_get_string(parameters, nullptr), G_TYPE_NONE);
    g_object_unref(result);
  }
  g_object_unref(bridge);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   extension);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
