#pragma once
// Test support for the consensus worker: validator keys from fixed seeds, a block factory that
// builds chains with correct state roots and certificates signed by real ML-DSA-87 keys, data
// directories laid out as genesis creation leaves them (or at a later height), a node assembled from
// its directory as the daemon assembles it (and restarted the same way), and a write-hook plan that
// fails chosen writes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "consensus-types/block.hpp"
#include "consensus-types/qc.hpp"
#include "consensus-types/staking_snapshot.hpp"
#include "consensus-types/validator.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "ledger/utxo_state.hpp"
#include "node/cluster/worker/consensus_worker.hpp"
#include "staking/staking_pool.hpp"
#include "storage/data_dir.hpp"

namespace veko::testing {

// --- the worker's private state -----------------------------------------------------------------

// Reach into the worker's private state, for what no operation can stage or show: a view set
// directly, a block put in the tree without a proposal's checks, the committees of an election a
// test plays without the staking pool, and the safety record, the threshold material and the
// block tree read as they are. A test that can drive the worker through its operations does that
// instead.
class WorkerAccess {
 public:
  static const BlockTree& block_tree(const ConsensusWorker& w) { return w.block_tree_; }
  static BlockTree& block_tree(ConsensusWorker& w) { return w.block_tree_; }
  static const SafetyRules& safety(const ConsensusWorker& w) { return w.safety_; }
  static const ThresholdMaterial& threshold(const ConsensusWorker& w) { return w.threshold_; }

  static void set_view(ConsensusWorker& w, std::uint64_t view) { w.view_ = view; }
  // As if the node had timed out every view up to `view` (a Byzantine node's own claim).
  static void set_left_by_timeout(ConsensusWorker& w, std::uint64_t view) { w.left_by_timeout_ = view; }
  // The committees as an election leaves them; with `election`, the block the election happened at
  // (the committee before it certifies the blocks above it up to its branch's handover) and where
  // the committed chain handed over, when it has.
  static void set_committees(ConsensusWorker& w, ValidatorSet current, std::optional<ValidatorSet> previous,
                             const BlockHeader* election = nullptr, std::optional<std::uint64_t> handover = std::nullopt) {
    w.committee_ = std::move(current);
    w.previous_committee_ = std::move(previous);
    w.election_.reset();
    if (election != nullptr) w.election_ = ConsensusWorker::Election{election->hash(), election->height, election->view, handover};
  }
};

// --- keys and committees ----------------------------------------------------------------------

// Validator key number `n` (any byte), from a fixed seed; cached for the process.
const MlDsa87KeyPair& validator_key(std::uint8_t n);
Hash512 validator_id(std::uint8_t n);
Validator validator(std::uint8_t n, std::uint64_t weight = 1);
// Members in the order given, weight 1 each.
ValidatorSet committee_of(std::initializer_list<std::uint8_t> members);
// The key of a validator made by validator(), found by identifier.
const MlDsa87KeyPair& key_of(const Hash512& id);

Vote signed_vote(const Hash512& block_hash, std::uint64_t view, std::uint64_t height, std::uint8_t voter);
Vote signed_vote(const Block& block, std::uint8_t voter);
// Signatures of the committee's members in member order, until their weight reaches the quorum,
// plus `extra` more members when there are.
QuorumCertificate sign_qc(const Hash512& block_hash, std::uint64_t view, std::uint64_t height, const ValidatorSet& signers,
                          std::size_t extra = 0);
QuorumCertificate sign_qc(const Block& block, const ValidatorSet& signers, std::size_t extra = 0);
TimeoutVote signed_timeout_vote(std::uint64_t view, std::uint64_t high_qc_view, std::uint8_t voter);

// --- the block factory ------------------------------------------------------------------------

// A chain built block by block on a starting state. Each block pays its subsidy to the leader of
// its view, applies its transactions to the factory's own state and carries the resulting root;
// stakes scheduled to be released at a height are added to the state after that block's root, as a
// committing node adds them. Certificates are signed by whatever committee the caller passes, so a
// test can follow the committee a node is using.
class ChainFactory {
 public:
  // From genesis (the first block has the all-zero parent and the genesis certificate).
  explicit ChainFactory(UtxoState genesis_state, std::uint64_t first_timestamp = 1'800'000'000);

  // Builds the next block on the tip: justify = the tip's certificate (made with `signers` when the
  // tip has none yet; none at all for the first block), view = tip view + 1 + `skipped_views`.
  const Block& extend(const ValidatorSet& signers, std::vector<Transaction> txs = {}, std::uint64_t skipped_views = 0);
  // A block that competes with the tip: same parent and height, the given view, and a coinbase
  // paid elsewhere (by `salt`). The chain does not keep it.
  Block sibling(const ValidatorSet& signers, std::uint64_t view, std::uint8_t salt);

  // The certificate of block `height`, made with `signers` on first use and kept.
  const QuorumCertificate& certify(std::uint64_t height, const ValidatorSet& signers, std::size_t extra = 0);
  bool certified(std::uint64_t height) const { return qcs_.contains(height); }

  const Block& block(std::uint64_t height) const { return blocks_.at(height - 1); }
  std::uint64_t tip_height() const { return blocks_.size(); }
  // The state after block `height` and its releases (height 0: the genesis state).
  const UtxoState& state_after(std::uint64_t height) const { return states_.at(height); }

  // Stakes the chain's nodes will pay as outputs of block `height` (validator-identifier order).
  void release_at(std::uint64_t height, std::vector<StakeRelease> releases) { releases_[height] = std::move(releases); }
  // When false, certificates carry no signatures (for long prefixes whose certificates nobody checks).
  void set_signing(bool on) { signing_ = on; }

 private:
  // Block `height` on block height - 1, applied to `state` (the state after height - 1).
  Block build(std::uint64_t height, const ValidatorSet& signers, std::vector<Transaction> txs, std::uint64_t view,
              UtxoState& state, std::uint8_t salt) const;
  QuorumCertificate tip_qc(const ValidatorSet& signers);

  std::vector<UtxoState> states_;
  std::vector<Block> blocks_;
  std::map<std::uint64_t, QuorumCertificate> qcs_;
  std::map<std::uint64_t, std::vector<StakeRelease>> releases_;
  std::uint64_t first_timestamp_;
  bool signing_ = true;
};

// --- data directories and nodes ---------------------------------------------------------------

// The genesis state of the test chains: the genesis coinbase and funded test wallets 1..4 (one
// output each of 100,000 VEKO at height 0).
UtxoState funded_genesis_state();

// Lays out a directory as genesis creation does (block 0, UTXO snapshot, chain.meta), with
// `state` as the ledger state and, when given, `pool` as the staking snapshot.
void init_data_dir(const DataDir& dir, const UtxoState& state, const std::optional<StakingSnapshot>& pool = std::nullopt);
// The same directory after the factory's blocks 1..height were committed: block files of every
// height, the UTXO snapshot at `height`, chain.meta with the certificate of `height`.
void init_data_dir_at(const DataDir& dir, ChainFactory& factory, std::uint64_t height, const ValidatorSet& signers,
                      const std::optional<StakingSnapshot>& pool = std::nullopt);

// A staking pool record: `committee` as the current committee, every member Active with the
// minimum stake, plus the extra candidates.
StakingSnapshot pool_record(const ValidatorSet& committee, std::uint64_t epoch_length,
                            std::vector<Candidate> extra_candidates = {});

struct NodeSetup {
  explicit NodeSetup(ValidatorSet c, std::uint8_t k = 1) : committee(std::move(c)), key(k) {}
  ValidatorSet committee;  // what the committee file gives at every start
  std::uint8_t key = 1;
  bool attach_accounts = true;
  bool attach_staking = true;
  CommitteeCap cap{};
  std::optional<PruningConfig> pruning;
};

// A worker over a data directory, assembled as the daemon assembles it: UTXO state (snapshot and
// log), mempool, safety record, account store, staking pool (snapshot, else a new pool of epoch
// length 1000 saved at once), the worker with its cells, then resume_after_restart.
class TestNode {
 public:
  TestNode(DataDir dir, NodeSetup setup);
  ~TestNode();
  ConsensusWorker& worker() { return *worker_; }
  const DataDir& dir() const { return dir_; }
  void restart();
  void stop();
  void start();
  bool running() const { return worker_ != nullptr; }

