// Decoding throughput of a recorded gateway stream: open orders, ticks and executions framed as
// the gateway sends them, read back through the socket layer's framing and the decoder table.
// BM_DecodeTicksOverMemchrSplit gives tick decoding's speed as a share of a bare memchr split of
// the same frames (`speed_ratio`).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/thread_cpu_time.hpp"
#include "support/tws_frames.hpp"
#include "tws/decode.hpp"
#include "tws/wire.hpp"

namespace {

using test_support::tws_frames::golden;

std::string tick_frame(int i) {
  const std::string price = std::to_string(100 + (i % 50)) + "." + std::to_string(i % 100);
  return tws::frame(golden({"1", "6", std::to_string(1000000000 + i % 8), std::to_string(1 + i % 2), price, "300", "0"}));
}

std::string execution_frame(int i) {
  return tws::frame(golden({"11", "-1", std::to_string(17 + i), "265598", "AAPL", "STK", "", "0", "", "", "ISLAND",
                            "USD", "AAPL", "NMS", "0000e0d5.65.01.01", "20240102 09:45:00 US/Eastern", "DU1", "ISLAND",
                            "BOT", "10", "189.5", "900001", "7", "0", "10", "189.5", "vrl_prod_abcdef0123456789abcdef01",
                            "", "", "", "1"}));
}

std::string open_order_frame(int i) {
  return tws::frame(golden({
      "5", std::to_string(17 + i), "265598", "AAPL", "STK", "", "0", "", "", "SMART", "USD", "AAPL", "NMS", "BUY",
      "10", "LMT", "189.5", "0", "DAY", "", "DU1", "", "0", "vrl_prod_abcdef0123456789abcdef01", "7", "900001", "0",
      "0", "0", "", "", "", "", "", "", "", "", "", "", "", "0", "", "-1", "0", "", "", "", "", "", "", "0", "0",
      "0", "", "3", "0", "0", "", "0", "0", "", "0", "", "", "0", "0", "", "", "", "", "", "0", "0", "0", "", "",
      "", "", "0", "", "IB", "0", "0", "", "0", "0", "Submitted", "", "", "", "", "", "", "", "", "", "", "", "",
      "", "", "0", "0", "0", "", "", "", "", "", "", "", "0", "", "", "", "", "0", "0", "0", "0", "", "", "0", "",
      "", "", "", ""}));
}

// Calls `read` with every frame body of a recorded stream, found the way the socket layer finds it.
template <class Read>
void each_body(const std::string& stream, Read read) {
  std::size_t at = 0;
  while (at + 4 <= stream.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at);
    const std::size_t length = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
    read(std::string_view(stream.data() + at + 4, length));
    at += 4 + length;
  }
}

bool decode_all(const std::string& stream) {
  bool ok = true;
  each_body(stream, [&ok](std::string_view body) {
    auto m = tws::decode(body);
    ok = ok && m.has_value();
    benchmark::DoNotOptimize(m);
  });
  return ok;
}

// The least any reader of the stream does: each field of each frame found with memchr, nothing
// read from it.
void split_all(const std::string& stream) {
  each_body(stream, [](std::string_view body) {
    const char* at = body.data();
    const char* end = body.data() + body.size();
    while (at < end) {
      const void* nul = std::memchr(at, '\0', static_cast<std::size_t>(end - at));
      if (nul == nullptr) break;
      std::string_view field(at, static_cast<std::size_t>(static_cast<const char*>(nul) - at));
      benchmark::DoNotOptimize(field);
      at = static_cast<const char*>(nul) + 1;
    }
  });
}

// Reads every frame of a recorded stream the way the socket layer does and decodes it.
void decode_stream(benchmark::State& state, const std::string& stream, std::size_t frames) {
  for (auto _ : state)
    if (!decode_all(stream)) state.SkipWithError("decode failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DecodeOpenOrders(benchmark::State& state) {
  std::string stream;
  for (int i = 0; i < 1000; ++i) stream += open_order_frame(i);
  decode_stream(state, stream, 1000);
}

void BM_DecodeExecutions(benchmark::State& state) {
  std::string stream;
  for (int i = 0; i < 1000; ++i) stream += execution_frame(i);
  decode_stream(state, stream, 1000);
}

std::string tick_stream() {
  std::string stream;
  for (int i = 0; i < 10000; ++i) stream += tick_frame(i);
  return stream;
}

void BM_DecodeTicks(benchmark::State& state) { decode_stream(state, tick_stream(), 10000); }

// Decoding the ticks and splitting them with memchr, in alternating rounds; `speed_ratio` is
// decoding's speed as a share of the split's.
void BM_DecodeTicksOverMemchrSplit(benchmark::State& state) {
  const std::string stream = tick_stream();
  std::chrono::nanoseconds decoding{}, splitting{};
  for (auto _ : state) {
    auto start = test_support::thread_cpu_time();
    if (!decode_all(stream)) state.SkipWithError("decode failed");
    decoding += test_support::thread_cpu_time() - start;
    start = test_support::thread_cpu_time();
    split_all(stream);
    splitting += test_support::thread_cpu_time() - start;
  }
  state.counters["speed_ratio"] = std::chrono::duration<double>(splitting) / std::chrono::duration<double>(decoding);
}

// The mix a rebalance sees: mostly ticks, some order and execution reports.
void BM_DecodeRecordedMix(benchmark::State& state) {
  std::string stream;
  std::size_t frames = 0;
  for (int i = 0; i < 1000; ++i) {
    for (int t = 0; t < 8; ++t) stream += tick_frame(i * 8 + t), ++frames;
    stream += open_order_frame(i), ++frames;
    stream += execution_frame(i), ++frames;
  }
  decode_stream(state, stream, frames);
}

}  // namespace

BENCHMARK(BM_DecodeTicks);
BENCHMARK(BM_DecodeTicksOverMemchrSplit)->MinTime(2.0);
BENCHMARK(BM_DecodeOpenOrders);
BENCHMARK(BM_DecodeExecutions);
BENCHMARK(BM_DecodeRecordedMix);
BENCHMARK_MAIN();
