// Capacity of the consensus engine with full blocks: four validators in one process (the in-process
// cluster with real ML-DSA-87 keys and data directories), blocks filled to the 4 MiB weight limit
// with one-input ML-DSA-87 transfers (about 560 per block), fanned out from a funded genesis-era key
// through the library and admitted at every node before the views start.
//
// Each benchmark iteration is one view, driven by hand so that its phases can be timed:
//   propose   the leader's propose_block (simulation, selection, checks of every candidate, coinbase,
//             state root, pending file, own vote);
//   validate  admit_proposal on one other node (leader vote check, re-execution on the parent state,
//             validate_and_vote with its safety-record writes, the pending file);
//   commit    on that node, the vote that completes the new block's certificate: the certificate,
//             and the commit of the block before it (application to a copy, block files, UTXO log or
//             snapshot, chain.meta, account rebuild, certificate file);
//   view      everything the four nodes do in the view, one after another on this thread (each
//             member validates its own copy of the block, decoded from its record outside the
//             count, as the network threads of a node would).
// The counters are means per view over the views whose block was full (commit: whose committed
// block was full); `transfers_per_s` is the transfers of all blocks over the summed wall time of all
// views, run back to back; `view_cpu_ms` is the CPU time of all the process's threads in a full
// view (a figure that a loaded machine inflates less than the wall time); under the standing backlog
// every block should be full, which `transfers_per_block` and `full_blocks` show.
//
// The measured views start above height 11, past the whole UTXO snapshots that every commit up to
// height 10 writes.
// Files go to a directory under /dev/shm when there is one, so device flushes do not hide the
// computation. Not part of CI.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "consensus-types/block_records.hpp"
#include "node/cluster/worker/cluster_harness_testutil.hpp"
#include "crypto-pqc/signature.hpp"
#include "ledger/signature_cache.hpp"
#include "testing/ledger_fixtures.hpp"

