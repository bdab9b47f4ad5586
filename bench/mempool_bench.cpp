// The mempool's cost at scale: admission into pools of 100 and 50,000 entries (with and without
// the ledger validation of a signed ML-DSA-87 transfer, which dominates), block selection over
// 50,000 entries, and one eviction, one admission and one refusal with a full pool of 50,000.
//
// Filled pools are built once per size (entries of 1,000 bytes at spread fee rates, admitted
// without validation) and every measured step is undone with the timer paused, so each iteration
// sees the same pool. On a shared machine compare the two admission sizes with
//   --benchmark_filter=Admission --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
// Selection copies about 4 MiB of transactions per call; with glibc's default trim threshold that
// memory goes back to the system after each call and is faulted in again by the next, which costs
// more than the selection itself (GLIBC_TUNABLES=glibc.malloc.trim_threshold=1073741824 shows the
// selection alone).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "crypto-pqc/pqc_keys.hpp"
#include "mempool/mempool.hpp"
#include "testing/mempool_fixtures.hpp"

namespace {

using namespace veko;
using veko::testing::MempoolTestAccess;

constexpr std::uint64_t kEntryWeight = 1000;
constexpr std::uint64_t kNow = 1000;

MempoolConfig roomy() {
  MempoolConfig c;
  c.max_txs = 100'000;  // 50,000 entries are then not a full pool
  return c;
}

MempoolConfig full_at_50000() {
  MempoolConfig c;
  c.max_txs = 50'000;
  return c;
}

Transaction filler(std::uint64_t n) {
  return veko::testing::sized_tx({veko::testing::spend_input(veko::testing::fake_outpoint(n))}, kEntryWeight, n);
}

// Rates 2..1001 spread over the pool; rate 1 stays free for entries meant to be the cheapest.
// Replacement entries get numbers no filler has, across every run of a benchmark function.
std::uint64_t next_replacement = 10'000'000;

u128 filler_fee(std::uint64_t n) { return static_cast<u128>(n * 7919 % 1000 + 2) * kEntryWeight; }

Mempool& filled(std::size_t entries, bool full) {
  static std::map<std::pair<std::size_t, bool>, std::unique_ptr<Mempool>> pools;
  auto& slot = pools[{entries, full}];
  if (!slot) {
    slot = std::make_unique<Mempool>(full ? full_at_50000() : roomy());
    for (std::uint64_t n = 0; n < entries; ++n) {
      if (!MempoolTestAccess::admit_with_fee(*slot, filler(n), filler_fee(n), 1)) std::abort();
    }
  }
  return *slot;
}

// Signed one-input transfers over their own funded outputs; admission leaves the state alone, so
// they can be admitted again after removal.
struct SignedSet {
  UtxoState state;
  std::vector<Transaction> txs;

