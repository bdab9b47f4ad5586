// ML-KEM-1024 key generation, encapsulation and decapsulation on every code path the processor
// has. Deterministic inputs so that every iteration does the same work (the operating system's
// random source is left out of the figures); encapsulation includes the hash of the encapsulation
// key and decapsulation the check of that hash inside the decapsulation key.
//
// No repetition count is fixed here: pass --benchmark_repetitions (and pin a core with taskset).
#include <benchmark/benchmark.h>

#include <string>

#include "crypto-pqc/mlkem/mlkem.hpp"
#include "crypto-pqc/pqc_path.hpp"

namespace {

using namespace veko;

const ByteArray<32> kD{1, 2, 3}, kZ{4, 5, 6}, kM{7, 8, 9};

bool pin(benchmark::State& state, PqcPath path) {
  if (pqc_force_path(path)) return true;
  state.SkipWithError("path not supported by this processor");
  return false;
}

void keygen(benchmark::State& state, PqcPath path) {
  if (!pin(state, path)) return;
  for (auto _ : state) {
    auto kp = mlkem_keygen_derand(kD, kZ);
    benchmark::DoNotOptimize(kp.encaps_key.data());
  }
}

void encaps(benchmark::State& state, PqcPath path) {
  if (!pin(state, path)) return;
  auto kp = mlkem_keygen_derand(kD, kZ);
  for (auto _ : state) {
    auto enc = mlkem_encaps_derand(kp.encaps_key, kM);
    benchmark::DoNotOptimize(enc->ciphertext.data());
  }
}

void decaps(benchmark::State& state, PqcPath path) {
  if (!pin(state, path)) return;
  auto kp = mlkem_keygen_derand(kD, kZ);
  auto enc = mlkem_encaps_derand(kp.encaps_key, kM);
  for (auto _ : state) {
    auto ss = mlkem_decaps(kp.decaps_key, enc->ciphertext);
    benchmark::DoNotOptimize(ss->data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (PqcPath path : pqc_supported_paths()) {
    const std::string p = pqc_path_name(path);
    benchmark::RegisterBenchmark(("MlKem1024KeyGen/" + p).c_str(), keygen, path)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("MlKem1024Encaps/" + p).c_str(), encaps, path)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("MlKem1024Decaps/" + p).c_str(), decaps, path)->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  pqc_reset_path();
  return 0;
}
