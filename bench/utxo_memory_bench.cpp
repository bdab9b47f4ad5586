// What the UTXO state holds per plain output (amount and recipient only, as every coinbase output
// and most payments are): heap bytes in use after inserting n outputs, over n, counted by the
// allocator's own sizes (rounding included). Arguments: n, the owners (0: each output its own owner,
// 1: one owner for all) and the outputs per transaction (1, or 20,000 as in a transaction that pays
// as many as fit). Also what a deep copy of that state holds per output (every simulated block
// copies the state) and the time the inserts take.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ledger/utxo_state.hpp"
#include "testing/heap_meter.hpp"

namespace {

using namespace veko;

Hash512 numbered(std::string_view tag, std::uint64_t i) {
  return hash512_begin_tagged(tag).update_u64(i).finalize();
}

void BM_UtxoBytesPerPlainOutput(benchmark::State& s) {
  const auto n = static_cast<std::uint64_t>(s.range(0));
  const bool one_owner = s.range(1) != 0;
  const auto per_tx = static_cast<std::uint64_t>(s.range(2));
  std::vector<std::pair<OutPoint, UtxoEntry>> outputs;
  outputs.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    UtxoEntry e;
    e.output.amount = Amount(2'131 + i % 1'000);
    e.output.recipient = numbered("owner", one_owner ? 0 : i);
    e.height = 1'000 + i / 20'000;
    outputs.emplace_back(OutPoint{numbered("tx", i / per_tx), static_cast<std::uint32_t>(i % per_tx)}, std::move(e));
  }
  double held = 0;
  double copy_held = 0;
  for (auto _ : s) {
    const std::size_t before = testing::heap_in_use();
    UtxoState state;
    for (const auto& [outpoint, entry] : outputs) state.insert_utxo(outpoint, entry);
    s.PauseTiming();
    const std::size_t after = testing::heap_in_use();
    {
      const UtxoState copy = state;
      copy_held = static_cast<double>(testing::heap_in_use() - after);
    }
    held = static_cast<double>(after - before);
    s.ResumeTiming();
  }
  s.counters["bytes_per_output"] = held / static_cast<double>(n);
  s.counters["copy_bytes_per_output"] = copy_held / static_cast<double>(n);
  s.counters["ns_per_insert"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                                               benchmark::Counter::kInvert);
}
// {outputs, one owner?, outputs per transaction}
BENCHMARK(BM_UtxoBytesPerPlainOutput)
    ->Args({100'000, 0, 1})
    ->Args({1'000'000, 0, 1})
    ->Args({1'000'000, 1, 1})
    ->Args({1'000'000, 0, 20'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
