// What a new quorum certificate costs the consensus worker, under its lock: the vote that completes
// the quorum is verified and counted, the certificate is formed, the lock follows it (the safety
// record is written), and its certificate file is written. A committee of more than 32 members
// also has the certificate's STARK weight proof built and checked, every time; the 33-member row
// against the 32-member row shows that cost, and the proof alone is measured too.
//
// Each iteration uses a view of its own; the votes before the completing one are counted with the
// timer paused. Files go to a directory under /dev/shm when there is one, so device flushes do not
// hide the computation.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>

#include "consensus-types/qc.hpp"
#include "node/cluster/consensus_worker.hpp"
#include "storage/utxo_store.hpp"

namespace {

using namespace veko;

const MlDsa87KeyPair& key(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<MlDsa87KeyPair>> cache;
  auto& slot = cache[n];
  if (!slot) {
    const std::string seed = fmt::format("veko-bench-validator-{}", n);
    slot = std::make_unique<MlDsa87KeyPair>(MlDsa87KeyPair::from_seed(as_bytes(seed)).value());
  }
  return *slot;
}

ValidatorSet committee(std::size_t members) {
  std::vector<Validator> v;
  for (std::size_t i = 0; i < members; ++i) v.push_back(Validator::from_key(key(i).public_key().to_bytes(), 1));
  return validator_set_new(std::move(v)).value();
}

Vote vote(std::size_t voter, std::uint64_t view) {
  Vote v{hash512(fmt::format("bloque-{}", view)), view, view, hash512(key(voter).public_key().bytes()), {}};
  v.signature = key(voter).sign(v.digest().span()).value();
  return v;
}

std::filesystem::path scratch_dir() {
  std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string pattern = (base / "veko-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

void BM_NewCertificate(benchmark::State& state) {
  const std::size_t members = static_cast<std::size_t>(state.range(0));
  const ValidatorSet set = committee(members);
  const std::filesystem::path dir = scratch_dir();
  auto storage = make_shared_cell<Storage>(Storage::open(dir).value());
  auto utxo = make_shared_cell<UtxoState>();
  auto mempool = make_shared_cell<Mempool>(MempoolConfig{});
  ConsensusWorker w = consensus_worker_new(load_safety_state(set, key(0).copy(), dir).value(), storage, utxo, mempool,
                                           kNodeEmissionHorizon);
  const std::size_t quorum = static_cast<std::size_t>(set.quorum());

  std::uint64_t view = 1;
  for (auto _ : state) {
    state.PauseTiming();
    ++view;
    std::vector<Vote> votes;
    for (std::size_t i = 0; i < quorum; ++i) votes.push_back(vote(i, view));
    for (std::size_t i = 0; i + 1 < quorum; ++i) {
      if (!w.on_vote(votes[i])) state.SkipWithError("vote refused");
    }
    state.ResumeTiming();
    auto qc = w.on_vote(votes.back());
    if (!qc || !*qc) state.SkipWithError("no certificate");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_NewCertificate)->Arg(4)->Arg(32)->Arg(33)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_QcProof33(benchmark::State& state) {
  const ValidatorSet set = committee(33);
  QuorumCertificate qc{{}, hash512("bloque"), 7, 7};
  for (std::size_t i = 0; i < set.quorum(); ++i) {
    qc.signatures.push_back({set.validators()[i].validator_id, key(i).sign(qc.vote_digest().span()).value()});
  }
  for (auto _ : state) {
    auto proof = build_stark_qc_proof(qc, set);
    if (!proof || !verify_stark_qc_proof(qc, *proof, set)) state.SkipWithError("proof failed");
    benchmark::DoNotOptimize(proof);
  }
}
BENCHMARK(BM_QcProof33)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
