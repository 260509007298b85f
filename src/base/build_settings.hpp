// Settings fixed when the program is built (app-config/build-settings.json). The shipped
// executable and the tests link different profiles; nothing overrides them at run time.
#pragma once

#include <string_view>

namespace build_settings {

struct BuildSettings {
  std::string_view profile;                    // "production" or "test"
  std::string_view build_channel;              // "production"
  std::string_view service_origin;             // the strategy service's web origin
  std::string_view ibkr_gateway_download_url;  // the broker's IB Gateway download page
  std::string_view trusted_signal_keys;        // JSON object text: key id -> Base64 Ed25519 key
  // Longbridge OAuth: the public client id registered for this build ("" until there is one), the
  // numeric scopes it may trade with, and the region that picks one pair of origins below.
  std::string_view longbridge_client_id;
  std::string_view longbridge_scopes;
  std::string_view longbridge_region;  // "cn" or "global"
  std::string_view longbridge_cn_openapi_origin;  // OAuth and REST
  std::string_view longbridge_cn_quote_origin;
  std::string_view longbridge_global_openapi_origin;
  std::string_view longbridge_global_quote_origin;
};

const BuildSettings& current();

}  // namespace build_settings
