#include "longbridge/commands.hpp"

#include "longbridge/execution.hpp"
#include "longbridge/oauth_settings.hpp"
#include "longbridge/operation_lock.hpp"
#include "longbridge/session.hpp"

namespace longbridge {
namespace {

// Snapshots and reconciliation are not built yet. Their commands take their turn
// like any other, ask for an authorization when there is none, and otherwise say plainly what
// is missing; nothing is ever sent to the broker's trading endpoints.
std::expected<records::OrderedJson, std::string> not_built_yet(std::string_view missing) {
  operation_lock::Guard guard;
  auto settings = OAuthSettings::from_build();
  if (!settings) return std::unexpected(settings.error());
  auto stored = session_store::load_session();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(std::string(AUTHORIZATION_REQUIRED));
  return std::unexpected(std::string(missing));
}

}  // namespace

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
  return not_built_yet(SNAPSHOT_NOT_BUILT);
}

std::expected<records::OrderedJson, std::string> execute_plan(const planning::IbkrExecutionRequest& request,
                                                              const progress::Sink& on_progress) {
  auto receipt = execute_rebalance(request, &on_progress);
  if (!receipt) return std::unexpected(receipt.error());
  return records::write(*receipt);
}

std::expected<records::OrderedJson, std::string> reconcile_orders(const LongbridgeOrderReconciliationRequest&) {
  return not_built_yet(RECONCILIATION_NOT_BUILT);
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
