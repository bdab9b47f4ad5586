/*
 * Implements the worker test helpers declared in the header. Validator keys come from fixed seeds
 * and are cached for the process, so votes, timeout votes and certificates signed here verify
 * against committees built with validator() and committee_of(). ChainFactory keeps one UTXO state
 * per height and its certificates by height, and build() reads those certificates, so a block's
 * parent must be certified before it is built. init_data_dir_at writes a factory's blocks into a
 * directory, and TestNode::start then assembles a worker from what that directory holds.
 */
#include "node/cluster/worker/worker_testutil.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "monetary/emission.hpp"
#include "node/cluster/files/genesis.hpp"
#include "staking/params.hpp"
#include "storage/account_store.hpp"
#include "storage/block_store.hpp"
#include "storage/chain_meta.hpp"
#include "storage/staking_snapshot.hpp"
#include "storage/utxo_store.hpp"
#include "testing/ledger_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace veko::testing {

namespace {

// by_number owns each key through a unique_ptr, so a key's address never changes; by_id points
// into those same keys, which keeps returned references valid for the whole process.
struct KeyCache {
  std::mutex mu;
  std::map<std::uint8_t, std::unique_ptr<MlDsa87KeyPair>> by_number;
  std::map<Hash512, const MlDsa87KeyPair*> by_id;
};

// A function-local static, built on first use and shared by every test in the process.
KeyCache& keys() {
  static KeyCache cache;
  return cache;
}

}  // namespace

// The key for n is made only on first request and from a seed that depends only on n, so a given
// number gives the same key in every run. It is registered in by_id at that moment, which is the
// only way key_of can find it later.
const MlDsa87KeyPair& validator_key(std::uint8_t n) {
  KeyCache& c = keys();
  std::lock_guard<std::mutex> hold(c.mu);
  auto it = c.by_number.find(n);
  if (it == c.by_number.end()) {
    const std::string seed = fmt::format("veko-worker-test-validator-{}", n);
    auto key = std::make_unique<MlDsa87KeyPair>(MlDsa87KeyPair::from_seed(as_bytes(seed)).value());
    c.by_id[hash512(key->public_key().bytes())] = key.get();
    it = c.by_number.emplace(n, std::move(key)).first;
  }
  return *it->second;
}

// The identifier is the hash of the public key bytes, the same value stored in by_id.
Hash512 validator_id(std::uint8_t n) { return hash512(validator_key(n).public_key().bytes()); }

Validator validator(std::uint8_t n, std::uint64_t weight) {
  return Validator::from_key(validator_key(n).public_key().to_bytes(), weight);
}

ValidatorSet committee_of(std::initializer_list<std::uint8_t> members) {
  std::vector<Validator> v;
  for (std::uint8_t n : members) v.push_back(validator(n));
  return validator_set_new(std::move(v)).value();
}

// Throws for any identifier whose key was never made by validator_key, such as a validator built
// from some other key.
const MlDsa87KeyPair& key_of(const Hash512& id) {
  KeyCache& c = keys();
  std::lock_guard<std::mutex> hold(c.mu);
  auto it = c.by_id.find(id);
  if (it == c.by_id.end()) throw std::runtime_error("no test key for " + id.to_hex());
  return *it->second;
}

// The vote is built with an empty signature and its digest is taken; the voter's key then signs
// that digest.
Vote signed_vote(const Hash512& block_hash, std::uint64_t view, std::uint64_t height, std::uint8_t voter) {
  Vote v{block_hash, view, height, validator_id(voter), {}};
  v.signature = validator_key(voter).sign(v.digest().span()).value();
  return v;
}

Vote signed_vote(const Block& block, std::uint8_t voter) {
  return signed_vote(block.hash(), block.header().view, block.header().height, voter);
}

// The quorum check runs before each member signs. With four weight-1 members and quorum() equal to
// 3, members one to three sign (weights 0, 1 and 2 are below 3). At member four the weight is 3,
// so with extra 0 the loop stops; with extra 1, member four also signs. If the members run out
// first, fewer extras are added.
QuorumCertificate sign_qc(const Hash512& block_hash, std::uint64_t view, std::uint64_t height, const ValidatorSet& signers,
                          std::size_t extra) {
  // The certificate starts with no signatures, and every member signs the same vote_digest.
  QuorumCertificate qc{{}, block_hash, view, height};
  const Hash512 digest = qc.vote_digest();
  std::uint64_t weight = 0;
  for (const Validator& m : signers.validators()) {
    if (weight >= signers.quorum()) {
      if (extra == 0) break;
      --extra;
    }
    // Each signer's key is looked up by identifier, so signers must have been built with
    // validator().
    qc.signatures.push_back(QcSignature{m.validator_id, key_of(m.validator_id).sign(digest.span()).value()});
    weight += m.weight;
  }
  return qc;
}

