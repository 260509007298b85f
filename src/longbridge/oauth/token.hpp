// The broker's token endpoint: its reply record, the checks every reply passes, and the two
// grants the program sends (the authorization code and the refresh token); and the one-time
// password a quote connection authenticates with.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/record_fields.hpp"
#include "longbridge/oauth/oauth_settings.hpp"
#include "longbridge/clock/clock.hpp"

namespace longbridge {

inline constexpr std::string_view EXCHANGE_FAILED = "Longbridge OAuth token exchange failed";
inline constexpr std::string_view EXCHANGE_INVALID = "Longbridge OAuth token response is invalid";
inline constexpr std::string_view EXCHANGE_INCOMPLETE = "Longbridge OAuth token response is incomplete";
inline constexpr std::string_view MISSING_REFRESH_TOKEN = "Longbridge OAuth response is missing a refresh token";
inline constexpr std::string_view REFRESH_FAILED = "Longbridge OAuth token refresh failed";
inline constexpr std::string_view REFRESH_INVALID = "Longbridge OAuth refresh response is invalid";
inline constexpr std::string_view REFRESH_INCOMPLETE = "Longbridge OAuth refresh response is incomplete";
inline constexpr std::string_view REAUTHORIZATION_REQUIRED = "Longbridge OAuth reauthorization is required";

struct OAuthTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::string token_type;
  std::int64_t expires_in = 0;
  std::optional<std::string> scope;

  static constexpr auto fields() {
    using S = OAuthTokenResponse;
    return std::tuple{records::field("access_token", &S::access_token),
                      records::field("refresh_token", &S::refresh_token),
                      records::field("token_type", &S::token_type), records::field("expires_in", &S::expires_in),
                      records::field("scope", &S::scope)};
  }
};

// Reads a whole body; none unless it is a JSON object with the required keys and types, and its
// expiry, taken from now_seconds, fits in signed 64-bit seconds.
[[nodiscard]] std::optional<OAuthTokenResponse> read_token_response(std::string_view body, std::int64_t now_seconds);

// "bearer" in any letter case, a non-empty access token, a positive lifetime.
[[nodiscard]] bool is_complete(const OAuthTokenResponse& reply);

// now + expires_in, or none when that does not fit.
[[nodiscard]] std::optional<std::int64_t> expiry_instant(std::int64_t now_seconds, std::int64_t expires_in);

// The grants' exact form bodies.
[[nodiscard]] std::string authorization_code_form(const OAuthSettings& settings, std::string_view code,
                                                  std::string_view verifier);
[[nodiscard]] std::string refresh_form(const OAuthSettings& settings, std::string_view refresh_token);

// The authorization-code grant; the reply has passed every check up to the granted scope.
[[nodiscard]] std::expected<OAuthTokenResponse, std::string> exchange_authorization_code(
    const OAuthSettings& settings, std::string_view code, std::string_view verifier, const Clock& clock);

// GET /v1/socket/token with the session's access token, within `left`: a password good for one
// authentication of one quote connection.
[[nodiscard]] std::expected<std::string, std::string> one_time_password(const std::string& api_base_url,
                                                                        const std::string& access_token,
                                                                        std::chrono::milliseconds left);

}  // namespace longbridge
