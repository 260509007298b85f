/*
 * Turns the build's constants into the OAuth endpoints of one region and composes the address of
 * the authorization page. from_build passes the constants to from_constants, which trims the
 * client id, scopes and region and derives both endpoints from the chosen origin.
 * authorization_url later adds one request's query pairs to the authorize endpoint.
 */
#include "longbridge/oauth_settings.hpp"

#include "lib/build_settings.hpp"
#include "lib/url.hpp"
#include "longbridge/form.hpp"

namespace longbridge {
namespace {

// One UTF-8 scalar at the start of text: its value and length (a bad byte reads as itself).
std::pair<char32_t, size_t> scalar_at(std::string_view text, size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  // The lead byte's high bits give the length: 0xE3 >> 4 is 0xE, so three bytes. A stray
  // continuation byte matches no pattern and counts as one.
  size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is read as one byte, which keeps the loop below
  // within bounds.
  if (at + length > text.size()) length = 1;
  if (length == 1) return {b, 1};
  // The mask drops the length bits. For E3 80 80, 0x7F >> 3 is 0x0F and leaves 3; two shifts by
  // six bits make it 0x3000, the ideographic space.
  char32_t c = b & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return {c, length};
}

// The code points with Unicode's White_Space property; the zero-width space U+200B is not one of
// them.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    const auto [c, length] = scalar_at(text, 0);
    if (!is_white_space(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Steps back over continuation bytes to a lead byte, so a multi-byte space at the end is
    // tested and removed whole.
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(scalar_at(text, start).first)) break;
    text = text.substr(0, start);
  }
  return text;
}

}  // namespace

std::expected<OAuthSettings, std::string> OAuthSettings::from_build() {
  const auto& b = build_settings::current();
  return from_constants({b.longbridge_client_id, b.longbridge_scopes, b.longbridge_region,
                         b.longbridge_cn_openapi_origin, b.longbridge_cn_quote_origin,
                         b.longbridge_global_openapi_origin, b.longbridge_global_quote_origin});
}

std::expected<OAuthSettings, std::string> OAuthSettings::from_constants(const OAuthBuildConstants& c) {
  const std::string_view client_id = trim_unicode(c.client_id);
  const std::string_view scopes = trim_unicode(c.scopes);
  const std::string_view region = trim_unicode(c.region);
  // Tested after trimming, so a constant made of spaces counts as not configured.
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
  // Origins are joined untrimmed, so they must come without a trailing slash or surrounding
  // spaces.
  const std::string base(origin);
  return OAuthSettings{std::string(client_id), std::string(scopes), base + "/oauth2/authorize",
                       base + "/oauth2/token", base, std::string(quote)};
}

std::expected<std::string, std::string> OAuthSettings::authorization_url(std::string_view state,
                                                                        std::string_view code_challenge) const {
  auto parsed = url::parse(authorize_url);
  if (!parsed) return std::unexpected(std::string(BAD_AUTHORIZE_ENDPOINT));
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
