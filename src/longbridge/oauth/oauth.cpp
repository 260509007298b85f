/*
 * Runs the authorization code flow with PKCE, from a fresh verifier to a stored session. The
 * verifier stays here until the exchange while only its challenge goes into the browser's address,
 * and the state ties the redirect to this attempt. A failing step returns its error at once, so
 * save_session is reached only after the scope and expiry checks pass.
 */
#include "longbridge/oauth/oauth.hpp"

#include "longbridge/oauth/pkce.hpp"
#include "longbridge/oauth/scope.hpp"

namespace longbridge {

std::expected<StoredOAuthSession, std::string> authorize(const OAuthSettings& settings, const UrlOpener& open_url,
                                                       const callback::Limits& limits, const Clock& clock) {
  const std::string verifier = random_urlsafe(64);
  // Declared outside the block so that the result outlives the listener.
  std::expected<std::string, std::string> code;
  {
    // Bound before the browser opens, so the redirect can reach no other program; closed as
    // soon as the wait ends.
    auto listener = callback::Listener::bind();
    if (!listener) return std::unexpected(listener.error());
    const std::string state = random_urlsafe(32);
    auto address = settings.authorization_url(state, code_challenge(verifier));
    if (!address) return std::unexpected(address.error());
    if (!open_url(*address)) return std::unexpected(std::string(CANNOT_OPEN_BROWSER));
    code = listener->wait_for_callback_with_timeouts(state, limits);
  }
  if (!code) return std::unexpected(code.error());
  auto reply = exchange_authorization_code(settings, *code, verifier, clock);
  if (!reply) return std::unexpected(reply.error());
  auto scope = validate_granted_scope(settings.approved_scopes, reply->scope);
  if (!scope) return std::unexpected(scope.error());
  // The lifetime counts from after the exchange, not from the browser's opening.
  const auto expires_at = expiry_instant(now_epoch_seconds(clock), reply->expires_in);
  if (!expires_at) return std::unexpected(std::string(EXCHANGE_INVALID));
  return session_store::save_session({reply->access_token, *reply->refresh_token, "Bearer", *scope,
                                      random_urlsafe(16), *expires_at});
}

}  // namespace longbridge
