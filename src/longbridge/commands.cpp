#include "longbridge/commands.hpp"

#include "longbridge/oauth_settings.hpp"
#include "longbridge/operation_lock.hpp"
#include "longbridge/session.hpp"

// Snapshots, executions and reconciliation are not built yet: those commands behave as in a
// process that never authorized, so nothing is ever sent to the broker's trading endpoints.
namespace longbridge {

std::expected<records::OrderedJson, std::string> connect(const std::vector<std::string>&, const UrlOpener& open_url,
                                                         const callback::Limits& limits) {
  operation_lock::Guard guard;
  auto settings = OAuthSettings::from_build();
  if (!settings) return std::unexpected(settings.error());
  auto stored = session_store::load_session();
  if (!stored) return std::unexpected(stored.error());

  std::optional<StoredOAuthSession> session;
  if (*stored) {
    auto fresh = ensure_fresh_session(*settings, **stored);
    if (fresh) {
      session = std::move(*fresh);
    } else if (!requires_oauth_reauthorization(fresh.error())) {
      // A broker that cannot be reached is no reason to drop a session that may still be good.
      return std::unexpected(fresh.error());
    } else if (auto cleared = session_store::clear_session(); !cleared) {
      return std::unexpected(cleared.error());
    }
  }
  if (!session) {
    auto authorized = authorize(*settings, open_url, limits);
    if (!authorized) return std::unexpected(authorized.error());
    session = std::move(*authorized);
  }
  return std::unexpected(std::string(SNAPSHOT_NOT_BUILT));
}

std::expected<records::OrderedJson, std::string> read_snapshot(const std::vector<std::string>&) {
  return std::unexpected(std::string(AUTHORIZATION_REQUIRED));
}

std::expected<records::OrderedJson, std::string> execute_plan(const planning::IbkrExecutionRequest&,
                                                              const shell::ProgressChannel&) {
  return std::unexpected(std::string(AUTHORIZATION_REQUIRED));
}

std::expected<records::OrderedJson, std::string> reconcile_orders(const LongbridgeOrderReconciliationRequest&) {
  return std::unexpected(std::string(AUTHORIZATION_REQUIRED));
}

std::expected<records::OrderedJson, std::string> disconnect() {
  // Its whole effect: returning only after every Longbridge command that came before has ended.
  operation_lock::Guard guard;
  return nullptr;
}

std::expected<records::OrderedJson, std::string> forget_authorization() {
  operation_lock::Guard guard;
  if (auto cleared = session_store::clear_session(); !cleared) return std::unexpected(cleared.error());
  return nullptr;
}

}  // namespace longbridge
