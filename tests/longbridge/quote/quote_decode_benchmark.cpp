// Decoding a 500-symbol quote reply, the largest one request can bring: the packet framing (plain
// and gzip-flagged), the protobuf body and the session's choice of price for every record.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fake_longbridge/quote_gateway.hpp"
#include "longbridge/quote/messages.hpp"
#include "longbridge/quote/quotes.hpp"
#include "longbridge/quote/wire.hpp"

namespace {

namespace quote = longbridge::quote;

// Builds the whole frame for 500 distinct symbols that share one quote. All four prices are filled
// in, so each record carries its extended-hours parts and takes the longer way through the
// decoder.
std::string reply(bool gzip) {
  std::vector<std::string> symbols;
  for (int i = 0; i < 500; ++i) symbols.push_back("SYM" + std::to_string(i) + ".US");
  const fake_longbridge::ScriptedQuote q{{"187.230", 1'772'745'342},
                                         fake_longbridge::ScriptedPrice{"186.100", 1'772'710'000},
                                         fake_longbridge::ScriptedPrice{"188.400", 1'772'750'000},
                                         fake_longbridge::ScriptedPrice{"189.900", 1'772'760'000}};
  return fake_longbridge::quote_reply_packet(2, symbols, q, gzip);
}

// The frame is built once, before the timed loop, so the figures cover decoding and pricing alone.
void decode(benchmark::State& state, bool gzip) {
  const std::string frame = reply(gzip);
  std::size_t priced = 0;
  for (auto _ : state) {
    auto packet = quote::wire::decode_packet(frame);
    auto records = quote::decode_quote_response(packet->body);
    // Reset in each round, so the check after the loop sees the count of one reply and not a
    // running total.
    priced = 0;
    for (const auto& record : *records)
      priced += longbridge::quotes::map_security_quote(record, planning::TradingSession::after_hours).has_value();
    // Keeps the optimizer from dropping work whose result is otherwise unused inside the loop.
    benchmark::DoNotOptimize(priced);
  }
  // Reports an error if records went unpriced, since the time would then describe less work than
  // the name promises.
  if (priced != 500) state.SkipWithError("not every record was priced");
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  // Counts records, not replies: 1,000 iterations are reported as 500,000 items.
  state.SetItemsProcessed(state.iterations() * 500);
}

void BM_Decode500QuoteReply(benchmark::State& state) { decode(state, false); }
void BM_Decode500QuoteReplyGzip(benchmark::State& state) { decode(state, true); }

}  // namespace

BENCHMARK(BM_Decode500QuoteReply)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode500QuoteReplyGzip)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
