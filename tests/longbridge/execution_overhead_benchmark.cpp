// Our own overhead in a Longbridge rebalance: a 6-child run (2 sells, 4 buys) against the fake
// broker, which fills every order on its first read and shows it in the positions at once, with
// the shortest child pause the request allows (1 second) and the production waits: real sleeps
// on the monotonic clock. Only the wall clock is shifted to a regular session of the test day,
// and quotes come from a double, as no quote service runs here. The wall time is set against the
// waits the run must make anyway: a pause before every child attempt after the first accepted
// child, the three attempts that find their target reached included (eight pauses in all). It
// reports the mean over five runs, and apart from it how late the system woke the pauses.
//
// The broker's trade limit makes waits of its own: the run's calls are paced, and with one-second
// pauses the pacing is most of the run. So the same run is first made on a clock that moves only
// when the run or the pacer waits, against the same fake keeping the same limit on that clock:
// its length is the floor, the pauses and the pacing with no work at all between them, and the
// real runs are set against it too. It also reports the run's calls and the most of them the
// fake saw in any 30 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "fake_longbridge/own_network.hpp"
#include "longbridge/execution.hpp"
#include "longbridge/execution_support.hpp"
#include "longbridge/http/pacer.hpp"

namespace {

namespace lb = longbridge;
using namespace longbridge_execution_test;

struct Account {
  std::unique_ptr<fake_longbridge::FakeLongbridge> fake;
  planning::IbkrExecutionRequest request;
  QuoteDouble quotes;
};

// The fake broker and the run's request, as every run meets them.
void open_account(Account& a) {
  a.fake = std::make_unique<fake_longbridge::FakeLongbridge>(
      fake_longbridge::FakeLongbridge::Options{PROFILE_PORT, std::string(longbridge_test::CLIENT_ID), std::nullopt});
  auto& broker = a.fake->broker();
  broker.set_cash(10'000);
  broker.add_holding({"SPY.US", 40, std::nullopt, 500});
  broker.add_holding({"QQQ.US", 50, std::nullopt, 400});
  broker.set_mark("TLT.US", 100);
  const auto issued = a.fake->issue(3600);
  (void)lb::session_store::save_session({issued.access_token, issued.refresh_token, "Bearer", "6 10 11",
                                         std::string(LOCAL_ACCOUNT_ID), START_UNIX + 3600});
  // Sell 14 SPY at 497.50 and 17 QQQ at 398, buy 225 TLT at 100.50 in children of at most 69.
  a.request = signed_request({{"SPY", 0.26}, {"QQQ", 0.27}, {"TLT", 0.45}});
  a.request.maxSingleOrderNotional = 7'000;
  a.request.childOrderIntervalSeconds = 1;
  a.quotes.prices = {{"SPY", 500}, {"QQQ", 400}, {"TLT", 100}};
}

// The floor: the run on the test clock, where only its pauses and the pacer's waits take time.
double floor_seconds() {
  Account a;
  open_account(a);
  TestTime time;
  pace_on(time, *a.fake);
  const auto env = environment_of(time, a.quotes);
  auto receipt = lb::execute_rebalance(a.request, nullptr, env);
  lb::http::trade_pacer().set_clock({});
  lb::http::trade_pacer().reset();
  (void)lb::session_store::clear_session();
  if (!receipt || receipt->status != "filled") return -1;
  return std::chrono::duration<double>(time.monotonic()).count();
}

void BM_SixChildRebalance(benchmark::State& state) {
  const double floor = floor_seconds();
  std::size_t calls = 0;
  std::size_t peak = 0;
  std::size_t children = 0;
  std::size_t pauses = 0;
  std::vector<double> walls;
  std::vector<double> sleeps;
  for (auto _ : state) {
    state.PauseTiming();
    Account a;
    open_account(a);
    auto& fake = a.fake;
    auto& request = a.request;
    auto& quotes = a.quotes;
    const auto origin = std::chrono::steady_clock::now();
    const planning::Instant start = test_support::instant(START);
    lb::ExecutionEnvironment env;
    // The pauses themselves, as the system kept them: a loaded machine wakes a sleeper late, and
    // that lateness is the scheduler's, not the run's.
    double slept = 0;
    env.sleep = [&slept](std::chrono::milliseconds pause) {
      const auto from = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(pause);
      slept += std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    };
    env.clock = [=] {
      return start + std::chrono::duration_cast<planning::Instant::duration>(std::chrono::steady_clock::now() - origin);
    };
    env.read_quotes = [&quotes, env_clock = env.clock](const lb::OAuthSettings&, const lb::StoredOAuthSession&,
                                                       const std::vector<std::string>& symbols,
                                                       planning::TradingSession) {
      lb::QuoteRead read;
      for (const auto& symbol : symbols)
        read.quotes.push_back({symbol, quotes.prices.at(symbol), quotes.prices.at(symbol), "realtime",
                               planning::format_time(env_clock())});
      return read;
    };
    state.ResumeTiming();

    const auto begin = std::chrono::steady_clock::now();
    auto receipt = lb::execute_rebalance(request, nullptr, env);
    walls.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    sleeps.push_back(slept);
    state.PauseTiming();
    if (!receipt || receipt->status != "filled") {
      state.SkipWithError(receipt ? receipt->message.c_str() : receipt.error().c_str());
      break;
    }
    children = receipt->sellOrders.size() + receipt->buyOrders.size();
    calls = fake->journal().size();
    peak = std::max(peak, fake->limit().peak_in_window());
    if (fake->limit().refused() != 0) {
      state.SkipWithError("a call went past the broker's rate limit");
      break;
    }
    // The next run's account is new; so is its count at the pacer, as a new process's would be.
    lb::http::trade_pacer().reset();
    pauses = children - 1 + 3;  // one "target reached" attempt for each of the three targets
    (void)lb::session_store::clear_session();
    fake.reset();  // the fake's own teardown is no part of the run
    state.ResumeTiming();
  }
  if (walls.empty()) return;
  const double mandated = static_cast<double>(pauses) * 1.0;
  const double mean = std::accumulate(walls.begin(), walls.end(), 0.0) / static_cast<double>(walls.size());
  const double least = *std::min_element(walls.begin(), walls.end());
  const double slept = std::accumulate(sleeps.begin(), sleeps.end(), 0.0) / static_cast<double>(sleeps.size());
  state.counters["children"] = static_cast<double>(children);
  state.counters["mandated_s"] = mandated;
  state.counters["wall_mean_s"] = mean;
  state.counters["overhead_mean_s"] = mean - mandated;
  state.counters["overhead_least_s"] = least - mandated;
  // Over the mandated pauses, in percent: the figure to keep under 1.
  state.counters["overhead_mean_pct"] = mandated > 0 ? (mean - mandated) / mandated * 100 : 0;
  // The same without the pauses' lateness: the time the run spends between its pauses.
  state.counters["late_wakeups_mean_s"] = slept - mandated;
  state.counters["work_mean_pct"] = mandated > 0 ? (mean - slept) / mandated * 100 : 0;
  // Against the floor of the pauses and the pacing the broker's limit calls for.
  state.counters["calls"] = static_cast<double>(calls);
  state.counters["peak_calls_per_30s"] = static_cast<double>(peak);
  state.counters["floor_s"] = floor;
  state.counters["overhead_over_floor_mean_pct"] = floor > 0 ? (mean - floor) / floor * 100 : 0;
}
BENCHMARK(BM_SixChildRebalance)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  fake_longbridge::enter_own_network(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