QuorumCertificate sign_qc(const Block& block, const ValidatorSet& signers, std::size_t extra) {
  return sign_qc(block.hash(), block.header().view, block.header().height, signers, extra);
}

TimeoutVote signed_timeout_vote(std::uint64_t view, std::uint64_t high_qc_view, std::uint8_t voter) {
  TimeoutVote v{view, validator_id(voter), high_qc_view, {}};
  v.signature = validator_key(voter).sign(timeout_digest(view, high_qc_view).span()).value();
  return v;
}

// --- ChainFactory -----------------------------------------------------------------------------

ChainFactory::ChainFactory(UtxoState genesis_state, std::uint64_t first_timestamp) : first_timestamp_(first_timestamp) {
  states_.push_back(std::move(genesis_state));
}

// The caller's state is changed in place by apply_block, and the new root is read from it
// afterwards. A failed application throws, so a factory block always applies.
Block ChainFactory::build(std::uint64_t height, const ValidatorSet& signers, std::vector<Transaction> txs,
                          std::uint64_t view, UtxoState& state, std::uint8_t salt) const {
  const Hash512 leader = signers.leader(view).validator_id;
  // The coinbase's extra bytes stay out of its identifier, so a salted sibling pays elsewhere.
  const Hash512 recipient = salt == 0 ? leader : address_of(salt);
  const Amount subsidy = block_subsidy(height, kNodeEmissionHorizon).value();
  std::vector<Transaction> all;
  all.push_back(Transaction::coinbase(height, subsidy, recipient, as_bytes(std::string_view("veko_bft_block"))).value());
  for (Transaction& tx : txs) all.push_back(std::move(tx));
  const std::vector<Transaction> regular(all.begin() + 1, all.end());
  auto applied = state.apply_block(all.front(), regular, height, kNodeEmissionHorizon);
  if (!applied) throw std::runtime_error("factory block does not apply: " + applied.error().message());

  BlockHeader h;
  // qcs_.at throws if block height - 1 has no certificate; extend() and sibling() certify it
  // before calling build().
  h.justify_qc = height == 1 ? QuorumCertificate::genesis() : qcs_.at(height - 1);
  h.parent_hash = height == 1 ? Hash512::zero() : block(height - 1).hash();
  h.height = height;
  h.view = view;
  h.tx_merkle_root = tx_merkle_root(all);
  h.state_root = state.state_root();
  // The timestamp grows with the view: with the default start, view 5 gives 1'800'000'005.
  h.timestamp = first_timestamp_ + view;
  h.proposer = leader;
  return Block::create(h, std::move(all)).value();
}

QuorumCertificate ChainFactory::tip_qc(const ValidatorSet& signers) {
  if (tip_height() == 0) return QuorumCertificate::genesis();
  return certify(tip_height(), signers);
}

const Block& ChainFactory::extend(const ValidatorSet& signers, std::vector<Transaction> txs, std::uint64_t skipped_views) {
  (void)tip_qc(signers);
  // For example, a tip at view 4 with skipped_views 2 gives the new block view 7.
  const std::uint64_t tip_view = tip_height() == 0 ? 0 : block(tip_height()).header().view;
  // build() works on a copy, so states_.back() remains the state after the current tip.
  UtxoState state = states_.back();
  Block b = build(tip_height() + 1, signers, std::move(txs), tip_view + 1 + skipped_views, state, 0);
  const std::uint64_t height = b.header().height;
  // Releases are inserted after build() has computed the root, so they are not part of the block's
  // state_root but do appear in state_after(height). Their output indices are
  // kMaturedOutputBaseIndex + i under the block's hash.
  if (auto it = releases_.find(height); it != releases_.end()) {
    for (std::size_t i = 0; i < it->second.size(); ++i) {
      TxOutput paid;
      paid.amount = Amount(it->second[i].amount);
      paid.recipient = it->second[i].validator_id;
      state.insert_utxo(OutPoint{b.hash(), kMaturedOutputBaseIndex + static_cast<std::uint32_t>(i)},
                        UtxoEntry{std::move(paid), height, false});
    }
  }
  states_.push_back(std::move(state));
  blocks_.push_back(std::move(b));
  return blocks_.back();
}

