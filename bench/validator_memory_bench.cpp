// What a validator's memory keeps under a stream of full blocks, beyond what the ledger state itself
// grows by.
//
// One consensus worker, a member of a committee of four, assembled from its data directory as the
// daemon assembles it (UTXO state, mempool, safety record, account store). The other three members
// are played here with their real ML-DSA-87 keys. Every view carries a block filled to the 4 MiB
// weight limit with one-input, one-output ML-DSA-87 transfers (`kLanes` of them, each spending the
// output its lane's transfer made two views before, in a block committed by then, so the ledger
// state does not grow with them).
// In a view another member leads, the worker receives the leader's vote and its own decoded copy of
// the block (as from the wire), checks it and votes; in a view it leads, the transfers enter its
// mempool and it proposes. The votes that complete each block's certificate follow, and every
// certificate commits the block of the view before: proposal, vote, certificate and commit as a
// node makes them, with no network.
//
// The counters, from view kWarmupViews to the last (more than the block tree's window of 1,000
// views): the growth of the heap in use (operator new, the whole process), the growth of the
// ledger state (the heap a copy of it takes, at both ends) and of this benchmark's own mirror of
// it, and what remains: what the worker keeps beyond the ledger state. Also the peak of the heap
// over the views, the resident size, and what the block tree holds at the end.
//
// Files go to the temporary directory (not /dev/shm: a thousand 4 MiB blocks would be memory
// there). Slow: about 600,000 signatures are made and checked. Not part of CI.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "common/parallel.hpp"
#include "consensus-types/block_records.hpp"
#include "monetary/emission.hpp"
#include "node/cluster/worker/consensus_worker.hpp"
#include "node/cluster/worker/worker_testutil.hpp"
#include "storage/utxo_store.hpp"
#include "testing/heap_meter.hpp"
#include "testing/ledger_fixtures.hpp"

namespace {

using namespace veko;
using testing::TestNode;

constexpr std::size_t kLanes = 560;  // one-input, one-output transfers fill a 4 MiB block at about 566
constexpr std::uint64_t kViews = 1'100;
constexpr std::uint64_t kWarmupViews = 50;
constexpr std::uint64_t kStartTime = 1'800'000'000;
constexpr u128 kFee = 10'000;  // above the pool's lowest rate of 1 base unit a byte
constexpr double kMiB = 1024.0 * 1024.0;

std::filesystem::path disk_scratch_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veko-validator-memory-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

// VmRSS of this process, in bytes.
double resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib * 1024.0;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

// The heap a copy of `state` takes.
double state_bytes(const UtxoState& state) {
  const std::size_t before = testing::heap_in_use();
  UtxoState copy = state;
  const std::size_t after = testing::heap_in_use();
  benchmark::DoNotOptimize(copy);
  return static_cast<double>(after - before);
}

struct Lane {
  OutPoint at;
  u128 amount = 0;
  const testing::Wallet* owner = nullptr;
};

const testing::Wallet& lane_owner(std::size_t lane) { return testing::wallet(static_cast<std::uint8_t>(1 + lane % 8)); }

// One transfer per lane, signed on the check pool (signing is most of this benchmark's own time).
std::vector<Transaction> transfers(const std::vector<Lane>& lanes) {
  std::vector<std::optional<Transaction>> made(lanes.size());
  const UtxoState unused;  // transparent inputs only: the builder reads no state
  auto built = check_all<int>(lanes.size(), [&](std::size_t i) -> std::expected<void, int> {
    const Lane& l = lanes[i];
    made[i] = testing::build(unused, {{l.at, l.owner}}, {testing::pay(l.owner->address, l.amount - kFee)});
    return {};
  });
  if (!built) throw std::runtime_error("transfer not built");
  std::vector<Transaction> out;
  out.reserve(made.size());
  for (std::optional<Transaction>& t : made) out.push_back(std::move(*t));
  return out;
}

class Stream {
 public:
  explicit Stream(const std::filesystem::path& dir)
      : committee_(testing::committee_of({1, 2, 3, 4})), node_(make_node(dir)), worker_(node_->worker()) {
    mirror_ = *node_->utxo_cell->lock().value();
    // The worker's cache of verified signatures: each transfer is checked once, by whoever sees it
    // first (the mirror, or the worker's mempool).
    mirror_.signature_cache = worker_.signature_cache();
    for (std::size_t i = 0; i < 2 * kLanes; ++i) {
      const testing::Wallet& owner = lane_owner(i);
      lanes_[i % 2].push_back(Lane{lane_outpoint(i), kLaneFunds, &owner});
      lane_of_.emplace(lane_outpoint(i), i);
    }
  }

