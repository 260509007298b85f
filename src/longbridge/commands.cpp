/*
 * Each command holds the operation lock while it works, so no two of them touch the stored session
 * or the broker at the same time. The commands that need a session go the same way: the build's
 * settings, the stored session, a refresh if needed, then the broker call with both. Only connect
 * may clear a session or open the browser; the others stop with an error when nothing is stored.
 * Errors from the steps below are handed on as they are.
 */
#include "longbridge/commands.hpp"

#include "longbridge/execution.hpp"
#include "longbridge/oauth/oauth_settings.hpp"
#include "longbridge/oauth/operation_lock.hpp"
#include "longbridge/oauth/session.hpp"
#include "longbridge/quote/symbols.hpp"

namespace longbridge {
namespace {

// Kept as a pair so that the broker call uses the same settings the session was refreshed with.
struct Usable {
  OAuthSettings settings;
  StoredOAuthSession session;
};

// The settings and the stored session made fresh; the caller holds the operation lock. Never
// starts an authorization.
std::expected<Usable, std::string> usable_session() {
  auto settings = OAuthSettings::from_build();
  if (!settings) return std::unexpected(settings.error());
  auto stored = session_store::load_session();
  if (!stored) return std::unexpected(stored.error());
  // Two levels of result: the outer one failed if the store could not be read, while an empty
  // inner one means that nobody has authorized yet.
  if (!*stored) return std::unexpected(std::string(AUTHORIZATION_REQUIRED));
  auto fresh = ensure_fresh_session(*settings, **stored);
  if (!fresh) return std::unexpected(fresh.error());
  return Usable{std::move(*settings), std::move(*fresh)};
}

}  // namespace

std::expected<LongbridgeSnapshot, std::string> connect(const std::vector<std::string>& quote_symbols,
                                                       const UrlOpener& open_url, const callback::Limits& limits) {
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
      // If the old session cannot be cleared, the command ends here, before any browser is opened.
      return std::unexpected(cleared.error());
    }
  }
  // Empty in two cases: nothing was stored, or the stored session needed a new authorization and
  // has just been cleared.
  if (!session) {
    auto authorized = authorize(*settings, open_url, limits);
    if (!authorized) return std::unexpected(authorized.error());
    session = std::move(*authorized);
  }
  return read_with_session(*settings, *session, symbols::normalized_symbols(quote_symbols));
}

std::expected<LongbridgeSnapshot, std::string> read_snapshot(const std::vector<std::string>& quote_symbols) {
  operation_lock::Guard guard;
  auto usable = usable_session();
  if (!usable) return std::unexpected(usable.error());
  return read_with_session(usable->settings, usable->session, symbols::normalized_symbols(quote_symbols));
}

std::expected<LongbridgeExecutionReceipt, std::string> execute_plan(const planning::IbkrExecutionRequest& request,
                                                                    const progress::Sink& on_progress) {
  // Takes no guard here, because execute_rebalance takes the operation lock itself and loads and
  // refreshes its own session under it.
  return execute_rebalance(request, &on_progress);
}

std::expected<std::vector<LongbridgeOrderReconciliation>, std::string> reconcile_orders(
    const LongbridgeOrderReconciliationRequest& request) {
  // Taken before the check for an empty request, so even that one waits for the command in
  // progress.
  operation_lock::Guard guard;
  // Nothing to ask the broker: not even a session is needed.
  if (request.orders.empty()) return std::vector<LongbridgeOrderReconciliation>{};
  auto usable = usable_session();
  if (!usable) return std::unexpected(usable.error());
  return reconcile_with_session(usable->settings, usable->session, request);
}

std::expected<void, std::string> disconnect() {
  // Its whole effect: returning only after every Longbridge command that came before has ended.
  operation_lock::Guard guard;
  return {};
}

std::expected<void, std::string> forget_authorization() {
  // Waits for a running command, so a session is not cleared between its loading and its last use.
  operation_lock::Guard guard;
  return session_store::clear_session();
}

}  // namespace longbridge
