// Rebuilding a received compact block from the mempool: 2,000 short identifiers against a pool of
// 50,000 entries of 1,000 bytes, all found, as the event handler does it under the worker's and
// the mempool's locks. The index is built over the identifiers asked for, the pool is walked once
// and only the matched transactions are copied, so the locks are held for a few milliseconds.
#include <benchmark/benchmark.h>

#include "mempool/mempool.hpp"
#include "node/cluster/compact_block.hpp"
#include "testing/mempool_fixtures.hpp"

namespace {

using namespace veko;
using veko::testing::MempoolTestAccess;

void BM_RebuildCompactBlock(benchmark::State& state) {
  const auto pool_size = static_cast<std::size_t>(state.range(0));
  const auto wanted = static_cast<std::size_t>(state.range(1));
  MempoolConfig config;
  config.max_txs = 100'000;
  Mempool pool(config);
  std::vector<ShortTxId> ids;
  const std::size_t stride = pool_size / wanted;
  for (std::size_t i = 0; i < pool_size; ++i) {
    Transaction tx = veko::testing::sized_tx({veko::testing::spend_input(veko::testing::fake_outpoint(i))}, 1000, i);
    if (i % stride == 0 && ids.size() < wanted) ids.push_back(short_tx_id(tx_id(tx)));
    if (!MempoolTestAccess::admit_with_fee(pool, std::move(tx), 1000 + i, 1)) {
      state.SkipWithError("pool fill failed");
      return;
    }
  }
  for (auto _ : state) {
    CompactMatch match = match_short_tx_ids(pool, ids);
    benchmark::DoNotOptimize(match);
    if (!match.missing.empty()) state.SkipWithError("identifiers not found");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(wanted));
}
BENCHMARK(BM_RebuildCompactBlock)->Args({50'000, 2'000})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
