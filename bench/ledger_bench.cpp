// Validation cost: a transfer with 1, 10 and 100 ML-DSA-87 inputs through validate_transaction,
// the signature hashes of all its inputs alone (the serialisation side of that cost; per call and
// from one shared TxSighasher), and apply_block over a block of 500 one-input transfers. Also the
// state root, and the listing of an address's outputs that veko_getUtxos reads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ledger/utxo_state.hpp"
#include "monetary/emission.hpp"
#include "testing/ledger_fixtures.hpp"

namespace {

using namespace veko;
using namespace veko::testing;

constexpr std::uint64_t kHeight = 100;

// A state holding `n` outputs, each owned by its own ML-DSA-87 key, and one transfer spending all
// of them to a payment and a fee.
struct Transfer {
  UtxoState state;
  Transaction tx;
};

Transfer transfer_with_inputs(std::size_t n) {
  UtxoState state;
  std::vector<Spend> spends;
  for (std::size_t i = 0; i < n; ++i) {
    const Wallet& owner = wallet(static_cast<std::uint8_t>(1 + i));
    spends.push_back({fund(state, owner.address, 1'000'000), &owner});
  }
  Transaction tx = build(state, spends, {pay(address_of(0xEE), 1'000'000 * n - 10), fee(10)});
  return {std::move(state), std::move(tx)};
}

void BM_ValidateTransaction(benchmark::State& s) {
  const Transfer t = transfer_with_inputs(static_cast<std::size_t>(s.range(0)));
  for (auto _ : s) {
    auto fee = t.state.validate_transaction(t.tx, kHeight);
    if (!fee) s.SkipWithError(fee.error().message().c_str());
    benchmark::DoNotOptimize(fee);
  }
  s.counters["inputs"] = static_cast<double>(s.range(0));
}
BENCHMARK(BM_ValidateTransaction)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_SighashAllInputs(benchmark::State& s) {
  const Transfer t = transfer_with_inputs(static_cast<std::size_t>(s.range(0)));
  for (auto _ : s) {
    for (std::size_t j = 0; j < t.tx.inputs().size(); ++j) {
      auto h = t.tx.sighash(j);
      benchmark::DoNotOptimize(h);
    }
  }
}
BENCHMARK(BM_SighashAllInputs)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// The same hashes from one TxSighasher, as validation takes them.
void BM_SighasherAllInputs(benchmark::State& s) {
  const Transfer t = transfer_with_inputs(static_cast<std::size_t>(s.range(0)));
  for (auto _ : s) {
    TxSighasher sighashes(t.tx);
    for (std::size_t j = 0; j < t.tx.inputs().size(); ++j) {
      auto h = sighashes.sighash(j);
      benchmark::DoNotOptimize(h);
    }
  }
}
BENCHMARK(BM_SighasherAllInputs)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// The same with two committed outputs, whose range proofs every input's signature hash covers.
void BM_SighashAllInputsHiddenOutputs(benchmark::State& s) {
  const std::size_t n = static_cast<std::size_t>(s.range(0));
  UtxoState state;
  std::vector<Spend> spends;
  for (std::size_t i = 0; i < n; ++i) {
    const Wallet& owner = wallet(static_cast<std::uint8_t>(1 + i));
    spends.push_back({fund(state, owner.address, 1'000), &owner});
  }
  const Transaction tx = build(state, spends,
                               {hidden(address_of(0xE1), commitment_of(0xC1), 600), hidden(address_of(0xE2), commitment_of(0xC2), 400)});
  const bool shared = s.range(1) != 0;
  for (auto _ : s) {
    if (shared) {
      TxSighasher sighashes(tx);
      for (std::size_t j = 0; j < tx.inputs().size(); ++j) {
        auto h = sighashes.sighash(j);
        benchmark::DoNotOptimize(h);
      }
    } else {
      for (std::size_t j = 0; j < tx.inputs().size(); ++j) {
        auto h = tx.sighash(j);
        benchmark::DoNotOptimize(h);
      }
    }
  }
  s.counters["tx_bytes"] = static_cast<double>(tx.encoded_len());
}
// Second argument: 0 one sighash call per input, 1 one TxSighasher for all.
BENCHMARK(BM_SighashAllInputsHiddenOutputs)->ArgsProduct({{1, 10, 100}, {0, 1}})->Unit(benchmark::kMicrosecond);

void BM_ApplyBlock(benchmark::State& s) {
  const std::size_t n = static_cast<std::size_t>(s.range(0));
  UtxoState base;
  std::vector<Transaction> transfers;
  const Wallet& owner = wallet(1);
  std::vector<OutPoint> funds;
  for (std::size_t i = 0; i < n; ++i) funds.push_back(fund(base, owner.address, 1'000'000));
  for (std::size_t i = 0; i < n; ++i)
    transfers.push_back(build(base, {{funds[i], &owner}}, {pay(address_of(static_cast<std::uint8_t>(i)), 999'000), fee(1'000)}));
  const Transaction cb = coinbase(kHeight, 1'000, address_of(0x77));
  for (auto _ : s) {
    s.PauseTiming();
    UtxoState state = base;
    s.ResumeTiming();
    auto r = state.apply_block(cb, transfers, kHeight, kEmissionHorizon);
    if (!r) s.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  s.counters["transfers"] = static_cast<double>(n);
}
BENCHMARK(BM_ApplyBlock)->Arg(500)->Unit(benchmark::kMillisecond);

// The same block applied to the live state as a commit does (with its undo record), over a state of
// range(0) outputs; the block is taken back out with the timer paused.
void BM_ApplyBlockLargeState(benchmark::State& s) {
  const std::size_t n = 500;
  UtxoState state;
  const Wallet& owner = wallet(1);
  std::vector<OutPoint> funds;
  for (std::size_t i = 0; i < n; ++i) funds.push_back(fund(state, owner.address, 1'000'000));
  std::vector<Transaction> transfers;
  for (std::size_t i = 0; i < n; ++i)
    transfers.push_back(build(state, {{funds[i], &owner}}, {pay(address_of(static_cast<std::uint8_t>(i)), 999'000), fee(1'000)}));
  for (std::int64_t i = 0; i < s.range(0); ++i) fund(state, address_of(static_cast<std::uint8_t>(i)), 1'000);
  const Transaction cb = coinbase(kHeight, 1'000, address_of(0x77));
  for (auto _ : s) {
    BlockUndo undo;
    auto r = state.apply_block(cb, transfers, kHeight, kEmissionHorizon, &undo);
    if (!r) s.SkipWithError(r.error().message().c_str());
    s.PauseTiming();
    state.undo_block(undo);
    s.ResumeTiming();
  }
}
BENCHMARK(BM_ApplyBlockLargeState)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The state root over n unspent outputs: every leaf hash in outpoint order, the whole tree.
void BM_StateRoot(benchmark::State& s) {
  const std::size_t n = static_cast<std::size_t>(s.range(0));
  UtxoState state;
  for (std::size_t i = 0; i < n; ++i) fund(state, address_of(static_cast<std::uint8_t>(i)), 1'000);
  for (auto _ : s) benchmark::DoNotOptimize(state.state_root());
  s.counters["outputs"] = static_cast<double>(n);
}
BENCHMARK(BM_StateRoot)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// What veko_getUtxos reads of an address that owns range(0) outputs: the 4,096 most valuable ones a
// transfer at the tip may spend, with range(1) coinbase outputs younger than 100 blocks, larger than
// all the others, passed over on the way (at most 4,096 of them). The cost follows those two
// bounds, not the address's count.
void BM_ListAddressOutputs(benchmark::State& s) {
  constexpr std::uint64_t kTip = 1'000'000;
  const auto n = static_cast<std::uint32_t>(s.range(0));
  const auto young = static_cast<std::uint32_t>(s.range(1));
  UtxoState state;
  const Hash512 owner = address_of(0xA1);
  std::mt19937_64 rng(1);
  for (std::uint32_t i = 0; i < n; ++i) {
    const OutPoint o{address_of(static_cast<std::uint8_t>(i)), i};
    if (i < young) {
      state.insert_utxo(o, {pay(owner, 1'000'000'000 + i), kTip - i % 100, true});
    } else {
      state.insert_utxo(o, {pay(owner, 1 + rng() % 1'000'000), i % 500'000, i % 3 == 0});
    }
  }
  std::size_t listed = 0;
  for (auto _ : s) {
    const std::vector<UtxoRecord> rows = state.utxos_of(owner, 4'096, kTip);
    listed = rows.size();
    benchmark::DoNotOptimize(rows.data());
  }
  s.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListAddressOutputs)
    ->Args({10'000, 0})
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 10'000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
