// Falcon-1024 key generation, signing and verification through the system's interface (the
// "veko-bft-vote" context, OS randomness). Key generation runs over fresh seeds in every iteration
// and every repetition: its cost varies with the number of candidate (f, g) pairs that are rejected.
// No repetition count is fixed here: pass --benchmark_repetitions for medians.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "crypto-pqc/falcon_keys.hpp"

namespace {

std::atomic<std::uint64_t> g_seed_counter{0};

void BM_FalconKeygen(benchmark::State& state) {
  for (auto _ : state) {
    const std::uint64_t i = g_seed_counter.fetch_add(1, std::memory_order_relaxed);
    veko::Bytes seed = veko::to_bytes("bench seed ");
    for (int b = 0; b < 8; ++b) seed.push_back(static_cast<std::uint8_t>(i >> (8 * b)));
    auto kp = veko::Falcon1024KeyPair::from_seed(seed);
    benchmark::DoNotOptimize(kp);
  }
}

void BM_FalconSign(benchmark::State& state) {
  auto kp = veko::Falcon1024KeyPair::from_seed(veko::to_bytes("bench"));
  const veko::Bytes msg(64, 0x42);
  for (auto _ : state) {
    auto sig = kp->sign(msg);
    benchmark::DoNotOptimize(sig);
  }
}

void BM_FalconVerify(benchmark::State& state) {
  auto kp = veko::Falcon1024KeyPair::from_seed(veko::to_bytes("bench"));
  const veko::Bytes msg(64, 0x42);
  const veko::Bytes sig = *kp->sign(msg);
  const veko::Bytes pk = kp->public_key().to_bytes();
  for (auto _ : state) {
    auto ok = veko::verify_pqc_signature(pk, sig, msg);
    benchmark::DoNotOptimize(ok);
  }
}

}  // namespace

BENCHMARK(BM_FalconKeygen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FalconSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FalconVerify)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
