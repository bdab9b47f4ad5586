// Decoding the records a hostile peer would send to make decoding expensive: transactions whose
// inputs all share input 0's long key, and block records full of them (refused only once decoded,
// since their first transaction is not a coinbase). Reports the time per decode and, as counters,
// the record's length, the peak heap the decode took and that peak over the length.
#include <benchmark/benchmark.h>

#include "consensus-types/block_records.hpp"
#include "testing/heap_meter.hpp"
#include "testing/hostile_records.hpp"

namespace {

using veko::Bytes;

constexpr std::size_t kMiB = std::size_t{1} << 20;

template <typename Decode>
void measure(benchmark::State& state, const Bytes& record, Decode decode) {
  std::size_t peak = 0;
  for (auto _ : state) {
    veko::testing::HeapMeter meter;
    auto r = decode(record);
    benchmark::DoNotOptimize(r);
    peak = std::max(peak, meter.peak());
  }
  state.counters["record_bytes"] = static_cast<double>(record.size());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["peak_over_length"] = static_cast<double>(peak) / static_cast<double>(record.size());
}

void BM_DecodeBackReferencedTx1MiB(benchmark::State& state) {
  const Bytes tx = veko::testing::key_amplified_tx_within(kMiB);
  measure(state, tx, [](const Bytes& b) { return veko::decode_transaction(b); });
}

void BM_DecodeTx20000Inputs(benchmark::State& state) {
  const Bytes tx = veko::testing::key_amplified_tx(20000, veko::testing::max_shared_key_len(20000),
                                                   /*fill=*/state.range(0) != 0);
  measure(state, tx, [](const Bytes& b) { return veko::decode_transaction(b); });
}

void BM_DecodeKeyAmplifiedBlock(benchmark::State& state) {
  const Bytes block = veko::testing::key_amplified_block(static_cast<std::size_t>(state.range(0)) * kMiB);
  measure(state, block, [](const Bytes& b) { return veko::decode_block(b); });
}

void BM_DecodeTx20000Outputs(benchmark::State& state) {
  const Bytes tx = veko::testing::many_outputs_tx(20000);
  measure(state, tx, [](const Bytes& b) { return veko::decode_transaction(b); });
}

void BM_DecodeBlockOfSmallestTxs(benchmark::State& state) {
  const Bytes block = veko::testing::smallest_tx_block(static_cast<std::size_t>(state.range(0)));
  measure(state, block, [](const Bytes& b) { return veko::decode_block(b); });
}

}  // namespace

BENCHMARK(BM_DecodeTx20000Outputs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBlockOfSmallestTxs)->Arg(33000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBackReferencedTx1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTx20000Inputs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeKeyAmplifiedBlock)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