  // One view: its block, checked (or proposed) and voted on by the worker, and certified.
  void run_view(std::uint64_t v) {
    const std::uint64_t now = kStartTime + v;
    const Hash512 leader = committee_.leader(v).validator_id;
    const std::uint8_t leader_key = member_key(leader);
    std::vector<Transaction> txs = transfers(lanes_[v % 2]);
    Block block = [&] {
      if (leader == worker_.validator_id()) return propose(std::move(txs), now);
      return receive(make_block(v, leader, std::move(txs), now), leader_key, now);
    }();
    if (block.transactions().size() != kLanes + 1) {
      throw std::runtime_error(fmt::format("view {}: {} transfers in the block", v, block.transactions().size() - 1));
    }
    // The votes that complete the certificate: the worker's and the leader's are in.
    for (std::uint8_t k = 1; k <= 4 && !certified(block); ++k) {
      const Hash512 id = testing::validator_id(k);
      if (id == worker_.validator_id() || id == leader) continue;
      auto qc = worker_.on_vote(testing::signed_vote(block, k));
      if (!qc) throw std::runtime_error(qc.error());
      if (*qc) last_qc_ = **qc;
    }
    if (!certified(block)) throw std::runtime_error(fmt::format("view {}: no certificate", v));
    advance_lanes(block);
    last_ = block.hash();
  }

  ConsensusWorker& worker() { return worker_; }
  TestNode& node() { return *node_; }
  const UtxoState& mirror() const { return mirror_; }

