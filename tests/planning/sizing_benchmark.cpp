// One full plan: derivation, estimate, child count and pacing, for 10 to 1,000 symbols held by
// five strategies; the time should grow in step with the number of symbols.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "planning/sizing.hpp"

namespace {

using namespace planning;

// Holds the whole input of one plan. It is built once per symbol count, and the timed code only
// reads it.
struct Fixture {
  IbkrExecutionRequest request;
  std::vector<VerifiedStrategyExecutionInput> verified;
  std::vector<ExecutionTargetRequest> targets;
  std::vector<std::string> symbols;
  FreshExecutionSnapshot snapshot;

  explicit Fixture(int count) {
    request.cashBufferPercent = 2;
    request.driftPercent = 1;
    request.maxSingleOrderNotional = 15000;
    request.minimumRebalanceNotional = 100;
    request.limitPriceBandPercent = 0.3;
    request.childOrderIntervalSeconds = 1;
    request.sessionSafetyBufferSeconds = 30;
    for (int i = 0; i < count; ++i) {
      std::string symbol = "S" + std::to_string(10000 + i);
      symbols.push_back(symbol);
      targets.push_back({symbol, 0});
      // Quantities cycle from 0 to 6, so every seventh symbol, starting with the first, has a
      // position entry with zero shares.
      snapshot.positions.push_back({.symbol = symbol, .quantity = double(i % 7), .availableQuantity = double(i % 7)});
      Quote quote;
      quote.symbol = symbol;
      // Prices repeat every 50 symbols and run from 20 to 175.33.
      quote.price = 20 + (i % 50) * 3.17;
      quote.marketDataType = "realtime";
      quote.session = TradingSession::regular;
      snapshot.quotes.push_back(quote);
    }
    // Five strategies of 20 % each, every one spread over a fifth of the symbols with 10 % cash.
    const int share = count / 5;
    // Strategy s takes the symbols from s * share up to (s + 1) * share, so no symbol belongs to
    // two strategies. With 100 symbols, share is 20 and each weight is 0.045. A count that is not
    // a multiple of 5 would leave the last symbols without a strategy.
    for (int s = 0; s < 5; ++s) {
      VerifiedStrategyExecutionInput strategy;
      strategy.allocation_percent = 20;
      for (int k = 0; k < share; ++k) strategy.payload.target_positions.push_back({symbols[s * share + k], 0.9 / share});
      verified.push_back(std::move(strategy));
    }
    // Account value grows with the count, which keeps the target per symbol constant: for 100
    // symbols, 10,000,000 * 0.20 * 0.045 = 90,000, and the same for 10 or 1,000. That is six times
    // maxSingleOrderNotional.
    snapshot.netLiquidation = 100'000.0 * count;
    snapshot.totalCashValue = 100'000.0 * count;
    snapshot.marketClock.session = TradingSession::regular;
    snapshot.marketClock.serverTime = "2025-03-10T14:00:00Z";
    // A long session, so that the pacing of a thousand children passes too.
    snapshot.marketClock.sessionClose = "2025-03-20T20:00:00Z";
  }
};

void BM_DeriveAndSizeOnePlan(benchmark::State& state) {
  // Built before the loop, so its cost stays out of the measured time.
  const Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto derived = derive_signed_execution_targets(f.request, f.verified, f.targets, f.symbols, f.snapshot);
    if (!derived) {
      state.SkipWithError(derived.error().c_str());
      // SkipWithError does not leave the loop by itself, and derived must not be dereferenced
      // below without a value.
      break;
    }
    auto estimate = validate_execution_estimate(*derived, f.snapshot, f.request.maxSingleOrderNotional,
                                                f.request.limitPriceBandPercent);
    auto children = estimated_execution_child_count(*derived, f.snapshot, f.request.maxSingleOrderNotional,
                                                    f.request.limitPriceBandPercent);
    auto cash = required_buy_cash(*derived, f.snapshot, f.request.limitPriceBandPercent);
    // Must come before the pacing call, which dereferences children.
    if (!estimate || !children || !cash) {
      state.SkipWithError("the fixture plan does not size");
      break;
    }
    auto paced = validate_session_pacing(f.request, f.snapshot.marketClock, *children, PacingMode::sequential);
    benchmark::DoNotOptimize(paced);
    benchmark::DoNotOptimize(derived);
  }
  // Gives Complexity() the symbol count as N for its curve fit.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DeriveAndSizeOnePlan)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
