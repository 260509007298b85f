// A scripted paper account on the fake gateway and a signed execution request that trades it:
// SPY and QQQ quoted realtime in the regular session, QQQ held, a signal that wants half the
// account in SPY and a fifth in QQQ. The request is written in execution_support.cpp, so that a
// test that only calls commands compiles no JSON library.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ibkr/account.hpp"
#include "fake_ib_gateway/fake_ib_gateway.hpp"
#include "support/fast_timing.hpp"
#include "ibkr/timing_profile.hpp"
#include "planning/execution_request.hpp"
#include "planning/market_clock.hpp"
#include "planning/signed_envelope.hpp"
#include "support/json_value.hpp"
#include "support/signing.hpp"
#include "support/temporary_folder.hpp"

namespace ibkr_test {

using namespace std::chrono_literals;

// 2024-01-02 15:00 UTC: 10:00 in New York, a regular session with hours to go.
inline constexpr std::int64_t REGULAR_SERVER_TIME = 1704207600;
// 2024-01-02 21:30 UTC: 16:30 in New York, after hours.
inline constexpr std::int64_t AFTER_HOURS_SERVER_TIME = 1704231000;

using test_support::fast_profile;

inline fake_ib::Contract contract(std::string symbol, std::int64_t con_id, std::string primary) {
  fake_ib::Contract c;
  c.con_id = con_id;
  c.symbol = std::move(symbol);
  c.primary_exchange = std::move(primary);
  return c;
}

inline fake_ib::MarketDataScript two_sided(double bid, double ask) {
  fake_ib::MarketDataScript s;
  s.ticks = {{1, bid}, {2, ask}, {4, (bid + ask) / 2}};
  return s;
}

// The account: 100,000 net liquidation, 60,000 cash, 100 QQQ.
inline void script_account(fake_ib::FakeIbGateway& gateway, const std::string& account) {
  gateway.set_managed_accounts({account});
  gateway.set_server_time(REGULAR_SERVER_TIME);
  gateway.add_account_value({"NetLiquidation", "100000", "USD", account});
  gateway.add_account_value({"NetLiquidationByCurrency", "100000", "BASE", account});
  gateway.add_account_value({"TotalCashBalance", "60000", "BASE", account});
  gateway.add_position({account, contract("QQQ", 320227571, "NASDAQ"), 100, 390});
  gateway.set_contract_details("SPY", {contract("SPY", 756733, "ARCA")});
  gateway.set_contract_details("QQQ", {contract("QQQ", 320227571, "NASDAQ")});
  gateway.set_market_data("SPY", 1, two_sided(470.0, 470.2));
  gateway.set_market_data("QQQ", 1, two_sided(400.0, 400.2));
}

inline std::string expires_tomorrow() {
  return planning::format_time(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 24h);
}

// SPY 0.5 and QQQ 0.2 of the allocation, the rest cash.
test_support::JsonValue signal_payload(double spy = 0.5, double qqq = 0.2);

test_support::JsonValue authorization_payload(const std::string& account);

planning::IbkrExecutionRequest execution_request(const fake_ib::FakeIbGateway& gateway, const std::string& account,
                                                 double spy = 0.5, double qqq = 0.2);

// The arguments of the page's `ibkr_execute_plan` call: the request, with its progress on `channel`.
test_support::JsonValue execute_plan_arguments(const planning::IbkrExecutionRequest& request, std::uint64_t channel);

// HOME for the account lock files: a fresh directory for the whole test program, removed when
// the program ends.
inline const std::filesystem::path& test_home() {
  static const test_support::TemporaryFolder home("vrl-exec-home");
  return home.path();
}

}  // namespace ibkr_test
