/*
 * Builds the signed input of an execution run as JSON and as a request structure. The signal and
 * the authorization are made first as JSON payloads; execution_request signs their text and puts
 * both into the request, which execute_plan_arguments wraps for the command call. The strategy id
 * "alpha", the signal id "sig-a" and the account hash occur in more than one of them and must
 * agree, or the run is refused.
 */
#include "ibkr/execution_support.hpp"

#include "support/record_text.hpp"

namespace ibkr_test {

using test_support::JsonValue;

// A weight of zero leaves the symbol out of the positions but not out of the allowlist. Cash takes
// the remainder: 0.5 and 0.2 leave 0.3.
JsonValue signal_payload(double spy, double qqq) {
  std::vector<JsonValue> positions;
  if (spy > 0) positions.push_back(JsonValue::object({{"symbol", "SPY"}, {"weight", spy}}));
  if (qqq > 0) positions.push_back(JsonValue::object({{"symbol", "QQQ"}, {"weight", qqq}}));
  return JsonValue::object({{"allowed_instruments", JsonValue::array({"SPY", "QQQ"})},
                            {"cash_weight", 1.0 - spy - qqq},
                            {"effective_at", "2024-01-01T00:00:00Z"},
                            {"expires_at", expires_tomorrow()},
                            {"market", "US_ETF"},
                            {"policy_hash", "policy-1"},
                            {"signal_id", "sig-a"},
                            {"signal_version", 2},
                            {"source_updated_at", "2024-01-01T00:00:00Z"},
                            {"strategy_id", "alpha"},
                            {"target_mode", "positions"},
                            {"target_positions", JsonValue::array(positions)}});
}

// Valid from 2024 until tomorrow by the real clock, so the period covers the scripted server time
// as well as the present.
JsonValue authorization_payload(const std::string& account) {
  return JsonValue::object(
      {{"account_hash", ibkr::account_hash(account)},
       {"authorization_version", 1},
       {"authorized_strategy_signals",
        JsonValue::array({JsonValue::object({{"signal_ids", JsonValue::array({"sig-a"})}, {"strategy_id", "alpha"}})})},
       {"expires_at", expires_tomorrow()},
       {"issued_at", "2024-01-01T00:00:00Z"},
       {"min_client_version", "0.2.40"}});
}

planning::IbkrExecutionRequest execution_request(const fake_ib::FakeIbGateway& gateway, const std::string& account,
                                                 double spy, double qqq) {
  planning::IbkrExecutionRequest r;
  r.host = "127.0.0.1";
  r.port = gateway.port();
  r.clientId = 7;
  r.localAccountHash = ibkr::account_hash(account);
  r.intentId = "intent-" + account;
  r.executionSession = planning::TradingSession::regular;
  r.executionStrategyIds = {"alpha"};
  r.executionSymbols = {"SPY", "QQQ"};
  r.signedAuthorizations = {test_signing::signed_authorization(authorization_payload(account).text())};
  r.signedStrategies = {test_signing::signed_strategy(signal_payload(spy, qqq).text(), 100)};
  // Zero does not mean selling out: the strategy is due, so its signed weights set the amounts.
  r.targets = {{"SPY", 0}, {"QQQ", 0}};
  // No buffer, drift or minimum holds back a trade, and the 100,000 limit keeps a 50,000 purchase
  // in one child.
  r.cashBufferPercent = 0;
  r.driftPercent = 0;
  r.maxSingleOrderNotional = 100000;
  r.minimumRebalanceNotional = 0;
  r.limitPriceBandPercent = 0.5;
  r.childOrderIntervalSeconds = 1;
  r.fillTimeoutSeconds = 3;  // clamped to 5 seconds
  r.sessionSafetyBufferSeconds = 30;
  return r;
}

JsonValue execute_plan_arguments(const planning::IbkrExecutionRequest& request, std::uint64_t channel) {
  return JsonValue::object({{"request", test_support::written(request)},
                            {"onProgress", JsonValue::object({{"__vrlChannel", channel}})}});
}

}  // namespace ibkr_test
