// The interactive authorization: the broker's page in the user's browser, the redirect to our
// loopback listener, the code exchange and the granted-scope check.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "longbridge/oauth/callback.hpp"
#include "longbridge/oauth/oauth_settings.hpp"
#include "longbridge/oauth/session.hpp"

namespace longbridge {

inline constexpr std::string_view CANNOT_OPEN_BROWSER = "Unable to open the Longbridge authorization URL";

// Opens an address in the user's browser; reports only whether that could be started.
using UrlOpener = std::function<bool(const std::string& url)>;

// A new session, stored in place of any other, or the first failing step's text.
[[nodiscard]] std::expected<StoredOAuthSession, std::string> authorize(const OAuthSettings& settings,
                                                                     const UrlOpener& open_url,
                                                                     const callback::Limits& limits = {},
                                                                     const Clock& clock = system_now);

}  // namespace longbridge