namespace {

using namespace veko;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kViews = 10;
constexpr std::size_t kTransfersPerBlock = 570;  // a little more than fits: the block is the limit

std::filesystem::path scratch_dir() {
  std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string pattern = (base / "veko-capacity-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// CPU time of the whole process (every thread), in milliseconds.
double process_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Totals {
  double propose = 0, validate = 0, commit = 0, view = 0, view_cpu = 0, all_views = 0;
  std::size_t full_views = 0, full_commits = 0, committed_transfers = 0;
};

void BM_FullBlockViews(benchmark::State& state) {
  const std::filesystem::path dir = scratch_dir();
  {
    testing::ClusterOptions options;
    options.check_roots = false;
    testing::Cluster c(dir, options);

    // Fan-out: one transaction turns wallet 1's genesis output into enough coins for every view.
    const std::size_t coins = kViews * kTransfersPerBlock;
    const UtxoState genesis = testing::funded_genesis_state();
    const UtxoRecord funds = genesis.utxos_of(testing::wallet(1).address).front();
    const u128 coin = 10 * kBrenmarPerVeko;
    std::vector<TxOutput> outputs(coins, testing::pay(testing::wallet(1).address, coin));
    outputs.push_back(testing::pay(testing::wallet(1).address, funds.amount - coin * coins - kBrenmarPerVeko));
    outputs.push_back(testing::fee(kBrenmarPerVeko));
    const Transaction fan_out = testing::build(genesis, {{funds.outpoint, &testing::wallet(1)}}, std::move(outputs));
    for (std::size_t i = 0; i < 4; ++i) {
      if (auto r = c.worker(i).admit_transaction(fan_out, c.now()); !r) throw std::runtime_error(r.error().message());
    }
    // Empty views up to height 11 first: a node writes a whole UTXO snapshot at every commit up to
    // height 10 (and then at every 100th), a start-up cost that a running chain no longer pays and
    // that would otherwise fall on the measured commits.
    if (!c.run_until_committed(11, 100)) throw std::runtime_error("fan-out not committed");
    const UtxoState funded = [&] {
      auto utxo = c.node(0).utxo_cell->lock();
      return **utxo;
    }();
    const Hash512 fan_id = tx_id(fan_out);
    const u128 fee = kBrenmarPerVeko / 100;
    for (std::size_t k = 0; k < coins; ++k) {
      const Transaction t = testing::build(funded, {{OutPoint{fan_id, static_cast<std::uint32_t>(k)}, &testing::wallet(1)}},
                                           {testing::pay(testing::address_of(0xB0), coin - fee), testing::fee(fee)});
      for (std::size_t i = 0; i < 4; ++i) {
        if (auto r = c.worker(i).admit_transaction(t, c.now()); !r) throw std::runtime_error(r.error().message());
      }
    }

    Totals totals;
    const std::uint64_t verifications_before = input_signature_verifications();
    std::size_t previous_transfers = 0;
    std::optional<Block> last_full;
    std::uint64_t now = c.now();
    for (auto _ : state) {
      now += 1;
      const auto view_start = Clock::now();
      const double cpu_start = process_cpu_ms();
      const std::uint64_t view = c.worker(0).view();
      const std::size_t leader = *c.committee().position(c.committee().leader(view).validator_id);
      const std::size_t probe = (leader + 1) % 4;

      auto t = Clock::now();
      auto proposal = c.worker(leader).propose_block(now);
      const double propose_ms = ms_since(t);
      if (!proposal) throw std::runtime_error(proposal.error());
      const auto& [block, leader_vote] = *proposal;

      // Each member works on its own copy decoded from the proposal's record, as a node does with
      // the block that reaches it, so that nothing one node made or cached for its copy serves
      // another. Decoding is the network threads' work in a node: not counted.
      t = Clock::now();
      const double cpu_before_copies = process_cpu_ms();
      const Bytes record = encode_block(block);
      std::vector<Block> received;
      for (std::size_t i = 0; i < 4; ++i) {
        auto copy = decode_block(record);
        if (!copy) throw std::runtime_error("proposal record does not decode");
        received.push_back(std::move(*copy));
      }
      const double not_counted_ms = ms_since(t);
      const double not_counted_cpu_ms = process_cpu_ms() - cpu_before_copies;

      std::vector<std::pair<std::size_t, Vote>> votes{{leader, leader_vote}};
      double validate_ms = 0;
      for (std::size_t i = 0; i < 4; ++i) {
        if (i == leader) continue;
        (void)c.worker(i).on_vote(leader_vote);
        t = Clock::now();
        auto admitted = c.worker(i).admit_proposal(received[i], now);
        if (i == probe) validate_ms = ms_since(t);
        if (!admitted.vote) throw std::runtime_error("no vote: " + admitted.text);
        votes.emplace_back(i, *admitted.vote);
      }
      double commit_ms = 0;
      for (const auto& [author, v] : votes) {
        if (author == leader) continue;  // every node has the leader's vote already
        for (std::size_t i = 0; i < 4; ++i) {
          if (i == author) continue;
          t = Clock::now();
          auto qc = c.worker(i).on_vote(v);
          // on_vote answers every larger certificate too; the first is the one that commits.
          if (i == probe && qc && *qc && commit_ms == 0) commit_ms = ms_since(t);
        }
      }
      const double view_ms = ms_since(view_start) - not_counted_ms;
      const double view_cpu_ms = process_cpu_ms() - cpu_start - not_counted_cpu_ms;
      state.SetIterationTime(view_ms / 1000.0);
      totals.all_views += view_ms;
      const std::size_t transfers = block.transactions().size() - 1;
      if (transfers >= kTransfersPerBlock / 2) {
        last_full = block;
        ++totals.full_views;
        totals.propose += propose_ms;
        totals.validate += validate_ms;
        totals.view += view_ms;
        totals.view_cpu += view_cpu_ms;
      }
      totals.committed_transfers += transfers;
      // The certificate of this view's block commits the block of the view before.
      if (previous_transfers >= kTransfersPerBlock / 2) {
        ++totals.full_commits;
        totals.commit += commit_ms;
      }
      previous_transfers = transfers;
      // VEKO_BENCH_TRACE=1: one line per view on standard error.
      if (getenv("VEKO_BENCH_TRACE")) fmt::print(stderr, "view {} h {} tx {} propose {:.1f} validate {:.1f} commit {:.1f} view {:.1f} committed {}\n", view, block.header().height, transfers, propose_ms, validate_ms, commit_ms, view_ms, c.worker(probe).committed_height());
    }
    // Input signatures verified in the views; admission verified each one already.
    state.counters["sig_checks_per_view"] =
        static_cast<double>(input_signature_verifications() - verifications_before) / kViews;
    // Where a full block's time goes: its signatures checked on the pool and one by one, a copy of
    // the ledger state, and its root.
    if (last_full) {
      const auto regular = last_full->regular_transactions();
      const std::vector<Transaction> txs(regular.begin(), regular.end());
      auto t = Clock::now();
      (void)UtxoState{}.preverify_input_signatures(txs, false);  // no cache: every signature
      state.counters["sigs_pool_ms"] = ms_since(t);
      t = Clock::now();
      for (const Transaction& tx : txs) {
        TxSighasher sighashes(tx);
        const TxInput& in = tx.inputs().front();
        (void)verify_pqc_signature(in.public_key, in.signature, sighashes.sighash(0).value().span());
      }
      state.counters["sigs_one_core_ms"] = ms_since(t);
      auto utxo = c.node(0).utxo_cell->lock();
      t = Clock::now();
      UtxoState copy(**utxo);
      state.counters["state_copy_ms"] = ms_since(t);
      t = Clock::now();
      (void)copy.state_root();
      state.counters["state_root_ms"] = ms_since(t);
      state.counters["utxos"] = static_cast<double>(copy.utxos.size());
    }
    const double full = totals.full_views == 0 ? 1.0 : static_cast<double>(totals.full_views);
    state.counters["full_blocks"] = static_cast<double>(totals.full_views);
    state.counters["transfers_per_block"] = static_cast<double>(totals.committed_transfers) / kViews;
    state.counters["propose_ms"] = totals.propose / full;
    state.counters["validate_ms"] = totals.validate / full;
    state.counters["commit_ms"] = totals.commit / (totals.full_commits == 0 ? 1.0 : static_cast<double>(totals.full_commits));
    state.counters["view_ms"] = totals.view / full;
    state.counters["view_cpu_ms"] = totals.view_cpu / full;
    state.counters["transfers_per_s"] = static_cast<double>(totals.committed_transfers) / (totals.all_views / 1000.0);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FullBlockViews)->Iterations(kViews)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// main: node_bench_main.cpp (the node's allocator policy first).
