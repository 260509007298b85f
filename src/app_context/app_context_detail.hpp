// What the build generates for the application context: the settings of app-config/app.json and
// the table of embedded front-end files (one table per build profile).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "app_context/app_context.hpp"

namespace app_context::detail {

// One embedded file as stored: a Brotli stream and the size it decompresses to.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view mime_type;
  std::string_view compressed;
  std::size_t size;
};

// Sorted by path. Defined by the generated source of vrl_assets_production or vrl_assets_test.
std::span<const EmbeddedAsset> embedded_assets();

// Identity, window and page permissions from app.json; the policy and icon are added later.
AppContext configured_context();
// The policy with "{serviceOrigin}" where the build's service origin goes.
std::string_view content_security_policy_template();

}  // namespace app_context::detail
