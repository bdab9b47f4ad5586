// SHA-256 throughput on each compression path (the SHA extensions only where the processor has them),
// and the cost of one HMAC-SHA256 of a SAFECOOKIE-sized message.
#include <benchmark/benchmark.h>

#include "crypto-hash/sha256.hpp"

namespace {

void run(benchmark::State& state, veko::Sha256Path path) {
  if (!veko::sha256_force_path(path)) {
    state.SkipWithError("processor lacks the SHA extensions");
    return;
  }
  veko::Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto d = veko::sha256(data);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  veko::sha256_reset_path();
}

void BM_Sha256Portable(benchmark::State& state) { run(state, veko::Sha256Path::kPortable); }
void BM_Sha256ShaExtensions(benchmark::State& state) { run(state, veko::Sha256Path::kShaExtensions); }

void BM_HmacSha256Cookie(benchmark::State& state) {
  const veko::Bytes key(56, 0x11), msg(32 + 32 + 32, 0x22);
  for (auto _ : state) {
    auto m = veko::hmac_sha256(key, msg);
    benchmark::DoNotOptimize(m);
  }
}

BENCHMARK(BM_Sha256Portable)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_Sha256ShaExtensions)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_HmacSha256Cookie);

}  // namespace

BENCHMARK_MAIN();
