// ML-KEM-1024 key generation, encapsulation and decapsulation, deterministic inputs so that every
// iteration does the same work (the operating system's random source is left out of the figures).
#include <benchmark/benchmark.h>

#include "crypto-pqc/mlkem/mlkem.hpp"

namespace {

const veko::ByteArray<32> kD{1, 2, 3}, kZ{4, 5, 6}, kM{7, 8, 9};

void BM_MlKem1024KeyGen(benchmark::State& state) {
  for (auto _ : state) {
    auto kp = veko::mlkem_keygen_derand(kD, kZ);
    benchmark::DoNotOptimize(kp.encaps_key.data());
  }
}

void BM_MlKem1024Encaps(benchmark::State& state) {
  auto kp = veko::mlkem_keygen_derand(kD, kZ);
  for (auto _ : state) {
    auto enc = veko::mlkem_encaps_derand(kp.encaps_key, kM);
    benchmark::DoNotOptimize(enc->ciphertext.data());
  }
}

void BM_MlKem1024Decaps(benchmark::State& state) {
  auto kp = veko::mlkem_keygen_derand(kD, kZ);
  auto enc = veko::mlkem_encaps_derand(kp.encaps_key, kM);
  for (auto _ : state) {
    auto ss = veko::mlkem_decaps(kp.decaps_key, enc->ciphertext);
    benchmark::DoNotOptimize(ss->data());
  }
}

BENCHMARK(BM_MlKem1024KeyGen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlKem1024Encaps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlKem1024Decaps)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
