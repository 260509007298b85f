/*
 * Keeps one OAuth session behind a mutex and renews it through the token endpoint.
 * ensure_fresh_session checks the scope and the time left, and hands a session near its expiry to
 * refresh_session, which checks the reply step by step before saving. The mutex covers single
 * accesses to the store, not a whole sequence of load, refresh and save.
 */
#include "longbridge/oauth/session.hpp"

#include <cstdint>
#include <mutex>

#include "longbridge/http/http.hpp"
#include "longbridge/oauth/scope.hpp"

namespace longbridge {
namespace session_store {
namespace {

// Nothing here can fail while held (copies of strings aside), so the store has no unusable
// state; an allocation failure while copying is the one way out, and it reports the text.
std::mutex SESSION_MUTEX;
std::optional<StoredOAuthSession> SESSION;

}  // namespace

// Success with an empty optional means that no session is stored; the error means that the store
// could not be read.
std::expected<std::optional<StoredOAuthSession>, std::string> load_session() {
  try {
    std::lock_guard lock(SESSION_MUTEX);
    return SESSION;
  } catch (const std::exception&) {
    return std::unexpected(std::string(SESSION_UNAVAILABLE));
  }
}

std::expected<StoredOAuthSession, std::string> save_session(const StoredOAuthSession& session) {
  try {
    // Copied before the lock is taken, so a failed allocation leaves the stored session as it was.
    StoredOAuthSession copy = session;
    std::lock_guard lock(SESSION_MUTEX);
    SESSION = std::move(copy);
    return session;
  } catch (const std::exception&) {
    return std::unexpected(std::string(SESSION_UNAVAILABLE));
  }
}

std::expected<void, std::string> clear_session() {
  try {
    std::lock_guard lock(SESSION_MUTEX);
    SESSION.reset();
    return {};
  } catch (const std::exception&) {
    return std::unexpected(std::string(SESSION_UNAVAILABLE));
  }
}

std::expected<void, std::string> forget_session_of(std::string_view access_token) {
  try {
    std::lock_guard lock(SESSION_MUTEX);
    // Comparing and clearing under one lock means a session saved by another thread cannot slip in
    // between the two and be cleared by mistake.
    if (SESSION && SESSION->access_token == access_token) SESSION.reset();
    return {};
  } catch (const std::exception&) {
    return std::unexpected(std::string(SESSION_UNAVAILABLE));
  }
}

}  // namespace session_store

std::expected<StoredOAuthSession, std::string> ensure_fresh_session(const OAuthSettings& settings,
                                                                  const StoredOAuthSession& session,
                                                                  const Clock& clock) {
  // Checked even while the token is fresh, so a session whose scopes do not fit the settings is
  // not handed out.
  if (auto scope = validate_granted_scope(settings.approved_scopes, session.scope); !scope)
    return std::unexpected(scope.error());
  const std::int64_t now = now_epoch_seconds(clock);
  // The first test keeps the addition from overflowing. With now at 1000, a session expiring at
  // 1300 is refreshed and one expiring at 1301 is returned unchanged.
  if (now <= INT64_MAX - REFRESH_MARGIN_SECONDS && session.access_token_expires_at > now + REFRESH_MARGIN_SECONDS)
    return session;
  return refresh_session(settings, session, clock);
}

std::expected<StoredOAuthSession, std::string> refresh_session(const OAuthSettings& settings,
                                                             const StoredOAuthSession& session,
                                                             const Clock& clock) {
  auto response = http::send({"POST",
                              settings.token_url,
                              {{"Content-Type", "application/x-www-form-urlencoded"}},
                              refresh_form(settings, session.refresh_token)});
  // Neither text here satisfies requires_oauth_reauthorization, so a request that got no answer
  // does not call for a new authorization.
  if (!response) {
    if (response.error() == http::SendError::client_unavailable) return std::unexpected(std::string(http::CLIENT_UNAVAILABLE));
    return std::unexpected(std::string(REFRESH_FAILED));
  }
  // Any refusal, a server fault included, means the refresh token is no good any more.
  if (response->status < 200 || response->status > 299) return std::unexpected(std::string(REAUTHORIZATION_REQUIRED));
  if (!response->body_complete) return std::unexpected(std::string(REFRESH_INVALID));
  auto reply = read_token_response(response->body, now_epoch_seconds(clock));
  if (!reply) return std::unexpected(std::string(REFRESH_INVALID));
  if (!is_complete(*reply)) return std::unexpected(std::string(REFRESH_INCOMPLETE));
  // A reply without a scope is judged by the scope the session already holds.
  auto scope = validate_granted_scope(settings.approved_scopes, reply->scope ? *reply->scope : session.scope);
  if (!scope) return std::unexpected(scope.error());
  // The clock is read again after read_token_response tested the sum, so overflow is tested once
  // more.
  const auto expires_at = expiry_instant(now_epoch_seconds(clock), reply->expires_in);
  if (!expires_at) return std::unexpected(std::string(REFRESH_INVALID));
  // The old refresh token is kept when the reply brings none, and the local account id is carried
  // over.
  StoredOAuthSession fresh{reply->access_token,
                           reply->refresh_token ? *reply->refresh_token : session.refresh_token,
                           "Bearer",
                           *scope,
                           session.local_account_id,
                           *expires_at};
  return session_store::save_session(fresh);
}

bool requires_oauth_reauthorization(std::string_view error) {
  // A scope error goes on with the granted list after its fixed beginning, so it is matched by
  // prefix.
  return error == REAUTHORIZATION_REQUIRED || error.starts_with(SCOPE_MISMATCH);
}

SessionOAuthStorage SessionOAuthStorage::of(const OAuthSettings& settings, const StoredOAuthSession& session) {
  // A negative expiry becomes 0, since converting it to unsigned would give a time far in the
  // future.
  return {settings.client_id, session.access_token,
          session.refresh_token.empty() ? std::nullopt : std::optional<std::string>(session.refresh_token),
          session.access_token_expires_at < 0 ? 0 : static_cast<std::uint64_t>(session.access_token_expires_at)};
}

std::optional<SessionOAuthStorage> SessionOAuthStorage::load(std::string_view requested_client_id) const {
  if (requested_client_id != client_id) return std::nullopt;
  return *this;
}

bool SessionOAuthStorage::save(const SessionOAuthStorage&) const { return true; }

}  // namespace longbridge
