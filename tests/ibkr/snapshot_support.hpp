// Shared pieces of the quote and snapshot tests: the tests' timing profile and fake-gateway
// set-ups of listed stocks.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "fake_ib_gateway/fake_ib_gateway.hpp"
#include "planning/market_clock.hpp"
#include "support/fast_timing.hpp"
#include "support/instants.hpp"

namespace snapshot_test {

using namespace std::chrono_literals;

using test_support::fast_profile;

// One NASDAQ-listed USD stock per symbol, contract ids from `first_id` on.
inline void list_stocks(fake_ib::FakeIbGateway& gateway, const std::vector<std::string>& symbols,
                        std::int64_t first_id = 1000) {
  std::int64_t id = first_id;
  for (const auto& s : symbols) {
    fake_ib::Contract c;
    c.con_id = id++;
    c.symbol = s;
    gateway.set_contract_details(s, {c});
  }
}

inline fake_ib::MarketDataScript ticks(std::vector<fake_ib::Tick> list) {
  fake_ib::MarketDataScript script;
  script.ticks = std::move(list);
  return script;
}

}  // namespace snapshot_test
