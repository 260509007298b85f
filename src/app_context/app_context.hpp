// The built-in, read-only description of the application: identity, the one window, the page's
// content security policy, the shell functions the page may call, the embedded front-end files
// and the window icon. Built once at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

struct WindowConfig {
  std::string label;  // "main"
  std::string url;    // "index.html"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct AppContext {
  std::string product_name;
  std::string executable_name;
  std::string version;
  std::string identifier;
  std::string authors;
  std::string description;
  WindowConfig window;
  std::string content_security_policy;
  std::vector<std::string> page_permissions;  // shell function families the page may call
  std::vector<std::uint8_t> icon_rgba;        // 32 x 32, 8-bit RGBA, row order
  std::uint32_t icon_width = 32;
  std::uint32_t icon_height = 32;
};

// One embedded file, decompressed.
struct Asset {
  std::string path;
  std::string mime_type;
  std::string bytes;
};

// Built from app-config and the build settings on first use; never changes afterwards.
const AppContext& context();

// Lookup by request path: the path itself, then the path plus ".html", then "/index.html".
std::optional<Asset> lookup_asset(std::string_view path);

// Every embedded path (for tests).
std::vector<std::string> asset_paths();

}  // namespace app_context
