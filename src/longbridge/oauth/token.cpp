/*
 * Builds the token requests' form bodies, reads the replies and fetches one-time passwords.
 * exchange_authorization_code sends the code, has the body parsed by read_token_response and then
 * applies is_complete; the refresh grant's form body comes from here too. one_time_password is a
 * path of its own that checks transport, HTTP status, body and the broker's code in turn. Failures
 * come back as values, and no token is stored here.
 */
#include "longbridge/oauth/token.hpp"

#include <limits>

#include "base/records.hpp"
#include "longbridge/http/form.hpp"
#include "longbridge/http/http.hpp"

namespace longbridge {
namespace {

// Folds A to Z without regard to the locale; other bytes must match exactly.
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> one_time_password(const std::string& api_base_url,
                                                          const std::string& access_token,
                                                          std::chrono::milliseconds left) {
  const http::Request request{"GET",
                              api_base_url + "/v1/socket/token",
                              {{"Authorization", http::bearer(access_token)},
                               {"Content-Type", "application/json; charset=utf-8"},
                               {std::string(http::REGION_HEADER), std::string(http::data_centre(access_token))}},
                              ""};
  // The checks that follow build on each other: transport, status, completeness, JSON shape, then
  // the broker's code. Reading a field earlier could report a bad format where the real cause is a
  // failed request.
  const auto sent = http::send(request, left);
  if (!sent) {
    if (sent.error() == http::SendError::client_unavailable)
      return std::unexpected(std::string(http::CLIENT_UNAVAILABLE));
    return std::unexpected("one-time password request got no answer");
  }
  if (sent->status != 200)
    return std::unexpected("one-time password request failed with HTTP " + std::to_string(sent->status));
  if (!sent->body_complete) return std::unexpected("one-time password reply was cut short");
  // The last argument makes the parser return a discarded value instead of throwing, and the next
  // line tests for it.
  const auto json = records::Json::parse(sent->body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::unexpected("one-time password reply is not JSON");
  const auto code = json.find("code");
  if (code == json.end() || !code->is_number_integer()) return std::unexpected("one-time password reply has no code");
  // HTTP 200 can still carry a refusal in the body, so the code inside has to be 0 as well.
  if (code->get<std::int64_t>() != 0)
    return std::unexpected("one-time password request was refused with code " +
                           std::to_string(code->get<std::int64_t>()));
  const auto data = json.find("data");
  if (data == json.end() || !data->is_object()) return std::unexpected("one-time password reply has no data");
  const auto otp = data->find("otp");
  // The type is tested first because get_ref throws when the value is not a string.
  if (otp == data->end() || !otp->is_string() || otp->get_ref<const std::string&>().empty())
    return std::unexpected("one-time password reply has no password");
  // The broker counts the account's quote connections against a limit and refuses one past it;
  // with every one of them taken by other clients, connecting would only meet that refusal.
  const auto limit = data->find("limit");
  const auto online = data->find("online");
  // Applies when both counts are present as integers; otherwise the password is returned without
  // this check. With a limit of 10, 9 online passes and 10 is refused.
  if (limit != data->end() && online != data->end() && limit->is_number_integer() && online->is_number_integer() &&
      online->get<std::int64_t>() >= limit->get<std::int64_t>())
    return std::unexpected("every quote connection of the account is in use (" +
                           std::to_string(online->get<std::int64_t>()) + " of " +
                           std::to_string(limit->get<std::int64_t>()) + ")");
  return otp->get<std::string>();
}

std::optional<std::int64_t> expiry_instant(std::int64_t now_seconds, std::int64_t expires_in) {
  std::int64_t at = 0;
  // Reports overflow instead of wrapping: INT64_MAX - 10 plus 20 gives none. A zero or negative
  // lifetime passes here and is turned down by is_complete.
  if (__builtin_add_overflow(now_seconds, expires_in, &at)) return std::nullopt;
  return at;
}

std::optional<OAuthTokenResponse> read_token_response(std::string_view body, std::int64_t now_seconds) {
  auto parsed = records::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto reply = records::read<OAuthTokenResponse>(*parsed);
  // A reply that parses as an object but does not fit the record ends here, before its lifetime is
  // used.
  if (!reply) return std::nullopt;
  // A lifetime whose end cannot be written as a time is no lifetime at all.
  if (!expiry_instant(now_seconds, reply->expires_in)) return std::nullopt;
  return std::move(*reply);
}

bool is_complete(const OAuthTokenResponse& reply) {
  return equals_ascii_case_insensitive(reply.token_type, "bearer") && !reply.access_token.empty() &&
         reply.expires_in > 0;
}

// OAuth requires the same redirect address as in the authorization request, so both take
// REDIRECT_URI. The verifier must be the text whose hash was sent there as the challenge.
std::string authorization_code_form(const OAuthSettings& settings, std::string_view code, std::string_view verifier) {
  return form::encode({{"grant_type", "authorization_code"},
                       {"client_id", settings.client_id},
                       {"redirect_uri", std::string(REDIRECT_URI)},
                       {"code", std::string(code)},
                       {"code_verifier", std::string(verifier)}});
}

std::string refresh_form(const OAuthSettings& settings, std::string_view refresh_token) {
  return form::encode({{"grant_type", "refresh_token"},
                       {"client_id", settings.client_id},
                       {"refresh_token", std::string(refresh_token)}});
}

std::expected<OAuthTokenResponse, std::string> exchange_authorization_code(const OAuthSettings& settings,
                                                                          std::string_view code,
                                                                          std::string_view verifier,
                                                                          const Clock& clock) {
  auto response = http::send({"POST",
                              settings.token_url,
                              {{"Content-Type", "application/x-www-form-urlencoded"}},
                              authorization_code_form(settings, code, verifier)});
  if (!response) {
    if (response.error() == http::SendError::client_unavailable) return std::unexpected(std::string(http::CLIENT_UNAVAILABLE));
    return std::unexpected(std::string(EXCHANGE_FAILED));
  }
  // The status is tested before completeness, so an error reply that was cut short is still
  // reported by its number.
  if (response->status < 200 || response->status > 299)
    return std::unexpected("Longbridge OAuth token exchange returned HTTP " + std::to_string(response->status));
  if (!response->body_complete) return std::unexpected(std::string(EXCHANGE_INVALID));
  auto reply = read_token_response(response->body, now_epoch_seconds(clock));
  if (!reply) return std::unexpected(std::string(EXCHANGE_INVALID));
  if (!is_complete(*reply)) return std::unexpected(std::string(EXCHANGE_INCOMPLETE));
  // A refresh can fall back on the token it already has, but a first exchange has none to keep, so
  // a missing or empty one is an error.
  if (!reply->refresh_token || reply->refresh_token->empty()) return std::unexpected(std::string(MISSING_REFRESH_TOKEN));
  return std::move(*reply);
}

}  // namespace longbridge
