#pragma once
// The WebKit set-up of the application's window: the environment its web processes start with,
// its web context (website data under the directories given, the web process's memory check, the
// cache model) and its view's settings.
// The shell makes its window with these, and so does the blank window the idle measurement sets
// beside the application, so that the two differ by the page and what serves it, not by WebKit's
// own work.
#include <webkit2/webkit2.h>

namespace shell {

// Called before GTK and WebKit start: WebKit's processes inherit the environment. The page's
// JavaScript engine marks its heap on one thread: by default a collection shares the marking with
// a helper thread per core (up to eight), which costs a heap of a few tens of megabytes more than
// the marking itself, and was most of what a collection cost a hidden window. A value the user
// set stays.
inline void set_web_process_environment() { g_setenv("JSC_numberOfGCMarkers", "1", FALSE); }

// How often the web process measures its memory (WebKit's default is every 30 s).
inline constexpr double WEB_PROCESS_MEMORY_CHECK_SECONDS = 120;

// A new web context; the caller owns the reference.
inline WebKitWebContext* new_web_context(const char* data_directory, const char* cache_directory) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_directory,
                                                                   "base-cache-directory", cache_directory, nullptr);
  // The web process measures its own memory on a timer to tell whether to give memory back, and
  // each measurement reads and parses the whole of its /proc/self/smaps: tens of milliseconds of
  // CPU, twice a minute by default, more than the page's own idle work. A page of this size is
  // looked at every two minutes; the thresholds stay WebKit's.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, WEB_PROCESS_MEMORY_CHECK_SECONDS);
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

inline void apply_view_settings(WebKitSettings* settings) {
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // A plain dashboard gains nothing from GPU compositing, and the window sits hidden for days:
  // software rendering keeps both processes far smaller.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace shell