  explicit SignedSet(std::size_t count) {
    auto keys = MlDsa87KeyPair::from_seed(Bytes(32, 7)).value();
    const Bytes pk = keys.public_key().to_bytes();
    const Hash512 owner = hash512(pk);
    for (std::size_t i = 0; i < count; ++i) {
      const OutPoint coins{hash512(fmt::format("bench-coins-{}", i)), 0};
      UtxoEntry entry;
      entry.output.amount = Amount(100'000'000);
      entry.output.recipient = owner;
      state.insert_utxo(coins, entry);
      TxInput in;
      in.prev_tx_id = coins.tx_id;
      in.output_index = coins.index;
      in.public_key = pk;
      TxOutput out;
      out.amount = Amount(1'000);  // the rest, far above 1,001 per byte, is the fee
      out.recipient = hash512("bench-recipient");
      std::vector<TxInput> inputs{in};
      const Hash512 digest = tx_sighash(1, inputs, {out}, 0, 0).value();
      inputs[0].signature = keys.sign(digest.span()).value();
      txs.push_back(Transaction::create(1, std::move(inputs), {out}, 0, std::nullopt).value());
    }
  }
};

SignedSet& signed_set() {
  static SignedSet set(64);
  return set;
}

void BM_AdmissionSigned(benchmark::State& st) {
  Mempool& pool = filled(static_cast<std::size_t>(st.range(0)), false);
  SignedSet& set = signed_set();
  std::size_t i = 0;
  for (auto _ : st) {
    auto id = pool.insert(set.txs[i++ % set.txs.size()], set.state, 1, kNow);
    st.PauseTiming();
    if (!id || !pool.remove(*id)) {
      st.SkipWithError("admission failed");
      break;
    }
    st.ResumeTiming();
  }
  st.counters["pool"] = static_cast<double>(pool.size());
}
BENCHMARK(BM_AdmissionSigned)->Arg(100)->Arg(50'000)->Unit(benchmark::kMicrosecond);

// The pool's own share of admission: expiry check, duplicate and reservation lookups, fee rate,
// room test, reservations and the entry itself.
void BM_AdmissionPoolSide(benchmark::State& st) {
  Mempool& pool = filled(static_cast<std::size_t>(st.range(0)), false);
  std::vector<Transaction> fresh;
  for (std::uint64_t n = 0; n < 64; ++n) fresh.push_back(filler(1'000'000 + n));
  std::size_t i = 0;
  for (auto _ : st) {
    st.PauseTiming();
    Transaction tx = fresh[i++ % fresh.size()];
    st.ResumeTiming();
    pool.expire(kNow);
    auto id = MempoolTestAccess::admit_with_fee(pool, std::move(tx), 500 * kEntryWeight, kNow);
    st.PauseTiming();
    if (!id || !pool.remove(*id)) {
      st.SkipWithError("admission failed");
      break;
    }
    st.ResumeTiming();
  }
}
BENCHMARK(BM_AdmissionPoolSide)->Arg(100)->Arg(50'000)->Unit(benchmark::kMicrosecond);

void BM_SelectForBlock(benchmark::State& st) {
  const Mempool& pool = filled(static_cast<std::size_t>(st.range(0)), false);
  std::size_t chosen = 0;
  for (auto _ : st) {
    auto txs = pool.select_for_block(kBlockWeightLimit);
    chosen = txs.size();
    benchmark::DoNotOptimize(txs);
  }
  st.counters["selected"] = static_cast<double>(chosen);
}
BENCHMARK(BM_SelectForBlock)->Arg(50'000)->Unit(benchmark::kMillisecond);

// One eviction from a full pool: one scan of both pools. The evicted entry is replaced by an
// equally cheap one outside the timing.
void BM_EvictOneFromFullPool(benchmark::State& st) {
  Mempool& pool = filled(50'000, true);
  for (auto _ : st) {
    const bool evicted = pool.evict_one_below(kU128Max);
    st.PauseTiming();
    if (!evicted) {
      st.SkipWithError("nothing evicted");
      break;
    }
    if (auto r = MempoolTestAccess::admit_with_fee(pool, filler(next_replacement++), filler_fee(0), 1); !r) {
      st.SkipWithError(r.error().message().c_str());
      break;
    }
    st.ResumeTiming();
  }
  st.counters["pool"] = static_cast<double>(pool.size());
}
BENCHMARK(BM_EvictOneFromFullPool)->Unit(benchmark::kMicrosecond);

// A signed transfer into a full pool: validation, the room test's scan and one eviction's scan.
void BM_AdmissionSignedIntoFullPool(benchmark::State& st) {
  Mempool& pool = filled(50'000, true);
  SignedSet& set = signed_set();
  std::size_t i = 0;
  for (auto _ : st) {
    auto id = pool.insert(set.txs[i++ % set.txs.size()], set.state, 1, kNow);
    st.PauseTiming();
    if (!id || !pool.remove(*id) ||
        !MempoolTestAccess::admit_with_fee(pool, filler(next_replacement++), filler_fee(0), 1)) {
      st.SkipWithError("admission failed");
      break;
    }
    st.ResumeTiming();
  }
}
BENCHMARK(BM_AdmissionSignedIntoFullPool)->Unit(benchmark::kMicrosecond);

// A transfer no dearer than the cheapest entry, into a full pool (what every submission meets once
// load has filled the pool): refused as Full. The pool keeps its lowest fee rate between scans, so
// this costs no scan of the 50,000 entries.
void BM_RefusalFromFullPool(benchmark::State& st) {
  Mempool& pool = filled(50'000, true);
  std::uint64_t n = 20'000'000;
  for (auto _ : st) {
    auto refused = MempoolTestAccess::admit_with_fee(pool, filler(n++), kEntryWeight, kNow);
    if (refused) {
      st.SkipWithError("admitted into a full pool");
      break;
    }
  }
}
BENCHMARK(BM_RefusalFromFullPool)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
