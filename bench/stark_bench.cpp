// Boundary-AIR proofs over a 16-row trace (the size of quorum-certificate and balance proofs):
// prove and verify at both parameter sets the system uses.
#include <benchmark/benchmark.h>

#include <vector>

#include "crypto-zk/stark/air.hpp"

namespace {

// Builds a 16-row running sum: rows 0 to 9 add 1000 to 1009, so acc reaches 10000 + 45 = 10045,
// and rows 10 to 15 repeat that value, which trace.back() then passes as the boundary value.
std::vector<veko::FieldElement> weight_trace() {
  std::vector<veko::FieldElement> t(16);
  veko::FieldElement acc = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i < 10) acc = veko::gl_add(acc, 1000 + i);
    t[i] = acc;
  }
  return t;
}

void BM_AirProve(benchmark::State& state) {
  const auto trace = weight_trace();
  const auto d = static_cast<std::uint64_t>(state.range(0)), q = static_cast<std::uint64_t>(state.range(1));
  for (auto _ : state) {
    // The two benchmark arguments go in as d and q, next to the trace's 16 rows and its last
    // value.
    auto p = veko::air_prove(trace, d, q, 16, trace.back());
    benchmark::DoNotOptimize(p);
  }
}

void BM_AirVerify(benchmark::State& state) {
  const auto trace = weight_trace();
  const auto d = static_cast<std::uint64_t>(state.range(0)), q = static_cast<std::uint64_t>(state.range(1));
  // The proof is made once, outside the timed loop, so only verification is measured.
  const auto proof = veko::air_prove(trace, d, q, 16, trace.back()).value();
  for (auto _ : state) {
    auto ok = veko::air_verify_boundary(proof, d, q, 16, trace.back());
    if (!ok) state.SkipWithError("proof refused");
    benchmark::DoNotOptimize(ok);
  }
}

void BM_AirDecodeVerify(benchmark::State& state) {
  const auto trace = weight_trace();
  const auto bytes = veko::air_prove(trace, 8, 24, 16, trace.back()).value().encode();
  for (auto _ : state) {
    // Decoding runs inside the loop, so each iteration times decode plus verify over the same
    // encoded bytes.
    auto p = veko::AirQuotientProof::decode(bytes);
    auto ok = veko::air_verify_boundary(*p, 8, 24, 16, trace.back());
    benchmark::DoNotOptimize(ok);
  }
  // Throughput is counted as encoded proof bytes, the iteration count times the encoding's length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

BENCHMARK(BM_AirProve)->Args({8, 24})->Args({4, 12})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AirVerify)->Args({8, 24})->Args({4, 12})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AirDecodeVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
