// The two checks an execution runs over a whole snapshot, at 1,000 and 5,000 symbols: the fresh
// snapshot's check of every derived target (working orders, positions, quotes, routed contracts)
// and the final check of the positions against the targets. Each symbol has one position, one
// quote and one contract, and a tenth as many working orders sit on symbols outside the plan, so
// every check passes and walks everything. Linear checks take about five times as long for five
// times the symbols; the reported complexity says which they are.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ibkr/execution.hpp"
#include "ibkr/fresh_snapshot.hpp"

namespace {

using namespace planning;

struct Fixture {
  IbkrExecutionRequest request;
  std::vector<ExecutionTargetRequest> targets;
  FreshExecutionSnapshot snapshot;

  explicit Fixture(int count) {
    request.executionSession = TradingSession::regular;
    snapshot.marketClock.session = TradingSession::regular;
    for (int i = 0; i < count; ++i) {
      const std::string symbol = "S" + std::to_string(10000 + i);
      const double held = 1 + i % 7;
      targets.push_back({symbol, held});
      snapshot.positions.push_back({.symbol = symbol, .quantity = held, .availableQuantity = held});
      Quote quote;
      quote.symbol = symbol;
      quote.price = 20 + (i % 50) * 3.17;
      quote.bid = quote.price - 0.01;
      quote.ask = quote.price + 0.01;
      quote.last = quote.price;
      quote.marketDataType = "realtime";
      quote.route = "SMART";
      quote.primaryExchange = "NASDAQ";
      quote.contractId = 1000 + i;
      quote.session = TradingSession::regular;
      snapshot.quotes.push_back(quote);
      snapshot.resolvedContracts[symbol] = {symbol, "SMART", "NASDAQ", 1000 + i, "USD"};
      if (i % 10 == 0)
        snapshot.openOrders.push_back({.orderId = i, .symbol = "W" + std::to_string(i), .side = "buy", .quantity = 1,
                                       .limitPrice = 1, .status = "Submitted", .orderRef = ""});
    }
  }
};

void BM_ValidateFreshExecutionSnapshot(benchmark::State& state) {
  const Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto valid = ibkr::validate_fresh_execution_snapshot(f.request, f.targets, f.snapshot);
    if (!valid) {
      state.SkipWithError(valid.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(valid);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ValidateFreshExecutionSnapshot)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_FinalPositionsReachTargets(benchmark::State& state) {
  const Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto reached = ibkr::positions_reach_targets(f.targets, f.snapshot.positions);
    if (!reached || !*reached) {
      state.SkipWithError("the fixture positions do not hold the targets");
      break;
    }
    benchmark::DoNotOptimize(reached);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FinalPositionsReachTargets)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