 private:
  static constexpr u128 kLaneFunds = u128{1'000} * kBrenmarPerVeko;

  static OutPoint lane_outpoint(std::size_t i) {
    return OutPoint{hash512(fmt::format("validator-memory-lane-{}", i)), static_cast<std::uint32_t>(i % 2)};
  }

  std::unique_ptr<TestNode> make_node(const std::filesystem::path& dir) {
    UtxoState genesis = testing::funded_genesis_state();
    for (std::size_t i = 0; i < 2 * kLanes; ++i) {
      genesis.insert_utxo(lane_outpoint(i), UtxoEntry{testing::pay(lane_owner(i).address, kLaneFunds), 0, false});
    }
    testing::init_data_dir(DataDir(dir), genesis);
    testing::NodeSetup setup(committee_, 1);
    setup.attach_staking = false;  // no election in the middle of the stream
    return std::make_unique<TestNode>(DataDir(dir), std::move(setup));
  }

  static std::uint8_t member_key(const Hash512& id) {
    for (std::uint8_t k = 1; k <= 4; ++k) {
      if (testing::validator_id(k) == id) return k;
    }
    throw std::runtime_error("not a member");
  }

  bool certified(const Block& block) const { return last_qc_.block_hash == block.hash(); }

  // Another member's block on the last certified one; the mirror applies it for its root.
  Block make_block(std::uint64_t v, const Hash512& leader, std::vector<Transaction> txs, std::uint64_t now) {
    std::vector<Transaction> all;
    all.push_back(Transaction::coinbase(v, block_subsidy(v, kNodeEmissionHorizon).value(), leader,
                                        as_bytes(std::string_view("veko_bft_block")))
                      .value());
    for (Transaction& t : txs) all.push_back(std::move(t));
    const std::span<const Transaction> regular = std::span<const Transaction>(all).subspan(1);
    if (auto applied = mirror_.apply_block(all.front(), regular, v, kNodeEmissionHorizon); !applied) {
      throw std::runtime_error(applied.error().message());
    }
    BlockHeader h;
    h.justify_qc = v == 1 ? QuorumCertificate::genesis() : last_qc_;
    h.parent_hash = v == 1 ? Hash512::zero() : last_;
    h.height = v;
    h.view = v;
    h.tx_merkle_root = tx_merkle_root(all);
    h.state_root = mirror_.state_root();
    h.timestamp = now;
    h.proposer = leader;
    return Block::create(h, std::move(all)).value();
  }

  // The leader's vote first (it authenticates the proposal), then the worker's own decoded copy.
  Block receive(const Block& made, std::uint8_t leader_key, std::uint64_t now) {
    if (auto counted = worker_.on_vote(testing::signed_vote(made, leader_key)); !counted) {
      throw std::runtime_error(counted.error());
    }
    Block copy = decode_block(encode_block(made)).value();
    auto admitted = worker_.admit_proposal(copy, now);
    if (!admitted.vote) throw std::runtime_error("no vote: " + admitted.text);
    return made;
  }

  // The worker leads: the transfers enter its mempool and it builds the block itself.
  Block propose(std::vector<Transaction> txs, std::uint64_t now) {
    for (const Transaction& t : txs) {
      if (auto admitted = worker_.admit_transaction(t, now); !admitted) throw std::runtime_error(admitted.error().message());
    }
    auto proposal = worker_.propose_block(now);
    if (!proposal) throw std::runtime_error(proposal.error());
    const Block& block = proposal->first;
    const std::span<const Transaction> regular = block.regular_transactions();
    if (auto applied = mirror_.apply_block(block.coinbase(), regular, block.header().height, kNodeEmissionHorizon);
        !applied) {
      throw std::runtime_error(applied.error().message());
    }
    return std::move(proposal->first);
  }

  void advance_lanes(const Block& block) {
    for (const Transaction& t : block.regular_transactions()) {
      auto it = lane_of_.find(t.inputs().front().outpoint());
      if (it == lane_of_.end()) throw std::runtime_error("a transfer of no lane");
      const std::size_t i = it->second;
      lane_of_.erase(it);
      Lane& lane = lanes_[i % 2][i / 2];
      lane.at = OutPoint{t.id(), 0};
      lane.amount = t.outputs().front().amount.brenmar;
      lane_of_.emplace(lane.at, i);
    }
  }

  ValidatorSet committee_;
  std::unique_ptr<TestNode> node_;
  ConsensusWorker& worker_;
  UtxoState mirror_;
  // Two groups of lanes, one for odd views and one for even: a transfer spends an output of the
  // block two views before, which the certificate of the view before has committed (the mempool
  // takes no spend of an output that is not).
  std::vector<Lane> lanes_[2];
  std::map<OutPoint, std::size_t> lane_of_;
  QuorumCertificate last_qc_ = QuorumCertificate::genesis();
  Hash512 last_;
};

void BM_FullBlockStream(benchmark::State& state) {
  const std::filesystem::path dir = disk_scratch_dir();
  {
    Stream stream(dir);
    double heap0 = 0, utxo0 = 0, mirror0 = 0, rss0 = 0;
    std::size_t peak = 0;
    std::unique_ptr<testing::HeapMeter> meter;
    std::uint64_t block_bytes = 0;
    std::uint64_t v = 0;
    for (auto _ : state) {
      for (v = 1; v <= kViews; ++v) {
        if (v == kWarmupViews + 1) {
          utxo0 = state_bytes(*stream.node().utxo_cell->lock().value());
          mirror0 = state_bytes(stream.mirror());
          heap0 = static_cast<double>(testing::heap_in_use());
          rss0 = resident_bytes();
          meter = std::make_unique<testing::HeapMeter>();
        }
        try {
          stream.run_view(v);
        } catch (const std::exception& e) {
          state.SkipWithError(fmt::format("view {}: {}", v, e.what()).c_str());
          break;
        }
        if (v == kViews) {
          // The last block, committed by no certificate yet, as a full block's size.
          if (const Block* last = stream.worker().find_block(stream.worker().high_qc().block_hash)) {
            block_bytes = encode_block(*last).size();
          }
        }
        if (meter) peak = std::max(peak, meter->peak());
        // VEKO_BENCH_TRACE=1: one line per 100 views on standard error.
        if (v % 100 == 0 && getenv("VEKO_BENCH_TRACE")) {
          fmt::print(stderr, "view {} committed {} heap {:.1f} MiB rss {:.1f} MiB\n", v, stream.worker().committed_height(),
                     static_cast<double>(testing::heap_in_use()) / kMiB, resident_bytes() / kMiB);
        }
      }
    }
    const double heap1 = static_cast<double>(testing::heap_in_use());
    const double rss1 = resident_bytes();
    const double utxo1 = state_bytes(*stream.node().utxo_cell->lock().value());
    const double mirror1 = state_bytes(stream.mirror());
    const double growth = heap1 - heap0;
    const double utxo_growth = utxo1 - utxo0;
    const double mirror_growth = mirror1 - mirror0;
    const BlockTree& tree = testing::WorkerAccess::block_tree(stream.worker());
    state.counters["views"] = static_cast<double>(kViews - kWarmupViews);
    state.counters["committed_height"] = static_cast<double>(stream.worker().committed_height());
    state.counters["block_bytes"] = static_cast<double>(block_bytes);
    state.counters["heap_growth_MiB"] = growth / kMiB;
    state.counters["utxo_growth_MiB"] = utxo_growth / kMiB;
    state.counters["beyond_utxo_MiB"] = (growth - utxo_growth - mirror_growth) / kMiB;
    state.counters["peak_growth_MiB"] = static_cast<double>(peak) / kMiB;
    state.counters["rss_growth_MiB"] = (rss1 - rss0) / kMiB;
    state.counters["tree_bodies"] = static_cast<double>(tree.pending_blocks().size());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FullBlockStream)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// main: node_bench_main.cpp (the node's allocator policy first).
