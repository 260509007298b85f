// The build's Longbridge OAuth settings, built anew by every command that talks to the broker.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace longbridge {

inline constexpr std::string_view NOT_CONFIGURED = "Longbridge OAuth is not configured for this desktop build";
inline constexpr std::string_view BAD_REGION = "Longbridge region must be cn or global";
inline constexpr std::string_view BAD_AUTHORIZE_ENDPOINT = "Longbridge authorization endpoint is invalid";
inline constexpr std::string_view REDIRECT_URI = "http://127.0.0.1:60355/callback";

// What the build fixes; the region picks one pair of origins.
struct OAuthBuildConstants {
  std::string_view client_id;
  std::string_view scopes;
  std::string_view region;
  std::string_view cn_openapi_origin;
  std::string_view cn_quote_origin;
  std::string_view global_openapi_origin;
  std::string_view global_quote_origin;
};

struct OAuthSettings {
  std::string client_id;
  std::string approved_scopes;
  std::string authorize_url;  // origin + "/oauth2/authorize"
  std::string token_url;      // origin + "/oauth2/token"
  std::string api_base_url;   // the origin; REST paths are appended
  std::string quote_url;      // the region's quote WebSocket address

  [[nodiscard]] static std::expected<OAuthSettings, std::string> from_build();
  [[nodiscard]] static std::expected<OAuthSettings, std::string> from_constants(const OAuthBuildConstants& constants);

  // The authorize address with the PKCE request's query pairs appended.
  [[nodiscard]] std::expected<std::string, std::string> authorization_url(std::string_view state,
                                                                         std::string_view code_challenge) const;
};

}  // namespace longbridge