// The sibling starts from the state after height - 1, so it has the tip's parent and height. It is
// returned but never stored, and the chain keeps its tip.
Block ChainFactory::sibling(const ValidatorSet& signers, std::uint64_t view, std::uint8_t salt) {
  const std::uint64_t height = tip_height();
  if (height == 0) throw std::runtime_error("no tip to compete with");
  if (height > 1) (void)certify(height - 1, signers);
  UtxoState state = states_.at(height - 1);
  return build(height, signers, {}, view, state, salt);
}

// Certificates are cached by height, so the first call fixes the signers and extra used. Later
// calls return the stored certificate whatever arguments they pass. With signing off, the
// certificate carries no signatures.
const QuorumCertificate& ChainFactory::certify(std::uint64_t height, const ValidatorSet& signers, std::size_t extra) {
  auto it = qcs_.find(height);
  if (it == qcs_.end()) {
    const Block& b = block(height);
    QuorumCertificate qc = signing_ ? sign_qc(b, signers, extra)
                                    : QuorumCertificate{{}, b.hash(), b.header().view, b.header().height};
    it = qcs_.emplace(height, std::move(qc)).first;
  }
  return it->second;
}

// --- directories and nodes --------------------------------------------------------------------

UtxoState funded_genesis_state() {
  // Built once per process; each call returns a copy, so a test may change its own copy freely.
  static const UtxoState state = [] {
    UtxoState s = build_genesis().value().utxos;
    for (std::uint8_t w = 1; w <= 4; ++w) (void)fund(s, wallet(w).address, u128(100'000) * kBrenmarPerVeko, 0);
    return s;
  }();
  return state;
}

// ASSERT_TRUE returns from this void function on failure, so the files after a failed write are
// not written.
void init_data_dir(const DataDir& dir, const UtxoState& state, const std::optional<StakingSnapshot>& pool) {
  const GenesisState genesis = build_genesis().value();
  ASSERT_TRUE(store_block(dir, genesis.block));
  ASSERT_TRUE(save_utxo_snapshot(dir, state, 0));
  AccountStore accounts;
  accounts.rebuild_from_utxos(state, 0);
  ASSERT_TRUE(save_accounts_snapshot(dir, accounts.accounts()));
  if (pool) {
    ASSERT_TRUE(save_staking_snapshot(dir, *pool));
  }
  ASSERT_TRUE(save_chain_meta(dir, ChainMeta{QuorumCertificate::genesis(), genesis.hash, 0, 0}));
}

// Writes the genesis layout first, then overwrites the UTXO snapshot and chain meta for height.
// The accounts snapshot stays the one built from the genesis state.
void init_data_dir_at(const DataDir& dir, ChainFactory& factory, std::uint64_t height, const ValidatorSet& signers,
                      const std::optional<StakingSnapshot>& pool) {
  init_data_dir(dir, factory.state_after(0), pool);
  for (std::uint64_t k = 1; k <= height; ++k) ASSERT_TRUE(store_block(dir, factory.block(k)));
  ASSERT_TRUE(save_utxo_snapshot(dir, factory.state_after(height), height));
  const Hash512 genesis = build_genesis().value().hash;
  ASSERT_TRUE(save_chain_meta(
      dir, ChainMeta{factory.certify(height, signers), genesis, height, factory.block(height).header().view}));
}

// Committee members come first, each Active with kMinStake, and the extra candidates follow in the
// order given.
StakingSnapshot pool_record(const ValidatorSet& committee, std::uint64_t epoch_length, std::vector<Candidate> extra) {
  std::vector<Candidate> candidates;
  for (const Validator& m : committee.validators()) {
    candidates.push_back(Candidate{m.validator_id, m.public_key, kMinStake, 0, CandidateStatus::active()});
  }
  for (Candidate& c : extra) candidates.push_back(std::move(c));
  return StakingSnapshot(std::move(candidates), epoch_length, 0, committee, 0);
}

TestNode::TestNode(DataDir dir, NodeSetup setup) : dir_(std::move(dir)), setup_(std::move(setup)) { start(); }

TestNode::~TestNode() { stop(); }

// The worker is destroyed before the node's own cells are released. Calling stop twice does
// nothing more.
void TestNode::stop() {
  worker_.reset();
  storage_cell.reset();
  utxo_cell.reset();
  mempool_cell.reset();
  accounts_cell.reset();
  staking_cell.reset();
}

void TestNode::restart() {
  stop();
  start();
}

void TestNode::start() {
  Storage storage = Storage::open(dir_).value();
  LoadedUtxoState loaded = load_utxo_state(storage).value();
  const std::optional<ChainMeta> meta = load_chain_meta(dir_).value();
  storage_cell = make_shared_cell<Storage>(storage);
  utxo_cell = make_shared_cell<UtxoState>(std::move(loaded.state));
  mempool_cell = make_shared_cell<Mempool>(MempoolConfig{});

  // The safety record is loaded from the directory under the committee file's committee, using a
  // copy of the setup's key.
  ConsensusCore core = load_safety_state(setup_.committee, validator_key(setup_.key).copy(), dir_).value();

  // A non-empty accounts snapshot is taken at the chain meta's height (0 without chain meta);
  // otherwise the store is rebuilt from the loaded UTXO state.
  AccountStore::Map accounts = load_accounts_snapshot(dir_).value_or(AccountStore::Map{});
  if (!accounts.empty()) {
    accounts_cell = make_shared_cell<AccountStore>(AccountStore::from_accounts(std::move(accounts), meta ? meta->height : 0));
  } else {
    AccountStore rebuilt;
    rebuilt.rebuild_from_utxos(*utxo_cell->lock().value(), 0);
    accounts_cell = make_shared_cell<AccountStore>(std::move(rebuilt));
  }
  std::optional<StakingSnapshot> snapshot = load_staking_snapshot(dir_).value_or(std::nullopt);
  if (snapshot) {
    staking_cell = make_shared_cell<StakingPool>(StakingPool::from_snapshot(std::move(*snapshot)));
  } else {
    // The new pool is saved at once so a restart loads it from the snapshot; the save's result is
    // not checked.
    staking_cell = make_shared_cell<StakingPool>(StakingPool::create(setup_.committee, 1000));
    (void)save_staking_snapshot(dir_, staking_cell->lock().value()->to_snapshot());
  }

  worker_ = std::make_unique<ConsensusWorker>(consensus_worker_new(std::move(core), storage_cell, utxo_cell, mempool_cell,
                                                                   kNodeEmissionHorizon, loaded.covered_height));
  if (setup_.attach_accounts) worker_->set_account_store(accounts_cell);
  worker_->set_pruning(setup_.pruning);
  if (setup_.attach_staking) worker_->set_staking_pool(staking_cell);
  worker_->set_committee_cap(setup_.cap);
  // Runs only after every optional store and setting has been attached.
  worker_->resume_after_restart();
}

// A failed pending write records a non-fatal test failure, but the block still goes into the tree.
void deliver_block(ConsensusWorker& w, const Block& block) {
  if (auto saved = w.persist_pending_block(block); !saved) ADD_FAILURE() << saved.error();
  WorkerAccess::block_tree(w).insert_block(block);
}

std::expected<void, std::string> deliver_certified(ConsensusWorker& w, ChainFactory& f, std::uint64_t height) {
  deliver_block(w, f.block(height));
  // The certificate is signed by the worker's committee only if the factory has not already
  // certified this height.
  return w.on_gossip_qc(f.certify(height, w.committee()));
}

// Only writes in the kBefore phase fail, each kind using up its own count. The hook captures this,
// so the FaultPlan must outlive the hook.
WriteHook FaultPlan::hook() {
  return [this](WorkerWrite kind, WritePhase phase) -> std::optional<StorageError> {
    if (phase != WritePhase::kBefore) return std::nullopt;
    auto it = pending_.find(kind);
    if (it == pending_.end() || it->second == 0) return std::nullopt;
    --it->second;
    ++failures_;
    return StorageError::io(std::make_error_code(std::errc::io_error), "fallo inyectado");
  };
}

std::map<std::string, Bytes> snapshot_files(const std::filesystem::path& root) {
  std::map<std::string, Bytes> files;
  for (const std::string& rel : list_files(root)) files[rel] = read_raw(root / rel);
  return files;
}

// Returns paths that were added, changed or removed, sorted so results compare the same in every
// run.
std::vector<std::string> changed_files(const std::map<std::string, Bytes>& before, const std::map<std::string, Bytes>& after) {
  std::vector<std::string> changed;
  for (const auto& [path, bytes] : after) {
    auto it = before.find(path);
    if (it == before.end() || it->second != bytes) changed.push_back(path);
  }
  for (const auto& [path, bytes] : before) {
    if (!after.contains(path)) changed.push_back(path);
  }
  std::sort(changed.begin(), changed.end());
  return changed;
}

}  // namespace veko::testing
