// One account snapshot of 50 quoted symbols against a fake gateway that answers at once. The
// profile's fixed pauses (the lock hold, the settle after each cancelled subscription) are set
// to zero, so what is measured is the program's own work plus loopback round trips.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "ibkr/snapshot.hpp"
#include "ibkr/timing_profile.hpp"
#include "ibkr/snapshot_support.hpp"

namespace {

void BM_Snapshot50Symbols(benchmark::State& state) {
  auto profile = snapshot_test::fast_profile();
  profile.operation_hold = std::chrono::milliseconds(0);
  profile.subscription_settle = std::chrono::milliseconds(0);
  ibkr::set_timing(profile);

  fake_ib::FakeIbGateway gateway;
  gateway.add_account_value({"NetLiquidationByCurrency", "1000000", "BASE", "DU1234567"});
  gateway.add_account_value({"TotalCashBalance", "50000", "BASE", "DU1234567"});
  std::vector<std::string> symbols;
  for (int i = 0; i < 50; ++i) {
    std::string symbol = "S";
    symbol += static_cast<char>('A' + i / 26);
    symbol += static_cast<char>('A' + i % 26);
    symbols.push_back(symbol);
    fake_ib::Contract c;
    c.symbol = symbol;
    c.con_id = 5000 + i;
    gateway.add_position({"DU1234567", c, 10.0 + i, 100});
    gateway.add_portfolio_row({"DU1234567", c, 10.0 + i, 101, 101 * (10.0 + i), 100});
    gateway.set_market_data(symbol, 1, snapshot_test::ticks({{1, 100.0}, {2, 100.04}, {4, 100.02}}));
  }
  snapshot_test::list_stocks(gateway, symbols, 5000);

  for (auto _ : state) {
    auto snapshot = ibkr::read_snapshot("127.0.0.1", gateway.port(), 7, std::nullopt, symbols);
    if (!snapshot || snapshot->quotes.size() != 50) throw std::runtime_error("snapshot failed");
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_Snapshot50Symbols)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
