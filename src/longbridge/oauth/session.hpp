// The one Longbridge OAuth session, kept only in this process's memory, and the step that makes
// it fresh before use.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "longbridge/oauth/oauth_settings.hpp"
#include "longbridge/oauth/token.hpp"

namespace longbridge {

inline constexpr std::string_view SESSION_UNAVAILABLE = "Longbridge in-memory session is unavailable";
// What a command that never authorizes answers while no session is stored.
inline constexpr std::string_view AUTHORIZATION_REQUIRED = "Longbridge OAuth authorization is required";
// A session closer to its expiry than this is refreshed before use.
inline constexpr std::int64_t REFRESH_MARGIN_SECONDS = 300;

struct StoredOAuthSession {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;        // always "Bearer"
  std::string scope;             // normalized granted scopes, "6 10 11"
  std::string local_account_id;  // made once per authorization, kept by every refresh
  std::int64_t access_token_expires_at = 0;  // Unix seconds
};

// The process-wide store. Its mutex is held only to copy, replace or clear the value.
namespace session_store {
[[nodiscard]] std::expected<std::optional<StoredOAuthSession>, std::string> load_session();
[[nodiscard]] std::expected<StoredOAuthSession, std::string> save_session(const StoredOAuthSession& session);
[[nodiscard]] std::expected<void, std::string> clear_session();
// Clears the store when it still holds the session of this access token; a session authorized
// or refreshed since stays.
[[nodiscard]] std::expected<void, std::string> forget_session_of(std::string_view access_token);
}  // namespace session_store

// The session unchanged while it has more than the margin left, else refreshed and stored.
[[nodiscard]] std::expected<StoredOAuthSession, std::string> ensure_fresh_session(const OAuthSettings& settings,
                                                                                const StoredOAuthSession& session,
                                                                                const Clock& clock = system_now);

// The refresh grant; the stored session is replaced only when every check has passed.
[[nodiscard]] std::expected<StoredOAuthSession, std::string> refresh_session(const OAuthSettings& settings,
                                                                           const StoredOAuthSession& session,
                                                                           const Clock& clock = system_now);

// True for the texts that only a new authorization in the browser can cure.
[[nodiscard]] bool requires_oauth_reauthorization(std::string_view error);

// The token record handed to the broker's quote client. Tokens it might obtain on its own are
// never kept: the in-memory session stays the only source.
struct SessionOAuthStorage {
  std::string client_id;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_at = 0;

  [[nodiscard]] static SessionOAuthStorage of(const OAuthSettings& settings, const StoredOAuthSession& session);
  [[nodiscard]] std::optional<SessionOAuthStorage> load(std::string_view requested_client_id) const;
  [[nodiscard]] bool save(const SessionOAuthStorage& record) const;
};

}  // namespace longbridge
