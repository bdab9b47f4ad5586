// hash512 against the BLAKE3 C code called directly, at 64 B, 1 KiB and 1 MiB; inner Merkle nodes one
// at a time and many per pass.
#include <benchmark/benchmark.h>
#include <blake3.h>

#include "crypto-hash/hash512.hpp"
#include "crypto-hash/merkle.hpp"

namespace {

void BM_Hash512(benchmark::State& state) {
  veko::Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto h = veko::hash512(data);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Blake3Direct(benchmark::State& state) {
  veko::Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::uint8_t out[64];
  for (auto _ : state) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data.data(), data.size());
    blake3_hasher_finalize(&h, out, 64);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Hash512Tagged(benchmark::State& state) {
  veko::Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto h = veko::hash512_tagged("VEKO-MERKLE-NODE-V1", data);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// One level of inner Merkle nodes over 2 × range children: one node at a time (0), or many per pass (1).
void BM_MerkleLevel(benchmark::State& state) {
  const std::size_t n = 1024;
  std::vector<veko::Hash512> children(2 * n), parents(n);
  for (std::size_t i = 0; i < children.size(); ++i) children[i].bytes[i % 64] = static_cast<std::uint8_t>(i);
  for (auto _ : state) {
    if (state.range(0) == 0) {
      for (std::size_t i = 0; i < n; ++i) parents[i] = veko::merkle_node(children[2 * i], children[2 * i + 1]);
    } else {
      veko::merkle_nodes(children.data(), n, parents.data());
    }
    benchmark::DoNotOptimize(parents.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_MerkleLevel)->Arg(0)->Arg(1);
BENCHMARK(BM_Hash512)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_Blake3Direct)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_Hash512Tagged)->Arg(128);

}  // namespace

BENCHMARK_MAIN();