  SharedCell<Storage> storage_cell;
  SharedCell<UtxoState> utxo_cell;
  SharedCell<Mempool> mempool_cell;
  SharedCell<AccountStore> accounts_cell;
  SharedCell<StakingPool> staking_cell;

 private:
  DataDir dir_;
  NodeSetup setup_;
  std::unique_ptr<ConsensusWorker> worker_;
};

// Hands a block to the worker as proposal handling will: pending file first, then the block tree.
void deliver_block(ConsensusWorker& w, const Block& block);
// Delivers block `height` of the factory and then its certificate (signed by the worker's current
// committee) by gossip; returns the gossip result.
std::expected<void, std::string> deliver_certified(ConsensusWorker& w, ChainFactory& f, std::uint64_t height);

// Fails the next `count` writes of one kind (then lets them through).
class FaultPlan {
 public:
  void fail_next(WorkerWrite kind, int count) { pending_[kind] += count; }
  void clear() { pending_.clear(); }
  int failures() const { return failures_; }
  WriteHook hook();

 private:
  std::map<WorkerWrite, int> pending_;
  int failures_ = 0;
};

// Every file under `root` with its bytes, by relative path.
std::map<std::string, Bytes> snapshot_files(const std::filesystem::path& root);
// Relative paths whose bytes differ (or that appear or vanish) between two snapshots.
std::vector<std::string> changed_files(const std::map<std::string, Bytes>& before, const std::map<std::string, Bytes>& after);

}  // namespace veko::testing
