// One full plan for 50 symbols and 5 strategies: derivation, estimate, child count and pacing.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "planning/sizing.hpp"

namespace {

using namespace planning;

// Each symbol has a position, a quote and a weight, and the cash covers all buys without any sell,
// so the estimate can succeed. A symbol is wanted at 1,000,000 x 20 % x 98 % x 0.09 = 17,640,
// which is above the single-order limit of 15,000, so splitting into children is measured too.
struct Fixture {
  IbkrExecutionRequest request;
  std::vector<VerifiedStrategyExecutionInput> verified;
  std::vector<ExecutionTargetRequest> targets;
  std::vector<std::string> symbols;
  FreshExecutionSnapshot snapshot;

  Fixture() {
    request.cashBufferPercent = 2;
    request.driftPercent = 1;
    request.maxSingleOrderNotional = 15000;
    request.minimumRebalanceNotional = 100;
    request.limitPriceBandPercent = 0.3;
    request.childOrderIntervalSeconds = 1;
    request.sessionSafetyBufferSeconds = 30;
    for (int i = 0; i < 50; ++i) {
      std::string symbol = "S" + std::to_string(100 + i);
      symbols.push_back(symbol);
      targets.push_back({symbol, 0});
      snapshot.positions.push_back({.symbol = symbol, .quantity = double(i % 7), .availableQuantity = double(i % 7)});
      Quote quote;
      quote.symbol = symbol;
      quote.price = 20 + i * 3.17;
      quote.marketDataType = "realtime";
      quote.session = TradingSession::regular;
      snapshot.quotes.push_back(quote);
    }
    // Five strategies of 20 % each, every one spread over ten symbols with 10 % cash.
    for (int s = 0; s < 5; ++s) {
      VerifiedStrategyExecutionInput strategy;
      strategy.allocation_percent = 20;
      // The index s * 10 + k gives each strategy its own block of ten symbols, so all 50 are used
      // and none gets money from two strategies.
      for (int k = 0; k < 10; ++k) strategy.payload.target_positions.push_back({symbols[s * 10 + k], 0.09});
      verified.push_back(std::move(strategy));
    }
    snapshot.netLiquidation = 1'000'000;
    snapshot.totalCashValue = 1'000'000;
    snapshot.marketClock.session = TradingSession::regular;
    snapshot.marketClock.serverTime = "2025-03-10T14:00:00Z";
    snapshot.marketClock.sessionClose = "2025-03-10T20:00:00Z";
  }
};

void BM_DeriveAndSizeFiftySymbols(benchmark::State& state) {
  // Built once outside the timed loop and const, so each pass does the same work on the same
  // input.
  const Fixture f;
  for (auto _ : state) {
    auto derived = derive_signed_execution_targets(f.request, f.verified, f.targets, f.symbols, f.snapshot);
    if (!derived) {
      state.SkipWithError(derived.error().c_str());
      break;
    }
    auto estimate = validate_execution_estimate(*derived, f.snapshot, f.request.maxSingleOrderNotional,
                                                f.request.limitPriceBandPercent);
    auto children = estimated_execution_child_count(*derived, f.snapshot, f.request.maxSingleOrderNotional,
                                                    f.request.limitPriceBandPercent);
    // An early error would make the benchmark time a shortened run. The test also has to come
    // before children is dereferenced below.
    if (!estimate || !children) {
      state.SkipWithError("the fixture plan does not size");
      break;
    }
    auto paced = validate_session_pacing(f.request, f.snapshot.marketClock, *children, PacingMode::sequential);
    // Without a visible use of the results the compiler could drop the work that is being timed.
    benchmark::DoNotOptimize(paced);
    benchmark::DoNotOptimize(derived);
  }
}
BENCHMARK(BM_DeriveAndSizeFiftySymbols);

}  // namespace

BENCHMARK_MAIN();
