// Rebuilding a received compact block from the mempool, as the event handler does it: the
// identifiers indexed (before any lock), then one walk of a 50,000-entry pool under the worker's
// and the mempool's locks, with a keyed look-up per entry; the found transactions are shared, not
// copied. The goal is under 20 ms for any list a peer may send.
//
// - Rebuild: 2,000 identifiers, all found in pools of 1,000-byte transactions.
// - Hostile/0: 20,000 distinct identifiers sharing their first eight bytes, none in the pool; an
//   index hashed on those bytes would put them all in one bucket.
// - Hostile/1: 20,000 identifiers whose first eight bytes all differ, so that each sets its own bit
//   of the index's first-look array and as many pooled transactions as possible go on to the keyed
//   hash.
#include <benchmark/benchmark.h>

#include <cstring>

#include "mempool/mempool.hpp"
#include "node/cluster/events/compact_block.hpp"
#include "testing/mempool_fixtures.hpp"

namespace {

using namespace veko;
using veko::testing::MempoolTestAccess;

constexpr std::size_t kPool = 50'000;

// A pool of `size` entries of 1,000 bytes; the short identifiers of every `stride`-th entry, up to
// `wanted` of them, go to `ids`.
bool fill_pool(Mempool& pool, std::size_t size, std::size_t wanted, std::vector<ShortTxId>& ids) {
  const std::size_t stride = wanted == 0 ? size : size / wanted;
  for (std::size_t i = 0; i < size; ++i) {
    Transaction tx = veko::testing::sized_tx({veko::testing::spend_input(veko::testing::fake_outpoint(i))}, 1000, i);
    if (i % stride == 0 && ids.size() < wanted) ids.push_back(short_tx_id(tx_id(tx)));
    if (!MempoolTestAccess::admit_with_fee(pool, std::move(tx), 1000 + i, 1)) return false;
  }
  return true;
}

Mempool make_pool() {
  MempoolConfig config;
  config.max_txs = 100'000;
  return Mempool(config);
}

void rebuild(benchmark::State& state, const Mempool& pool, const std::vector<ShortTxId>& ids, bool all_found) {
  for (auto _ : state) {
    auto index = ShortIdIndex::build(ids);
    if (!index) {
      state.SkipWithError("identifiers refused");
      return;
    }
    CompactMatch match = match_short_tx_ids(pool, *index);
    benchmark::DoNotOptimize(match);
    if (match.missing.empty() != all_found) state.SkipWithError("unexpected match");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(ids.size()));
}

void BM_RebuildCompactBlock(benchmark::State& state) {
  const auto wanted = static_cast<std::size_t>(state.range(0));
  Mempool pool = make_pool();
  std::vector<ShortTxId> ids;
  if (!fill_pool(pool, kPool, wanted, ids)) {
    state.SkipWithError("pool fill failed");
    return;
  }
  rebuild(state, pool, ids, true);
}
BENCHMARK(BM_RebuildCompactBlock)->Arg(2'000)->Unit(benchmark::kMillisecond);

void BM_HostileCompactBlock(benchmark::State& state) {
  Mempool pool = make_pool();
  std::vector<ShortTxId> unused;
  if (!fill_pool(pool, kPool, 0, unused)) {
    state.SkipWithError("pool fill failed");
    return;
  }
  const bool spread = state.range(0) != 0;
  std::vector<ShortTxId> ids(20'000);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ids[i].fill(0xA5);
    const std::uint64_t v = i;
    std::memcpy(ids[i].data() + (spread ? 0 : 8), &v, sizeof v);
  }
  rebuild(state, pool, ids, false);
}
BENCHMARK(BM_HostileCompactBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
