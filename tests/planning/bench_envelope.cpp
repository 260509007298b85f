// The envelope check of a 2 KiB payload next to a bare Ed25519 verify of the same bytes: the
// check adds the payload hash, the key lookup and the signature's Base64 decode on top of the
// verify. BM_CheckOverVerifyAndHash times the check and a bare verify plus the payload's SHA-256
// in alternating blocks and gives the ratio of their CPU times (`ratio`), the figure to keep at
// most 1.02.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>

#include "base/crypto.hpp"
#include "planning/signed_envelope.hpp"
#include "support/signing.hpp"
#include "support/thread_cpu_time.hpp"

namespace {

// Holds one signed payload with its signature in both forms: Base64 for the envelope check and raw
// bytes for the bare verify. Both are made with the same key over the same bytes, so the
// benchmarks compare equal work.
struct Fixture {
  std::string payload;
  std::string hash;
  std::string signature_base64;
  std::array<std::uint8_t, 64> signature{};
  test_signing::KeyPair key;

  Fixture() {
    payload = R"({"signal_id":"bench","padding":")";
    // The opening text is 32 bytes and the closing quote and brace take 2, so 2014 fill characters
    // bring the payload to exactly 2048 bytes.
    payload.append(2048 - payload.size() - 2, 'x');
    payload += "\"}";
    key = test_signing::key_for_id(test_signing::PRODUCTION_KEY_ID);
    hash = crypto::sha256_hex(payload);
    signature_base64 = test_signing::sign_base64(payload, key);
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         key.secret_key.data());
  }
};

// Built once, on first use. The benchmarks call it ahead of their loops, which keeps key set-up
// and signing out of the timings.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_EnvelopeCheck(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto result = planning::verify_signed_envelope(f.payload, f.hash, f.signature_base64, "Ed25519",
                                                   test_signing::PRODUCTION_KEY_ID,
                                                   planning::EnvelopeKind::signal);
    if (!result) state.SkipWithError(result.error().c_str());
    // Keeps the result alive for the optimiser, which might otherwise drop work whose outcome goes
    // unused.
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_EnvelopeCheck);

void BM_BareVerify(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    // Takes the raw signature, so no Base64 decode is timed; libsodium returns 0 when the
    // signature matches.
    int rc = crypto_sign_verify_detached(f.signature.data(),
                                         reinterpret_cast<const unsigned char*>(f.payload.data()),
                                         f.payload.size(), f.key.public_key.data());
    if (rc != 0) state.SkipWithError("bare verify failed");
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_BareVerify);

void BM_CheckOverVerifyAndHash(benchmark::State& state) {
  const Fixture& f = fixture();
  // The clock is read around 32 calls rather than around each one, which spreads the cost of
  // reading it.
  constexpr int BLOCK = 32;
  std::chrono::nanoseconds checks{}, bare{};
  for (auto _ : state) {
    auto start = test_support::thread_cpu_time();
    for (int i = 0; i < BLOCK; ++i) {
      auto result = planning::verify_signed_envelope(f.payload, f.hash, f.signature_base64, "Ed25519",
                                                     test_signing::PRODUCTION_KEY_ID,
                                                     planning::EnvelopeKind::signal);
      if (!result) state.SkipWithError(result.error().c_str());
      benchmark::DoNotOptimize(result);
    }
    checks += test_support::thread_cpu_time() - start;
    start = test_support::thread_cpu_time();
    for (int i = 0; i < BLOCK; ++i) {
      // Hashing here balances the payload hash inside the check, leaving the key lookup, the
      // decode and the comparisons as the difference.
      auto hash = crypto::sha256_hex(f.payload);
      benchmark::DoNotOptimize(hash);
      int rc = crypto_sign_verify_detached(f.signature.data(),
                                           reinterpret_cast<const unsigned char*>(f.payload.data()),
                                           f.payload.size(), f.key.public_key.data());
      if (rc != 0) state.SkipWithError("bare verify failed");
      benchmark::DoNotOptimize(rc);
    }
    bare += test_support::thread_cpu_time() - start;
  }
  // Divides the summed times as floating-point seconds: 1.02 s of checks against 1.00 s of bare
  // work gives 1.02, where whole-number division would give 1.
  state.counters["ratio"] = std::chrono::duration<double>(checks) / std::chrono::duration<double>(bare);
}
// At least two seconds of running puts many alternating blocks into both sums.
BENCHMARK(BM_CheckOverVerifyAndHash)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
