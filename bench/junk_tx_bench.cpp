// What one junk transaction costs a node: N inputs (100, 1,000, 20,000) that name outputs nobody
// has and carry no signature, input 0's 2,592-byte key shared by the others (an empty key field),
// one confidential-shaped output; a peer can gossip one of 20,000 inputs in 1.66 MB. It goes through
// the node's batched admission (TxAdmission, on its own thread and the check pool) against an empty
// chain, and is refused. Each signature hash covers nearly the whole transaction, so a node that
// computed every input's before looking any input up spent time quadratic in N. The figure is the
// process's CPU time per transaction, every thread counted (MeasureProcessCPUTime); the transaction
// is built with the timer paused.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>

#include "bench_keys.hpp"
#include "rpc/admission.hpp"

namespace {

using namespace veko;

Transaction junk_tx(std::size_t inputs, std::mt19937_64& random) {
  auto noise = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(random());
    return b;
  };
  std::vector<TxInput> ins(inputs);
  for (TxInput& in : ins) {
    const Bytes id = noise(64);
    std::copy(id.begin(), id.end(), in.prev_tx_id.bytes.begin());
    in.sequence = 0xFFFFFFFF;
  }
  ins[0].public_key = SharedBytes(noise(2592));
  TxOutput out;
  const Bytes to = noise(64);
  std::copy(to.begin(), to.end(), out.recipient.bytes.begin());
  out.set_kem_ciphertext(noise(32));
  out.set_pqc_commitment(hash512(noise(64)));
  out.set_encrypted_payload(noise(32));
  return Transaction::create(1, std::move(ins), {std::move(out)}, 0, std::nullopt).value();
}

void BM_JunkTxAdmission(benchmark::State& state) {
  const auto inputs = static_cast<std::size_t>(state.range(0));
  const std::filesystem::path dir = bench::scratch_dir();
  AdmissionCells cells{make_shared_cell<Storage>(Storage::open(dir).value()), make_shared_cell<UtxoState>(),
                       make_shared_cell<Mempool>(MempoolConfig{}), SignatureCacheRef(std::make_shared<SignatureCache>())};
  TxAdmission admission(cells);
  admission.start();
  std::mt19937_64 random(7);
  for (auto _ : state) {
    state.PauseTiming();
    Transaction tx = junk_tx(inputs, random);
    state.ResumeTiming();
    auto outcome = admission.submit(tx, 1000);
    if (!outcome || !*outcome || **outcome) state.SkipWithError("the junk transaction was not refused");
  }
  admission.stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_JunkTxAdmission)->Arg(100)->Arg(1000)->Arg(20000)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
