// What decoded transactions hold in memory against their length on the wire: one transaction of
// 20,000 small outputs decoded (as a peer's gossip, a block body or the pool's copy holds it), and
// a pool filled to its weight limit with such transactions, admitted through full validation.
//
// The figures are counters (heap in use by operator new, allocator rounding included):
//   held_bytes / held_per_encoded_byte  the heap the decoded records keep, over their wire length;
//   peak_per_encoded_byte               the most heap in use while decoding, over the same.
// Each run builds its transactions outside the measurement; the pool's figure is one fill.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "mempool/mempool.hpp"
#include "testing/heap_meter.hpp"
#include "testing/ledger_fixtures.hpp"

namespace {

using namespace veko;

constexpr std::size_t kOutputs = 20'000;
// Far above what spending such an output costs at any fee rate, so no pool rule refuses it as dust.
constexpr u128 kOutputAmount = 1'000'000;

enum class OutputKind : std::int64_t {
  kPlain = 0,         // amount and recipient: 85 bytes on the wire
  kNoteCommitment = 1 // with a note commitment as well (still transparent): 149 bytes
};

std::vector<TxOutput> outputs_of(OutputKind kind, std::size_t tag) {
  std::vector<TxOutput> outs;
  outs.reserve(kOutputs);
  for (std::size_t i = 0; i < kOutputs; ++i) {
    TxOutput o = testing::pay(hash512(fmt::format("recipient-{}-{}", tag, i % 64)), kOutputAmount);
    if (kind == OutputKind::kNoteCommitment) o.set_pqc_commitment(hash512(fmt::format("note-{}-{}", tag, i)));
    outs.push_back(std::move(o));
  }
  return outs;
}

// One signed ML-DSA-87 input spending a fresh output of `state`, into 20,000 outputs; the fee is
// twice the transaction's length, so the fee rate passes the pool's lowest.
Bytes many_output_tx(UtxoState& state, OutputKind kind, std::size_t tag) {
  const testing::Wallet& owner = testing::wallet(1);
  std::vector<TxOutput> outs = outputs_of(kind, tag);
  const u128 paid = kOutputAmount * kOutputs;
  const u128 fee = 2 * static_cast<u128>(kOutputs * 200 + 16'384);
  const OutPoint coins = testing::fund(state, owner.address, paid + fee);
  return testing::build(state, {{coins, &owner}}, std::move(outs)).to_bytes();
}

void BM_DecodedTx20000Outputs(benchmark::State& st) {
  UtxoState state;
  const Bytes wire = many_output_tx(state, static_cast<OutputKind>(st.range(0)), 0);
  std::size_t held = 0, peak = 0;
  for (auto _ : st) {
    testing::HeapMeter meter;
    const std::size_t before = testing::heap_in_use();
    auto tx = Transaction::from_bytes(wire);
    if (!tx) {
      st.SkipWithError(tx.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(tx->first.id());  // the identifier is cached with the transaction
    held = testing::heap_in_use() - before;
    peak = std::max(peak, meter.peak());
  }
  st.counters["encoded_bytes"] = static_cast<double>(wire.size());
  st.counters["held_bytes"] = static_cast<double>(held);
  st.counters["held_per_encoded_byte"] = static_cast<double>(held) / static_cast<double>(wire.size());
  st.counters["peak_per_encoded_byte"] = static_cast<double>(peak) / static_cast<double>(wire.size());
}
BENCHMARK(BM_DecodedTx20000Outputs)
    ->Arg(static_cast<std::int64_t>(OutputKind::kPlain))
    ->Arg(static_cast<std::int64_t>(OutputKind::kNoteCommitment))
    ->Unit(benchmark::kMillisecond);

// A pool of the daemon's limits filled to its weight limit with 20,000-output transactions, each
// decoded from its wire form and admitted as a submission is. Held: everything the pool keeps
// (entries, transactions, indexes), measured from the empty pool to the full one.
void BM_FullPoolOf20000OutputTxs(benchmark::State& st) {
  const MempoolConfig config;
  UtxoState state;
  std::vector<Bytes> wires;
  std::uint64_t planned = 0;
  while (planned <= config.max_total_weight) {
    wires.push_back(many_output_tx(state, static_cast<OutputKind>(st.range(0)), wires.size()));
    planned += wires.back().size();
  }
  std::size_t held = 0, entries = 0;
  std::uint64_t weight = 0;
  for (auto _ : st) {
    Mempool pool(config);
    const std::size_t before = testing::heap_in_use();
    for (const Bytes& wire : wires) {
      auto tx = Transaction::from_bytes(wire);
      if (!tx) {
        st.SkipWithError(tx.error().message().c_str());
        return;
      }
      auto admitted = pool.insert(std::move(tx->first), state, 1, 1000);
      if (!admitted) {
        if (admitted.error().kind() != MempoolError::Kind::kFull) {
          st.SkipWithError(admitted.error().message().c_str());
          return;
        }
        break;  // the pool is at its weight limit
      }
    }
    held = testing::heap_in_use() - before;
    entries = pool.size();
    weight = pool.total_weight();
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  st.counters["entries"] = static_cast<double>(entries);
  st.counters["weight_MiB"] = static_cast<double>(weight) / kMiB;
  st.counters["held_MiB"] = static_cast<double>(held) / kMiB;
  st.counters["held_per_weight_byte"] = static_cast<double>(held) / static_cast<double>(weight);
}
BENCHMARK(BM_FullPoolOf20000OutputTxs)
    ->Arg(static_cast<std::int64_t>(OutputKind::kPlain))
    ->Arg(static_cast<std::int64_t>(OutputKind::kNoteCommitment))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
