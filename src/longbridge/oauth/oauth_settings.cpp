/*
 * Turns the build's constants into the endpoints and scopes used for authorization, and builds the
 * address the browser opens. from_build() only gathers the constants; from_constants() does the
 * checking and picks the region's origins, so it can be called with other values.
 * authorization_url() then works from the finished settings and changes none of them.
 */
#include "longbridge/oauth/oauth_settings.hpp"

#include "base/build_settings.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "longbridge/http/form.hpp"

namespace longbridge {

std::expected<OAuthSettings, std::string> OAuthSettings::from_build() {
  const auto& b = build_settings::current();
  return from_constants({b.longbridge_client_id, b.longbridge_scopes, b.longbridge_region,
                         b.longbridge_cn_openapi_origin, b.longbridge_cn_quote_origin,
                         b.longbridge_global_openapi_origin, b.longbridge_global_quote_origin});
}

// The constants are views, but the result owns copies, so they need to live only for this call.
std::expected<OAuthSettings, std::string> OAuthSettings::from_constants(const OAuthBuildConstants& c) {
  const std::string_view client_id = text::trim_white_space(c.client_id);
  const std::string_view scopes = text::trim_white_space(c.scopes);
  const std::string_view region = text::trim_white_space(c.region);
  // Checked before the region: a build with neither a client ID nor a region reports
  // NOT_CONFIGURED, not BAD_REGION.
  if (client_id.empty() || scopes.empty()) return std::unexpected(std::string(NOT_CONFIGURED));
  std::string_view origin;
  std::string_view quote;
  if (region == "cn") {
    origin = c.cn_openapi_origin;
    quote = c.cn_quote_origin;
  } else if (region == "global") {
    origin = c.global_openapi_origin;
    quote = c.global_quote_origin;
  } else {
    return std::unexpected(std::string(BAD_REGION));
  }
  // The paths are joined on as they stand, so the origin must come without a trailing slash.
  const std::string base(origin);
  return OAuthSettings{std::string(client_id), std::string(scopes), base + "/oauth2/authorize",
                       base + "/oauth2/token", base, std::string(quote)};
}

// The method sent is always S256, so the caller passes the hashed challenge, not the verifier.
std::expected<std::string, std::string> OAuthSettings::authorization_url(std::string_view state,
                                                                        std::string_view code_challenge) const {
  auto parsed = url::parse(authorize_url);
  if (!parsed) return std::unexpected(std::string(BAD_AUTHORIZE_ENDPOINT));
  // An endpoint query of a=1 becomes a=1&response_type=code and so on; a missing or empty one
  // leaves the pairs alone, with no leading ampersand.
  const std::string pairs = form::encode({{"response_type", "code"},
                                          {"client_id", client_id},
                                          {"redirect_uri", std::string(REDIRECT_URI)},
                                          {"state", std::string(state)},
                                          {"code_challenge", std::string(code_challenge)},
                                          {"code_challenge_method", "S256"}});
  // Appended to any query the endpoint already carries, as a URL's query pairs are.
  if (parsed->query && !parsed->query->empty()) parsed->query = *parsed->query + "&" + pairs;
  else parsed->query = pairs;
  return parsed->href();
}

}  // namespace longbridge
