// Our own overhead in a rebalance: a 6-child run (2 sells, 4 buys) against a fake that fills
// every order at once, with the shortest child pause the request allows (1 second) and the
// production timing profile. The wall time is set against the waits the run must make anyway:
// five 1-second child pauses, the 1-second hold of the gateway lock after the run, and the
// 100 ms settle after each account-values subscription is cancelled (one per fresh snapshot:
// before planning, before each child and before the buy phase).
#include <benchmark/benchmark.h>

#include <chrono>

#include "ibkr/execution.hpp"
#include "ibkr/execution_support.hpp"

namespace {

void BM_SixChildRebalance(benchmark::State& state) {
  ::setenv("HOME", ibkr_test::test_home().c_str(), 1);
  const ibkr::TimingProfile profile;
  ibkr::set_timing(profile);
  std::size_t children = 0;
  double wall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fake_ib::FakeIbGateway gateway;
    ibkr_test::script_account(gateway, "DU3000001");
    auto request = ibkr_test::execution_request(gateway, "DU3000001");
    // 51 QQQ to sell at 398.10 and 106 SPY to buy at 472.45, at most 15,000 per child: 37 + 14
    // sold, 31 + 31 + 31 + 13 bought.
    request.maxSingleOrderNotional = 15000;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto receipt = ibkr::execute_plan(request, nullptr);
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!receipt || receipt->status != "filled") {
      state.SkipWithError(receipt ? receipt->message.c_str() : receipt.error().c_str());
      break;
    }
    children = receipt->sellOrders.size() + receipt->buyOrders.size();
  }
  const double seconds = 1.0;  // the request's childOrderIntervalSeconds
  const double child_pauses = children > 0 ? static_cast<double>(children - 1) * seconds : 0;
  const double hold = std::chrono::duration<double>(profile.operation_hold).count();
  const double settles =
      static_cast<double>(children + 2) * std::chrono::duration<double>(profile.subscription_settle).count();
  state.counters["children"] = static_cast<double>(children);
  state.counters["wall_s"] = wall;
  state.counters["wall_per_child_pauses"] = child_pauses > 0 ? wall / child_pauses : 0;
  state.counters["wall_per_mandated_waits"] = wall / (child_pauses + hold + settles);
}
BENCHMARK(BM_SixChildRebalance)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
