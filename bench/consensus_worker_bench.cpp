// What the consensus worker's certificate and commit paths cost under its lock.
//
// A new quorum certificate: the vote that completes the quorum is verified and counted, the
// certificate is formed, the lock follows it (the safety record is written), and its certificate
// file is written. A committee of more than 32 members also has the certificate's STARK weight
// proof built and checked, every time; the 33-member row against the 32-member row shows that
// cost, and the proof alone is measured too. Each iteration uses a view of its own; the votes
// before the completing one are counted with the timer paused.
//
// A commit, against the size of the ledger state (BM_CommitBlock, and below it what still grows
// with the state: the snapshot written at every hundredth height, the state copy and the state
// root of a proposal's check).
//
// Files go to a directory under /dev/shm when there is one, so device flushes do not hide the
// computation.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "bench_keys.hpp"
#include "consensus-types/block_records.hpp"
#include "consensus-types/qc.hpp"
#include "monetary/emission.hpp"
#include "node/cluster/worker/consensus_worker.hpp"
#include "node/cluster/worker/worker_testutil.hpp"
#include "storage/block_store.hpp"
#include "storage/chain_meta.hpp"
#include "storage/utxo_store.hpp"
#include "testing/ledger_fixtures.hpp"

namespace {

using namespace veko;

using bench::committee;
using bench::key;
using bench::scratch_dir;

Vote vote(std::size_t voter, std::uint64_t view) {
  Vote v{hash512(fmt::format("bloque-{}", view)), view, view, hash512(key(voter).public_key().bytes()), {}};
  v.signature = key(voter).sign(v.digest().span()).value();
  return v;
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

// --- commit cost against the size of the ledger state ------------------------------------------------
//
// One commit as the node makes it: the certificate of block k + 1 arrives by gossip and commits
// block k, which carries 300 one-input transfers. The heights lie between 1001 and 1099, so each
// commit appends a write-ahead-log record (the every-100th full snapshot is measured on its own
// below). The account store and the staking pool are attached as the daemon attaches them; the
// pending file of each block is written before the timer runs, as the vote writes it. The ledger
// state holds 10,000, 100,000 or 1,000,000 unspent outputs. The first commits of a worker are made
// before the timer runs: a worker brings its account store up to the state once, and the first
// blocks of a process pay for its allocator and thread pool warming up.

constexpr std::uint64_t kBaseHeight = 1000;
constexpr std::size_t kTransfersPerBlock = 300;
constexpr std::size_t kTimedCommits = 10;
constexpr std::size_t kUntimedCommits = 3;
constexpr std::size_t kBlocks = kUntimedCommits + kTimedCommits + 1;
constexpr std::size_t kWallets = 8;
constexpr std::uint64_t kFundAmount = 1'000'000;

const testing::Wallet& spender(std::size_t n) { return testing::wallet(static_cast<std::uint8_t>(0x60 + n % kWallets)); }

OutPoint spendable_outpoint(std::size_t n) { return OutPoint{hash512(fmt::format("bench-spendable-{}", n)), 1}; }

// The outputs the blocks spend: one per transfer, owned by the bench wallets.
void add_spendable(UtxoState& state) {
  for (std::size_t n = 0; n < kBlocks * kTransfersPerBlock; ++n) {
    state.insert_utxo(spendable_outpoint(n), UtxoEntry{testing::pay(spender(n).address, kFundAmount), 0, false});
  }
}

// A state of `total` unspent outputs: the spendable ones and fillers, four to an owner.
const UtxoState& state_of(std::size_t total) {
  static std::size_t built = 0;
  static std::unique_ptr<UtxoState> cached;
  if (built != total) {
    cached.reset();
    auto s = std::make_unique<UtxoState>();
    add_spendable(*s);
    for (std::size_t i = 0; s->utxos.size() < total; ++i) {
      const Hash512 owner = hash512(fmt::format("bench-owner-{}", i / 4));
      s->insert_utxo(OutPoint{hash512(fmt::format("bench-filler-{}", i)), static_cast<std::uint32_t>(i % 3)},
                     UtxoEntry{testing::pay(owner, 1'000 + i % 977), i % 900, i % 5 == 0});
    }
    cached = std::move(s);
    built = total;
  }
  return *cached;
}

// The signed transfers of every block, made once for the whole program (signing is the slow part).
const std::vector<std::vector<Transaction>>& block_transfers() {
  static const std::vector<std::vector<Transaction>> txs = [] {
    UtxoState funds;
    add_spendable(funds);
    std::vector<std::vector<Transaction>> out(kBlocks);
    for (std::size_t b = 0; b < kBlocks; ++b) {
      for (std::size_t t = 0; t < kTransfersPerBlock; ++t) {
        const std::size_t n = b * kTransfersPerBlock + t;
        const Hash512 to = hash512(fmt::format("bench-owner-{}", n * 7));
        out[b].push_back(testing::build(funds, {{spendable_outpoint(n), &spender(n)}},
                                        {testing::pay(to, 600'000), testing::pay(spender(n).address, 399'000)}));
      }
    }
    return out;
  }();
  return txs;
}

// Bytes this process has handed to write() so far (/proc/self/io wchar): on tmpfs what the commit
// writes, whatever the device would then do with it.
std::uint64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

QuorumCertificate certify(const Block& b, const ValidatorSet& set) {
  QuorumCertificate qc{{}, b.hash(), b.header().view, b.header().height};
  for (std::size_t i = 0; i < set.quorum(); ++i) {
    qc.signatures.push_back({set.validators()[i].validator_id, key(i).sign(qc.vote_digest().span()).value()});
  }
  return qc;
}

// Block `height` on `parent` (certified by `justify`), view = height.
Block make_block(std::uint64_t height, const Hash512& parent, const QuorumCertificate& justify, const ValidatorSet& set,
                 std::vector<Transaction> transfers) {
  std::vector<Transaction> txs;
  const Hash512 leader = set.leader(height).validator_id;
  txs.push_back(Transaction::coinbase(height, block_subsidy(height, kNodeEmissionHorizon).value(), leader,
                                      as_bytes(std::string_view("veko_bft_block")))
                    .value());
  for (Transaction& t : transfers) txs.push_back(std::move(t));
  BlockHeader h;
  h.justify_qc = justify;
  h.parent_hash = parent;
  h.height = height;
  h.view = height;
  h.tx_merkle_root = tx_merkle_root(txs);
  h.timestamp = 1'800'000'000 + height;
  h.proposer = leader;
  return Block::create(h, std::move(txs)).value();
}

void BM_CommitBlock(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0));
  const ValidatorSet set = committee(4);
  const auto& transfers = block_transfers();
  const std::filesystem::path dir = scratch_dir();

  // The committed tip at kBaseHeight, on disk as a commit leaves it.
  const Block base = make_block(kBaseHeight, hash512("bench-parent"), QuorumCertificate::genesis(), set, {});
  if (!store_block(dir, base) || !save_chain_meta(dir, ChainMeta{certify(base, set), Hash512{}, kBaseHeight, kBaseHeight})) {
    state.SkipWithError("directory");
    return;
  }
  auto storage = make_shared_cell<Storage>(Storage::open(dir).value());
  auto utxo = make_shared_cell<UtxoState>(state_of(total));
  auto mempool = make_shared_cell<Mempool>(MempoolConfig{});
  auto accounts = make_shared_cell<AccountStore>();
  accounts->lock().value()->rebuild_from_utxos(*utxo->lock().value(), kBaseHeight);
  auto pool = make_shared_cell<StakingPool>(StakingPool::create(set, 1'000'000));
  ConsensusWorker w = consensus_worker_new(load_safety_state(set, key(0).copy(), dir).value(), storage, utxo, mempool,
                                           kNodeEmissionHorizon, kBaseHeight);
  w.set_account_store(accounts);
  w.set_staking_pool(pool);
  w.set_pruning(PruningConfig::daemon_default());

  std::vector<Block> chain{base};
  std::vector<QuorumCertificate> qcs{certify(base, set)};
  auto deliver_next = [&]() -> bool {
    const std::size_t i = chain.size() - 1;  // transfers of the i-th block above the base
    Block next = make_block(kBaseHeight + 1 + i, chain.back().hash(), qcs.back(), set, transfers.at(i));
    if (!w.persist_pending_block(next)) return false;
    testing::WorkerAccess::block_tree(w).insert_block(next);
    qcs.push_back(certify(next, set));
    chain.push_back(std::move(next));
    return true;
  };
  if (!deliver_next()) state.SkipWithError("pending block");
  for (std::size_t i = 0; i < kUntimedCommits; ++i) {
    if (!deliver_next() || !w.on_gossip_qc(qcs.back())) {
      state.SkipWithError("untimed commit");
      return;
    }
  }
  std::uint64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!deliver_next()) state.SkipWithError("pending block");
    const std::uint64_t before = w.committed_height();
    const std::uint64_t written_before = bytes_written();
    state.ResumeTiming();
    auto done = w.on_gossip_qc(qcs.back());
    state.PauseTiming();
    written += bytes_written() - written_before;
    if (!done || w.committed_height() != before + 1) state.SkipWithError(done ? "nothing committed" : done.error().c_str());
    state.ResumeTiming();
  }
  state.counters["utxos"] = static_cast<double>(utxo->lock().value()->utxos.size());
  state.counters["block_bytes"] = static_cast<double>(encode_block(chain.back()).size());
  state.counters["written_per_commit"] = static_cast<double>(written) / static_cast<double>(kTimedCommits);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CommitBlock)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(kTimedCommits)
    ->Unit(benchmark::kMillisecond);

// The whole ledger state written as the snapshot file, as a commit at every hundredth height (and
// at heights up to 10, and at heights that pay released stakes) writes it: O(state) by the format.
void BM_UtxoSnapshotWrite(benchmark::State& state) {
  const UtxoState& s = state_of(static_cast<std::size_t>(state.range(0)));
  const std::filesystem::path dir = scratch_dir();
  for (auto _ : state) {
    if (!write_utxo_snapshot_file(dir, s, kBaseHeight)) state.SkipWithError("snapshot");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UtxoSnapshotWrite)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond);

// What a view still pays in proportion to the state: the copy of the committed state that
// simulate_state_at starts from, and the state root over all UTXO leaves that every proposal's
// check computes.
void BM_StateCopy(benchmark::State& state) {
  const UtxoState& s = state_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    UtxoState copy = s;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_StateCopy)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StateRoot(benchmark::State& state) {
  const UtxoState& s = state_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(s.state_root());
}
BENCHMARK(BM_StateRoot)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

// main: node_bench_main.cpp (the node's allocator policy first).
