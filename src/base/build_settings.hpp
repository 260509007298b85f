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
};

const BuildSettings& current();

}  // namespace build_settings
