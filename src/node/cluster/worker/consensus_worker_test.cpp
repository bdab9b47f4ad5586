// The consensus worker driven by direct calls: construction from a data directory, votes and
// certificates, the commit pipeline and its file cadence, failed writes, timeouts, equivocation,
// the staking step, the restart, and the secrets it holds.

#include "node/cluster/worker/consensus_worker.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <numeric>

#include <fmt/ranges.h>

#include "consensus-types/block_records.hpp"
#include "consensus/safety_rules.hpp"
#include "crypto-pqc/signature.hpp"
#include "node/cluster/files/genesis.hpp"
#include "node/cluster/worker/pending_files.hpp"
#include "node/cluster/worker/worker_testutil.hpp"
#include "node/cluster/worker/worker_texts.hpp"
#include "staking/params.hpp"
#include "storage/atomic_file.hpp"
#include "storage/block_store.hpp"
#include "storage/chain_meta.hpp"
#include "storage/safety_file.hpp"
#include "storage/staking_snapshot.hpp"
#include "storage/state_files.hpp"
#include "storage/utxo_store.hpp"
#include "testing/ledger_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using testing::ChainFactory;
using testing::NodeSetup;
using testing::TestNode;
using testing::WorkerAccess;

const ValidatorSet& four() {
  static const ValidatorSet set = testing::committee_of({1, 2, 3, 4});
  return set;
}

NodeSetup setup_for(std::uint8_t key = 1) {  return NodeSetup(four(), key); }

class WorkerTest : public testing::FastDirTest {
 protected:
  DataDir fresh(const std::string& name) const {
    DataDir d = dir() / name;
    std::filesystem::create_directories(d);
    return d;
  }
  // A data directory at genesis and a node on it.
  std::unique_ptr<TestNode> genesis_node(const std::string& name, NodeSetup setup = setup_for(),
                                         const std::optional<StakingSnapshot>& pool = std::nullopt) {
    DataDir d = fresh(name);
    testing::init_data_dir(d, testing::funded_genesis_state(), pool);
    return std::make_unique<TestNode>(d, std::move(setup));
  }
};

// Delivers blocks from..to of the factory, each followed by its certificate; every call must pass.
void feed(ConsensusWorker& w, ChainFactory& f, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t k = from; k <= to; ++k) {
    while (f.tip_height() < k) f.extend(w.committee());
    auto done = testing::deliver_certified(w, f, k);
    ASSERT_TRUE(done) << "height " << k << ": " << done.error();
  }
}

Hash512 live_root(TestNode& node) { return node.utxo_cell->lock().value()->state_root(); }

// A transfer of `amount` from test wallet `from` to wallet `to`, spending the wallet's largest output
// in the factory's tip state, change back to the sender, a fee of 0.01 VEKO.
Transaction transfer(const ChainFactory& f, std::uint8_t from, std::uint8_t to, u128 amount) {
  const UtxoState& state = f.state_after(f.tip_height());
  const std::vector<UtxoRecord> owned = state.utxos_of(testing::wallet(from).address);
  const UtxoRecord spent = *std::ranges::max_element(owned, {}, &UtxoRecord::amount);
  const u128 fee = kBrenmarPerVeko / 100;
  return testing::build(state, {{spent.outpoint, &testing::wallet(from)}},
                        {testing::pay(testing::wallet(to).address, amount),
                         testing::pay(testing::wallet(from).address, spent.amount - amount - fee)});
}

// --- construction -------------------------------------------------------------------------------

TEST_F(WorkerTest, ConstructionFromTheDataDirectory) {
  const Hash512 genesis_hash = build_genesis().value().hash;
  ChainFactory f(testing::funded_genesis_state());
  for (int i = 0; i < 3; ++i) f.extend(four());

  struct Case {
    std::string name;
    std::function<void(const DataDir&)> prepare;
    std::uint64_t committed;
    std::uint64_t view;
    QuorumCertificate high_qc;
  };
  const std::vector<Case> cases = {
      {"empty directory", [](const DataDir&) {}, 0, 1, QuorumCertificate::genesis()},
      {"genesis certificate, stored view 9",
       [&](const DataDir& d) {
         testing::init_data_dir(d, testing::funded_genesis_state());
         ASSERT_TRUE(save_chain_meta(d, ChainMeta{QuorumCertificate::genesis(), genesis_hash, 0, 9}));
       },
       0, 10, QuorumCertificate::genesis()},
      {"chain at 3",
       [&](const DataDir& d) { testing::init_data_dir_at(d, f, 3, four()); }, 3, 4, f.certify(3, four())},
      {"chain at 3, body of 3 pruned",
       [&](const DataDir& d) {
         testing::init_data_dir_at(d, f, 3, four());
         std::filesystem::remove(block_file_path(d, f.block(3).hash()));
       },
       3, 4, f.certify(3, four())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataDir d = fresh(c.name);
    c.prepare(d);
    TestNode node(d, setup_for());
    ConsensusWorker& w = node.worker();
    EXPECT_EQ(w.committed_height(), c.committed);
    EXPECT_EQ(w.view(), c.view);
    EXPECT_EQ(w.high_qc(), c.high_qc);
    EXPECT_EQ(WorkerAccess::safety(w).state.locked_qc, c.high_qc);
    if (c.committed > 0) {
      const Hash512 tip = f.block(c.committed).hash();
      EXPECT_TRUE(WorkerAccess::block_tree(w).is_committed(tip));
      // The committed tip by its header alone, its body pruned or not.
      EXPECT_EQ(w.find_block(tip), nullptr);
      ASSERT_NE(WorkerAccess::block_tree(w).get_header(tip), nullptr);
      EXPECT_EQ(*WorkerAccess::block_tree(w).get_header(tip), f.block(c.committed).header());
    }
  }
}

TEST_F(WorkerTest, LoadSafetyStateAssemblesTheCoreAndItsView) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    std::optional<SafetyState> stored;
    std::uint64_t view;
  };
  auto lock_at = [](std::uint64_t view) { return QuorumCertificate{{}, hash512("bloqueado"), view, 4}; };
  const std::vector<Case> cases = {
      {"new record", std::nullopt, 1},
      {"voted 7, locked 5", SafetyState{7, lock_at(5)}, 8},
      {"no vote, locked 5", SafetyState{std::nullopt, lock_at(5)}, 6},
      {"locked at the largest view", SafetyState{std::nullopt, lock_at(kMax)}, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataDir d = fresh(c.name);
    if (c.stored) {
      ASSERT_TRUE(write_safety_state(d, *c.stored));
    }
    auto core = load_safety_state(four(), testing::validator_key(2).copy(), d);
    ASSERT_TRUE(core) << core.error().message();
    EXPECT_EQ(core->view, c.view);
    EXPECT_EQ(core->validator_id, testing::validator_id(2));
    EXPECT_EQ(core->reward_address, core->validator_id);
    EXPECT_EQ(core->committee, four());
    EXPECT_FALSE(core->previous_committee);
    EXPECT_EQ(core->safety.state, c.stored.value_or(SafetyState::fresh()));
    // A new record is on disk before the core is handed out.
    EXPECT_EQ(read_safety_state(d).value(), c.stored.value_or(SafetyState::fresh()));
  }
  // A damaged record is refused, never replaced by a fresh one.
  DataDir d = fresh("damaged");
  testing::write_raw(safety_file_path(d), Bytes(70, 0x5A));
  auto core = load_safety_state(four(), testing::validator_key(2).copy(), d);
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().kind(), ConsensusError::Kind::kPersistence);
}

// --- secrets and peer authentication ------------------------------------------------------------

TEST_F(WorkerTest, PeerAuthWithAnEmptyChallengeSignsTheDigestOf79Bytes) {
  auto node = genesis_node("auth");
  auto auth = node->worker().sign_peer_auth({});
  ASSERT_TRUE(auth);
  const Bytes pk = testing::validator_key(1).public_key().to_bytes();
  EXPECT_EQ(auth->public_key, pk);
  EXPECT_EQ(auth->public_key_hash, hash512(pk));
  Bytes message(std::string_view("veko_peer_auth:").begin(), std::string_view("veko_peer_auth:").end());
  message.insert(message.end(), auth->public_key_hash.bytes.begin(), auth->public_key_hash.bytes.end());
  ASSERT_EQ(message.size(), 79u);
  EXPECT_TRUE(verify_pqc_signature(pk, auth->signature, hash512(message).span()));
  // The challenge is part of what is signed.
  const Bytes challenge{1, 2, 3};
  auto other = node->worker().sign_peer_auth(challenge);
  ASSERT_TRUE(other);
  EXPECT_FALSE(verify_pqc_signature(pk, other->signature, hash512(message).span()));
}

TEST_F(WorkerTest, ReplacedAndReleasedThresholdSecretsAreWipedFirst) {
  struct Seen {
    std::size_t size;
    bool zero;
  };
  std::vector<Seen> wiped;
  ThresholdMaterial::set_wipe_observer([&](ByteSpan b) {
    wiped.push_back({b.size(), std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; })});
  });
  auto key_set = [] { return generate_threshold_keyset(1, 1, threshold_os_random()).value(); };
  {
    auto node = genesis_node("threshold");
    ConsensusWorker& w = node->worker();
    w.install_threshold_keys(key_set(), SecureBuffer(Bytes(32, 0xA1)), SecureBuffer(Bytes(3168, 0xB1)));
    EXPECT_TRUE(wiped.empty());
    w.install_threshold_keys(key_set(), SecureBuffer(Bytes(32, 0xA2)), SecureBuffer(Bytes(3168, 0xB2)));
    // The first key and share were zeroed in place before their memory went back.
    ASSERT_EQ(wiped.size(), 2u);
    EXPECT_EQ(wiped[0].size, 3168u);
    EXPECT_EQ(wiped[1].size, 32u);
    EXPECT_TRUE(wiped[0].zero && wiped[1].zero);
    EXPECT_EQ(WorkerAccess::threshold(w).share()->span()[0], 0xA2);
    EXPECT_EQ(WorkerAccess::threshold(w).decapsulation_key()->span()[0], 0xB2);
    // Without a key the slot stays empty, and the key held before is wiped all the same.
    w.install_threshold_keys(key_set(), SecureBuffer(Bytes(32, 0xA3)), std::nullopt);
    EXPECT_EQ(wiped.size(), 4u);
    EXPECT_FALSE(WorkerAccess::threshold(w).decapsulation_key());
  }
  // Releasing the worker wipes the share it still held.
  ASSERT_EQ(wiped.size(), 5u);
  EXPECT_EQ(wiped[4].size, 32u);
  EXPECT_TRUE(wiped[4].zero);
  ThresholdMaterial::set_wipe_observer(nullptr);
}

// --- votes and certificates -----------------------------------------------------------------------

TEST_F(WorkerTest, VotesInEveryOrderCommitTheSameChain) {
  ChainFactory f(testing::funded_genesis_state());
  for (int i = 0; i < 3; ++i) f.extend(four());
  const QuorumCertificate qc1 = f.certify(1, four());
  std::vector<Vote> votes2, votes3;
  for (std::uint8_t v = 1; v <= 4; ++v) {
    votes2.push_back(testing::signed_vote(f.block(2), v));
    votes3.push_back(testing::signed_vote(f.block(3), v));
  }

  const DataDir base = fresh("template");
  testing::init_data_dir(base, testing::funded_genesis_state());

  // Event 0 is block 2 arriving; events 1..4 are the votes for it.
  std::vector<int> order{0, 1, 2, 3, 4};
  int runs = 0;
  do {
    SCOPED_TRACE(fmt::format("order {}", fmt::join(order, ",")));
    const DataDir d = fresh(fmt::format("run{}", runs++));
    std::filesystem::copy(base, d, std::filesystem::copy_options::recursive);
    TestNode node(d, setup_for());
    ConsensusWorker& w = node.worker();
    testing::deliver_block(w, f.block(1));
    ASSERT_TRUE(w.on_gossip_qc(qc1));

    std::size_t counted = 0;
    for (int event : order) {
      if (event == 0) {
        testing::deliver_block(w, f.block(2));
        continue;
      }
      auto got = w.on_vote(votes2[event - 1]);
      ASSERT_TRUE(got) << got.error();
      ++counted;
      // The third vote reaches the quorum; the fourth returns a larger certificate.
      ASSERT_EQ(got->has_value(), counted >= 3);
      if (*got) {
        EXPECT_EQ((*got)->signatures.size(), counted);
      }
    }
    testing::deliver_block(w, f.block(3));
    for (int v = 0; v < 3; ++v) ASSERT_TRUE(w.on_vote(votes3[v]));

    EXPECT_EQ(w.committed_height(), 2u);
    EXPECT_EQ(live_root(node), f.state_after(2).state_root());
    for (std::uint64_t h = 1; h <= 2; ++h) EXPECT_EQ(load_block_by_height(d, h).value(), f.block(h));
    EXPECT_EQ(w.high_qc().block_hash, f.block(3).hash());
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(runs, 120);
}

TEST_F(WorkerTest, AStretchCertifiedAcrossTheViewWindowCommitsEveryHeightInOrder) {
  // Blocks at views 1, 2000 and 2001, each certified: the certificate of the third commits the
  // first two at once, the first more than the view window below it.
  auto node = genesis_node("stretch");
  ConsensusWorker& w = node->worker();
  ChainFactory f(testing::funded_genesis_state());
  f.extend(four());
  f.extend(four(), {}, 1998);
  f.extend(four());
  ASSERT_EQ(f.block(2).header().view - f.block(1).header().view, 1999u);
  for (std::uint64_t h = 1; h <= 3; ++h) {
    auto done = testing::deliver_certified(w, f, h);
    ASSERT_TRUE(done) << "height " << h << ": " << done.error();
  }
  EXPECT_EQ(w.committed_height(), 2u);
  for (std::uint64_t h = 1; h <= 2; ++h) EXPECT_EQ(load_block_by_height(node->dir(), h).value(), f.block(h));
  EXPECT_EQ(live_root(*node), f.state_after(2).state_root());
}

TEST_F(WorkerTest, ALateFourthVoteRewritesOnlyItsCertificateFile) {
  auto node = genesis_node("late");
  ConsensusWorker& w = node->worker();
  ChainFactory f(testing::funded_genesis_state());
  feed(w, f, 1, 1);
  f.extend(four());
  testing::deliver_block(w, f.block(2));
  for (std::uint8_t v = 1; v <= 3; ++v) ASSERT_TRUE(w.on_vote(testing::signed_vote(f.block(2), v)));
  ASSERT_EQ(w.committed_height(), 1u);

  const auto before = testing::snapshot_files(node->dir());
  const std::uint64_t view_before = w.view();
  auto late = w.on_vote(testing::signed_vote(f.block(2), 4));
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((*late)->signatures.size(), 4u);
  EXPECT_TRUE(verify_qc(**late, four()));
  EXPECT_EQ(testing::changed_files(before, testing::snapshot_files(node->dir())),
            std::vector<std::string>{"qcs/000000000002.qc"});
  EXPECT_EQ(w.committed_height(), 1u);
  EXPECT_EQ(w.view(), view_before);
}

// Every validator that forms a certificate gossips its own, and every peer relays each: a follower
// takes the same view's certificate a dozen times over, and a file rewritten and synced for each kept
// a node on a busy disk from keeping up with the chain. Only one that says more is written again.
TEST_F(WorkerTest, ACertificateIsArchivedAgainOnlyWhenItSaysMore) {
  auto node = genesis_node("archive", setup_for(5));
  ConsensusWorker& w = node->worker();
  ChainFactory f(testing::funded_genesis_state());
  feed(w, f, 1, 1);
  f.extend(four());
  testing::deliver_block(w, f.block(2));
  int writes = 0;
  w.set_write_hook([&](WorkerWrite kind, WritePhase phase) -> std::optional<StorageError> {
    if (kind == WorkerWrite::kCertificate && phase == WritePhase::kBefore) ++writes;
    return std::nullopt;
  });
  const struct {
    const char* what;
    QuorumCertificate qc;
    int written;
  } steps[] = {
      {"first of its view", testing::sign_qc(f.block(2), testing::committee_of({1, 2, 3})), 1},
      {"the same again", testing::sign_qc(f.block(2), testing::committee_of({1, 2, 3})), 0},
      {"other three signers", testing::sign_qc(f.block(2), testing::committee_of({2, 3, 4})), 0},
      {"four signers", testing::sign_qc(f.block(2), four(), 1), 1},
      {"three after four", testing::sign_qc(f.block(2), testing::committee_of({1, 2, 4})), 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    writes = 0;
    const auto taken = w.take_gossip_qc(step.qc);
    EXPECT_EQ(taken.verdict, ConsensusWorker::GossipVerdict::kAccepted) << taken.text;
    EXPECT_EQ(writes, step.written);
  }
  EXPECT_EQ(w.committed_height(), 1u);
}

// A follower takes each proposal from every peer it has. A copy of a block it holds is adopted as the
// first was, with nothing executed or written again, also once the block has committed (the copy
// was executed on the committed state then, and refused for its state root).
TEST_F(WorkerTest, ACopyOfAKnownBlockIsAdoptedWithoutWork) {
  auto node = genesis_node("copies", setup_for(5));
  ConsensusWorker& w = node->worker();
  ChainFactory f(testing::funded_genesis_state());
  int writes = 0;
  w.set_write_hook([&](WorkerWrite, WritePhase phase) -> std::optional<StorageError> {
    if (phase == WritePhase::kBefore) ++writes;
    return std::nullopt;
  });
  const struct {
    const char* what;
    std::uint64_t from, to;  // blocks delivered with their certificates before the copy comes
  } cases[] = {{"pending in the tree", 1, 2}, {"committed", 3, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    feed(w, f, c.from, c.to);
    writes = 0;
    const auto copy = w.admit_proposal(f.block(2), f.block(2).header().timestamp, "127.0.0.1:9");
    EXPECT_EQ(copy.outcome, ConsensusWorker::Admission::kAdopted) << copy.text;
    EXPECT_EQ(writes, 0);
  }
  EXPECT_GE(w.committed_height(), 2u);
}

// --- the commit pipeline --------------------------------------------------------------------------

struct CadenceRow {
  std::uint64_t height;
  bool utxo_snapshot, utxo_log, accounts, staking;
};

std::string cadence_of(const std::vector<std::string>& changed) {
  auto has = [&](std::string_view p) { return std::find(changed.begin(), changed.end(), p) != changed.end(); };
  std::string out;
  for (auto [name, path] : {std::pair{"snapshot", "state/utxo_set.snapshot"}, {"log", "state/utxo.wal"},
                            {"accounts", "state/accounts.snapshot"}, {"staking", "state/staking.snapshot"},
                            {"meta", "meta/chain.meta"}}) {
    if (has(path)) out += std::string(out.empty() ? "" : " ") + name;
  }
  const bool qc = std::any_of(changed.begin(), changed.end(), [](const std::string& p) { return p.starts_with("qcs/"); });
  if (qc) out += " qc";
  return out;
}

std::string expected_cadence(const CadenceRow& r) {
  std::string out;
  for (auto [on, name] : {std::pair{r.utxo_snapshot, "snapshot"}, {r.utxo_log, "log"}, {r.accounts, "accounts"},
                          {r.staking, "staking"}}) {
    if (on) out += std::string(out.empty() ? "" : " ") + name;
  }
  return out + (out.empty() ? "" : " ") + "meta qc";
}

// Commits heights from..to one at a time (each by the certificate of the next block) and checks
// which state files each commit changed, and what chain.meta then holds.
void check_cadence(TestNode& node, ChainFactory& f, const std::vector<CadenceRow>& rows) {
  ConsensusWorker& w = node.worker();
  // The first block to commit must be held already.
  while (f.tip_height() < rows.front().height) f.extend(w.committee());
  ASSERT_TRUE(testing::deliver_certified(w, f, rows.front().height));
  for (const CadenceRow& row : rows) {
    SCOPED_TRACE(fmt::format("height {}", row.height));
    ASSERT_EQ(w.committed_height() + 1, row.height);
    const auto before = testing::snapshot_files(node.dir());
    while (f.tip_height() < row.height + 1) f.extend(w.committee());
    auto done = testing::deliver_certified(w, f, row.height + 1);
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(w.committed_height(), row.height);
    EXPECT_EQ(cadence_of(testing::changed_files(before, testing::snapshot_files(node.dir()))), expected_cadence(row));
    // chain.meta: the higher of the node's highest certificate (here the one that committed the
    // block) and the block's justify, the block's height, and the greater view.
    const ChainMeta meta = load_chain_meta(node.dir()).value().value();
    EXPECT_EQ(meta.highest_qc, f.certify(row.height + 1, w.committee()));
    EXPECT_EQ(meta.height, row.height);
    EXPECT_EQ(meta.view, f.block(row.height + 1).header().view);
    EXPECT_EQ(meta.genesis_hash, build_genesis().value().hash);
  }
}

TEST_F(WorkerTest, CommitCadenceOfTheStateFiles) {
  // Two candidates whose unbonding stakes are released at height 13.
  const Hash512 a = testing::validator_id(11), b = testing::validator_id(12);
  const std::vector<Candidate> unbonding = {
      Candidate{a, testing::validator(11).public_key, kMinStake, 0, CandidateStatus::unbonding(13)},
      Candidate{b, testing::validator(12).public_key, 2 * kMinStake, 0, CandidateStatus::unbonding(13)},
  };
  auto node = genesis_node("cadence", setup_for(), testing::pool_record(four(), 1000, unbonding));
  ChainFactory f(testing::funded_genesis_state());
  std::vector<StakeRelease> releases{{a, kMinStake}, {b, 2 * kMinStake}};
  std::sort(releases.begin(), releases.end(), [](auto& x, auto& y) { return x.validator_id < y.validator_id; });
  f.release_at(13, releases);
  std::vector<CadenceRow> rows;
  for (std::uint64_t h = 1; h <= 10; ++h) rows.push_back({h, true, false, true, true});
  rows.push_back({11, false, true, false, false});
  rows.push_back({12, false, true, false, false});
  rows.push_back({13, true, true, false, true});  // releases: a snapshot, and the log goes
  check_cadence(*node, f, rows);
  EXPECT_EQ(live_root(*node), f.state_after(13).state_root());

  // Around the hundredth height, from a directory already at 97.
  ChainFactory g(testing::funded_genesis_state());
  g.set_signing(false);
  for (int i = 0; i < 97; ++i) g.extend(four());
  g.set_signing(true);
  const DataDir d = fresh("cadence100");
  testing::init_data_dir_at(d, g, 97, four());
  TestNode late(d, setup_for());
  ASSERT_EQ(late.worker().committed_height(), 97u);
  check_cadence(late, g, {{98, false, true, false, false},
                          {99, false, true, false, false},
                          {100, true, true, true, true},
                          {101, false, true, false, false}});
}

// Commits stopped by a failed write: the text is returned, nothing of the block reaches the live
// state, and the next trigger commits the same block; the chain ends where a run without faults
// ends, with one log record per height, and a restart replays the log cleanly.
TEST_F(WorkerTest, AFailedCommitWriteIsRetriedWithTheSameBlock) {
  struct Case {
    std::string name;
    WorkerWrite kind;
    std::uint64_t height;  // the block whose commit fails
    int failures;          // consecutive triggers that fail
    const char* text;
  };
  const std::vector<Case> cases = {
      {"block body", WorkerWrite::kBlockBody, 12, 1, worker_text::kCommitStoreFailed},
      {"log append", WorkerWrite::kUtxoLog, 12, 1, worker_text::kCommitLogFailed},
      {"log append, twice", WorkerWrite::kUtxoLog, 12, 2, worker_text::kCommitLogFailed},
      {"snapshot", WorkerWrite::kUtxoSnapshot, 10, 1, worker_text::kCommitSnapshotFailed},
      {"chain.meta", WorkerWrite::kChainMeta, 12, 1, worker_text::kCommitMetaFailed},
      {"chain.meta, twice", WorkerWrite::kChainMeta, 12, 2, worker_text::kCommitMetaFailed},
  };
  constexpr std::uint64_t kEnd = 15;
  ChainFactory f(testing::funded_genesis_state());
  for (std::uint64_t k = 0; k <= kEnd; ++k) f.extend(four());
  const StorageError injected = StorageError::io(std::make_error_code(std::errc::io_error), "fallo inyectado");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FaultPlan plan;
    auto node = genesis_node(c.name);
    ConsensusWorker& w = node->worker();
    w.set_write_hook(plan.hook());
    feed(w, f, 1, c.height);
    ASSERT_EQ(w.committed_height(), c.height - 1);

    plan.fail_next(c.kind, c.failures);
    for (int i = 0; i < c.failures; ++i) {
      auto failed = testing::deliver_certified(w, f, c.height + 1 + i);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error(), fmt::format(fmt::runtime(c.text), injected));
      EXPECT_EQ(w.committed_height(), c.height - 1);
      EXPECT_EQ(live_root(*node), f.state_after(c.height - 1).state_root());
    }
    EXPECT_EQ(plan.failures(), c.failures);
    feed(w, f, c.height + 1 + c.failures, kEnd + 1);
    EXPECT_EQ(w.committed_height(), kEnd);
    EXPECT_EQ(live_root(*node), f.state_after(kEnd).state_root());

    const WalScan scan = scan_utxo_wal(testing::read_raw(utxo_wal_path(node->dir())));
    std::vector<std::uint64_t> logged;
    for (const auto& r : scan.records) logged.push_back(r.stored_height);
    EXPECT_EQ(logged, (std::vector<std::uint64_t>{11, 12, 13, 14, 15}));

    Storage storage = Storage::open(node->dir()).value();
    auto loaded = load_utxo_state(storage);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->replay.applied, 5u);
    EXPECT_EQ(loaded->covered_height, kEnd);
    node->restart();
    EXPECT_EQ(node->worker().committed_height(), kEnd);
    EXPECT_EQ(live_root(*node), f.state_after(kEnd).state_root());
  }
}

// The cost of a commit follows the block: the ledger state is never copied, also not for a commit
// whose write fails and is taken back.
TEST_F(WorkerTest, ACommitNeverCopiesTheLedgerState) {
  auto node = genesis_node("copies");
  ConsensusWorker& w = node->worker();
  testing::FaultPlan plan;
  w.set_write_hook(plan.hook());
  ChainFactory f(testing::funded_genesis_state());
  for (int i = 0; i < 14; ++i) f.extend(four());
  for (std::uint64_t k = 1; k <= 14; ++k) {
    SCOPED_TRACE(k);
    if (k == 9) plan.fail_next(WorkerWrite::kChainMeta, 1);  // the commit of 8 fails once
    const std::uint64_t before = StateCopyTally::copies_on_this_thread();
    const std::uint64_t committed_before = w.committed_height();
    (void)testing::deliver_certified(w, f, k);
    const std::uint64_t copies = StateCopyTally::copies_on_this_thread() - before;
    const std::uint64_t committed = w.committed_height() - committed_before;
    EXPECT_EQ(copies, 0u);
    EXPECT_EQ(committed, k == 1 || k == 9 ? 0u : k == 10 ? 2u : 1u);
  }
  EXPECT_EQ(live_root(*node), f.state_after(13).state_root());
}

// The account store after every commit equals a rebuild from the live state, across transfers,
// released stakes, a failed write taken back and a restart: it is rebuilt once, then follows the
// blocks.
TEST_F(WorkerTest, TheAccountStoreFollowsCommitsAsARebuildWould) {
  const Hash512 a = testing::validator_id(11), b = testing::validator_id(12);
  const std::vector<Candidate> unbonding = {
      Candidate{a, testing::validator(11).public_key, kMinStake, 0, CandidateStatus::unbonding(13)},
      Candidate{b, testing::validator(12).public_key, 2 * kMinStake, 0, CandidateStatus::unbonding(13)},
  };
  auto node = genesis_node("accounts", setup_for(), testing::pool_record(four(), 1000, unbonding));
  testing::FaultPlan plan;
  node->worker().set_write_hook(plan.hook());
  ChainFactory f(testing::funded_genesis_state());
  std::vector<StakeRelease> releases{{a, kMinStake}, {b, 2 * kMinStake}};
  std::sort(releases.begin(), releases.end(), [](auto& x, auto& y) { return x.validator_id < y.validator_id; });
  f.release_at(13, releases);
  auto expect_rebuilt = [&](std::uint64_t height) {
    SCOPED_TRACE(height);
    auto accounts = node->accounts_cell->lock().value();
    AccountStore rebuilt = *accounts;
    rebuilt.rebuild_from_utxos(*node->utxo_cell->lock().value(), height);
    EXPECT_EQ(accounts->accounts(), rebuilt.accounts());
    EXPECT_EQ(accounts->total_balance(), rebuilt.total_balance());
    EXPECT_EQ(accounts->height(), height);
  };

  feed(node->worker(), f, 1, 11);
  expect_rebuilt(10);
  for (std::uint64_t h = 12; h <= 16; ++h) {
    // Each block moves coins between the test wallets, including to a wallet that owned nothing.
    f.extend(four(), {transfer(f, static_cast<std::uint8_t>(1 + h % 4), static_cast<std::uint8_t>(1 + (h + 1) % 4),
                               (h - 10) * kBrenmarPerVeko),
                      transfer(f, static_cast<std::uint8_t>(1 + (h + 2) % 4), 9, kBrenmarPerVeko)});
    if (h == 14) {
      plan.fail_next(WorkerWrite::kChainMeta, 1);  // the commit of 13 fails once and is taken back
      ASSERT_FALSE(testing::deliver_certified(node->worker(), f, h));
      expect_rebuilt(12);
    }
    feed(node->worker(), f, h, h);
    expect_rebuilt(h - 1);
  }
  EXPECT_EQ(node->accounts_cell->lock().value()->get(testing::wallet(9).address)->balance, 4 * kBrenmarPerVeko);
  node->restart();
  feed(node->worker(), f, 17, 18);
  expect_rebuilt(17);
}

// A block this node voted for or adopted is written once: at commit its file is the pending file
// under a second name. A pending file holding another encoding of the same block (the block hash
// does not cover signatures) is not taken; the committed block is written itself.
TEST_F(WorkerTest, ACommittedBlockFileIsItsPendingFile) {
  auto node = genesis_node("linked");
  ConsensusWorker& w = node->worker();
  ChainFactory f(testing::funded_genesis_state());
  feed(w, f, 1, 2);
  auto inode = [](const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const Block two = f.block(2);  // a copy: the factory's list grows
  const ino_t pending_two = inode(pending_block_path(node->dir(), two.hash()));
  ASSERT_NE(pending_two, 0u);
  feed(w, f, 3, 3);
  EXPECT_EQ(inode(block_file_path(node->dir(), two.hash())), pending_two);
  EXPECT_EQ(inode(pending_block_path(node->dir(), two.hash())), 0u);
  EXPECT_EQ(load_block_by_height(node->dir(), 2).value(), two);

  // Block 3 with another coinbase extra: the same hash, other bytes.
  const Block three = f.block(3);
  const TxOutput& paid = three.coinbase().outputs().front();
  std::vector<Transaction> txs = three.transactions();
  txs.front() = Transaction::coinbase(3, paid.amount, paid.recipient, as_bytes(std::string_view("otro"))).value();
  const Block other = Block::create(three.header(), std::move(txs)).value();
  ASSERT_EQ(other.hash(), three.hash());
  ASSERT_NE(other, three);
  ASSERT_TRUE(save_pending_block(node->dir(), other));
  feed(w, f, 4, 4);
  EXPECT_EQ(w.committed_height(), 3u);
  EXPECT_EQ(load_block_by_height(node->dir(), 3).value(), three);

  // What the node remembers of a pending file it wrote names that file only for the very block it
  // wrote: another encoding under the same hash is written itself, not linked.
  const Block four = f.block(4);
  std::vector<Transaction> four_txs = four.transactions();
  const TxOutput& paid4 = four.coinbase().outputs().front();
  four_txs.front() = Transaction::coinbase(4, paid4.amount, paid4.recipient, as_bytes(std::string_view("otro"))).value();
  const Block other_four = Block::create(four.header(), std::move(four_txs)).value();
  const DataDir d = fresh("remembered");
  const PendingWrite wrote_other = save_pending_block(d, other_four).value();
  ASSERT_TRUE(store_block_body(d, four, &wrote_other));
  EXPECT_NE(inode(block_file_path(d, four.hash())), inode(pending_block_path(d, four.hash())));
  EXPECT_EQ(decode_block(read_checked_file(block_file_path(d, four.hash())).value()).value(), four);
  std::filesystem::remove(block_file_path(d, four.hash()));
  const PendingWrite wrote_four = save_pending_block(d, four).value();
  ASSERT_TRUE(store_block_body(d, four, &wrote_four));
  EXPECT_EQ(inode(block_file_path(d, four.hash())), inode(pending_block_path(d, four.hash())));
}

// The stored certificate names X (height c + 1), the lock names its child Y, and only pending/
// holds X and Y: the restarted node commits X, holds Y, and builds on Y.
TEST_F(WorkerTest, RestartCommitsTheBlockTheStoredCertificateNames) {
  ChainFactory f(testing::funded_genesis_state());
  for (int i = 0; i < 5; ++i) f.extend(four());
  const Block& x = f.block(4);
  const Block& y = f.block(5);
  const DataDir d = fresh("restart");
  testing::init_data_dir_at(d, f, 3, four());
  const Hash512 genesis = build_genesis().value().hash;
  ASSERT_TRUE(save_chain_meta(d, ChainMeta{f.certify(4, four()), genesis, 3, 4}));
  ASSERT_TRUE(write_safety_state(d, SafetyState{5, f.certify(5, four())}));
  ASSERT_TRUE(save_pending_block(d, x));
  ASSERT_TRUE(save_pending_block(d, y));
  // Left-overs: a block at a committed height, and a file that is not a block.
  ChainFactory other(testing::funded_genesis_state());
  other.extend(four());
  other.extend(four());
  const Block stale = other.sibling(four(), 9, 7);
  ASSERT_TRUE(save_pending_block(d, stale));
  testing::write_raw(pending_dir_path(d) / (hash512("x").to_hex() + ".dat"), Bytes(100, 1));

  TestNode node(d, setup_for());
  ConsensusWorker& w = node.worker();
  EXPECT_EQ(w.high_qc(), f.certify(5, four()));
  EXPECT_EQ(w.committed_height(), 4u);
  EXPECT_EQ(load_block_by_height(d, 4).value(), x);
  EXPECT_EQ(live_root(node), f.state_after(4).state_root());
  ASSERT_NE(w.find_block(y.hash()), nullptr);
  EXPECT_FALSE(WorkerAccess::block_tree(w).is_committed(y.hash()));
  EXPECT_EQ(testing::list_files(pending_dir_path(d)), std::vector<std::string>{y.hash().to_hex() + ".dat"});

  const Block& z = f.extend(four());
  EXPECT_TRUE(check_safe_node(WorkerAccess::safety(w), z));
  ASSERT_TRUE(testing::deliver_certified(w, f, 6));
  EXPECT_EQ(w.committed_height(), 5u);
}

// A crash between a commit's UTXO write and its chain.meta: the state the node loads holds one
// block more than chain.meta names; the restart finishes that commit instead of applying it twice.
TEST_F(WorkerTest, RestartFinishesACommitWhoseStateReachedTheDisk) {
  auto node = genesis_node("ahead");
  ConsensusWorker& w = node->worker();
  testing::FaultPlan plan;
  w.set_write_hook(plan.hook());
  ChainFactory f(testing::funded_genesis_state());
  feed(w, f, 1, 11);
  // Block 12 spends an output, so applying it a second time would fail.
  f.extend(four(), {transfer(f, 3, 4, 7 * kBrenmarPerVeko)});
  feed(w, f, 12, 12);
  f.extend(four());
  plan.fail_next(WorkerWrite::kChainMeta, 1);
  ASSERT_FALSE(testing::deliver_certified(w, f, 13));  // 12 is in the log, chain.meta still says 11
  node->restart();
  EXPECT_EQ(node->worker().committed_height(), 12u);
  EXPECT_EQ(load_chain_meta(node->dir()).value()->height, 12u);
  EXPECT_EQ(live_root(*node), f.state_after(12).state_root());
  feed(node->worker(), f, 13, 15);
  EXPECT_EQ(live_root(*node), f.state_after(14).state_root());
}

TEST_F(WorkerTest, RetentionPruningRunsAtItsIntervalAboveTheRetention) {
  for (PruningMode mode : {PruningMode::kPruning, PruningMode::kArchival}) {
    SCOPED_TRACE(static_cast<int>(mode));
    NodeSetup setup = setup_for();
    setup.pruning = PruningConfig{5, 4, mode};  // due at 8 (above 5, a multiple of 4), not at 4
    auto node = genesis_node(fmt::format("pruning{}", static_cast<int>(mode)), setup);
    ChainFactory f(testing::funded_genesis_state());
    ::testing::internal::CaptureStdout();
    feed(node->worker(), f, 1, 9);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(node->worker().committed_height(), 8u);
    const std::string line =
        "  [Poda 31 Días] Bloques anteriores a #3 podados (3 bloques liberados). Cabeceras preservadas.\n";
    EXPECT_EQ(out.find(line) != std::string::npos, mode == PruningMode::kPruning);
    EXPECT_EQ(out.find("[Poda"), out.rfind("[Poda"));
    auto pruned = load_block_by_height(node->dir(), 2);
    EXPECT_EQ(!pruned && pruned.error().kind() == StorageError::Kind::kBlockPruned, mode == PruningMode::kPruning);
    EXPECT_TRUE(load_header_by_height(node->dir(), 2));
    EXPECT_TRUE(load_block_by_height(node->dir(), 3));
  }
}

// --- gossip, timeouts and equivocation --------------------------------------------------------------

TEST_F(WorkerTest, GossipedGenesisCertificateIsRefused) {
  auto node = genesis_node("gossip");
  auto got = node->worker().on_gossip_qc(QuorumCertificate::genesis());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "QC génesis no es aceptable vía gossip");
}

TEST_F(WorkerTest, TimeoutVotesAndCertificates) {
  {
    auto outsider = genesis_node("outsider", setup_for(9));
    auto vote = outsider->worker().make_timeout_vote();
    ASSERT_FALSE(vote);
    EXPECT_EQ(vote.error().message(), fmt::format("Violación de regla SafeNode BFT: El nodo {} no pertenece al comité "
                                                  "validador activo",
                                                  testing::validator_id(9)));
  }
  auto node = genesis_node("timeouts");
  ConsensusWorker& w = node->worker();
  auto own = w.make_timeout_vote();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->view, 1u);
  EXPECT_EQ(own->high_qc_view, 0u);
  EXPECT_TRUE(own->verify(four()));

  ASSERT_EQ(w.on_timeout_vote(*own).value(), std::nullopt);
  ASSERT_EQ(w.on_timeout_vote(testing::signed_timeout_vote(1, 0, 2)).value(), std::nullopt);
  ASSERT_EQ(w.on_timeout_vote(testing::signed_timeout_vote(1, 0, 2)).value(), std::nullopt);  // repeat: ignored
  auto tc = w.on_timeout_vote(testing::signed_timeout_vote(1, 0, 3));
  ASSERT_TRUE(tc && *tc);
  EXPECT_EQ((*tc)->entries.size(), 3u);
  EXPECT_EQ(w.view(), 2u);
  auto larger = w.on_timeout_vote(testing::signed_timeout_vote(1, 0, 4));
  ASSERT_TRUE(larger && *larger);
  EXPECT_EQ((*larger)->entries.size(), 4u);

  auto certificate = [](std::uint64_t view, std::initializer_list<std::uint8_t> voters) {
    TimeoutCertificate c{view, {}};
    for (std::uint8_t v : voters) {
      TimeoutVote tv = testing::signed_timeout_vote(view, 0, v);
      c.entries.push_back({tv.validator_id, tv.high_qc_view, tv.signature});
    }
    return c;
  };
  ASSERT_TRUE(w.on_timeout_certificate(certificate(7, {1, 2, 3})));
  EXPECT_EQ(w.view(), 8u);
  ASSERT_TRUE(w.on_timeout_certificate(certificate(3, {2, 3, 4})));  // older: checked, view stays
  EXPECT_EQ(w.view(), 8u);
  TimeoutCertificate forged = certificate(20, {1, 2, 3});
  forged.entries[1].signature[10] ^= 1;
  auto refused = w.on_timeout_certificate(forged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ConsensusError::Kind::kInvalidQc);
  EXPECT_EQ(w.view(), 8u);

  // Timeout votes of views long over are dropped once the view has moved 1000 past them.
  ASSERT_EQ(WorkerAccess::block_tree(w).timeout_vote_count(1), 4u);
  WorkerAccess::set_view(w, 1001);
  (void)w.on_timeout_vote(testing::signed_timeout_vote(1001, 0, 1));
  EXPECT_EQ(WorkerAccess::block_tree(w).timeout_vote_count(1), 4u);
  WorkerAccess::set_view(w, 1002);
  (void)w.on_timeout_vote(testing::signed_timeout_vote(1002, 0, 1));
  EXPECT_EQ(WorkerAccess::block_tree(w).timeout_vote_count(1), 0u);
  EXPECT_EQ(WorkerAccess::block_tree(w).timeout_vote_count(1001), 1u);
}

// The end of a view as the pacemaker asks for it: a member signs its timeout vote for the view, the
// vote is counted with the others' (and may complete their certificate), and the view moves on;
// a node outside the committee signs nothing and moves on all the same. The view never wraps.
TEST_F(WorkerTest, TimingOutAViewCountsTheOwnVoteAndMovesOn) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    std::string name;
    std::uint8_t key;
    std::uint64_t view;                 // the view that times out
    std::vector<std::uint8_t> earlier;  // members whose timeout votes for it came in first
    bool votes;
    std::size_t certificate_entries;  // 0: no certificate
    std::uint64_t next;
  };
  // A member moves on by its own vote alone only with votes of more weight than any faulty set
  // (one member of four) for the view; the first to time out stays, and repeats its vote later.
  const std::vector<Row> rows = {
      {"first member to time out", 1, 1, {}, true, 0, 1},
      {"the second member to time out", 1, 1, {2}, true, 0, 2},
      {"the vote that completes the quorum", 1, 1, {2, 3}, true, 3, 2},
      {"the vote after the quorum", 1, 5, {2, 3, 4}, true, 4, 6},
      {"observer", 9, 1, {}, false, 0, 2},
      {"the last view", 1, kLast, {}, true, 0, kLast},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    auto node = genesis_node(fmt::format("timeout-{}", i), setup_for(row.key));
    ConsensusWorker& w = node->worker();
    WorkerAccess::set_view(w, row.view);
    for (std::uint8_t voter : row.earlier) {
      ASSERT_TRUE(w.on_timeout_vote(testing::signed_timeout_vote(row.view, 0, voter)).has_value());
    }
    WorkerAccess::set_view(w, row.view);  // the others' certificate may have moved it already

    const ConsensusWorker::ViewTimeout t = w.time_out_view();
    EXPECT_EQ(t.ended, row.view);
    EXPECT_EQ(t.leader, four().leader(row.view).validator_id);
    ASSERT_EQ(t.vote.has_value(), row.votes);
    if (t.vote) {
      EXPECT_EQ(t.vote->view, row.view);
      EXPECT_EQ(t.vote->validator_id, testing::validator_id(row.key));
      EXPECT_TRUE(t.vote->verify(four()).has_value());
    }
    EXPECT_EQ(WorkerAccess::block_tree(w).timeout_vote_count(row.view), row.earlier.size() + (row.votes ? 1 : 0));
    ASSERT_EQ(t.certificate.has_value(), row.certificate_entries != 0);
    if (t.certificate) {
      EXPECT_EQ(t.certificate->view, row.view);
      EXPECT_EQ(t.certificate->entries.size(), row.certificate_entries);
      EXPECT_TRUE(t.certificate->verify(four()).has_value());
    }
    EXPECT_EQ(t.view, row.next);
    EXPECT_EQ(w.view(), row.next);
  }
}

TEST_F(WorkerTest, AProposalForALaterViewIsHeldUntilTheViewBeforeItIsLeft) {
  // Committee 1..4; view v is led by member v mod 4 + 1. Block 1 (view 1) is certified, so a
  // member is in view 2, led by member 3. Member 4 leads view 3 and, holding the certificate of
  // view 1, proposes at once a valid block at view 3 on it, ahead of member 3's block at view 2.
  auto node = genesis_node("rushed");
  ConsensusWorker& w = node->worker();
  ChainFactory f(testing::funded_genesis_state());
  feed(w, f, 1, 1);
  ASSERT_EQ(w.view(), 2u);
  const Block rushed = f.extend(four(), {}, 1);
  const Block honest = f.sibling(four(), 2, 9);
  ASSERT_EQ(rushed.header().view, 3u);
  ASSERT_EQ(rushed.header().proposer, testing::validator_id(4));
  ASSERT_EQ(honest.header().proposer, testing::validator_id(3));
  const std::uint64_t now = rushed.header().timestamp;

  ASSERT_EQ(w.take_vote(testing::signed_vote(rushed, 4)).verdict, ConsensusWorker::GossipVerdict::kAccepted);
  auto first = w.admit_proposal(rushed, now, "node4");
  EXPECT_EQ(first.outcome, ConsensusWorker::Admission::kHeld);
  EXPECT_EQ(w.view(), 2u);
  EXPECT_FALSE(WorkerAccess::safety(w).state.last_voted_view > 1u);
  // The leader of view 2 is not skipped.
  ASSERT_EQ(w.take_vote(testing::signed_vote(honest, 3)).verdict, ConsensusWorker::GossipVerdict::kAccepted);
  EXPECT_TRUE(w.release_held(now).empty());
  auto second = w.admit_proposal(honest, now, "node3");
  ASSERT_EQ(second.outcome, ConsensusWorker::Admission::kVoted) << second.text;
  EXPECT_EQ(second.vote->view, 2u);
  // Once view 2 is certified the held block is looked at again, and refused: its certificate is
  // older than the one the member is locked on.
  ASSERT_TRUE(w.on_gossip_qc(testing::sign_qc(honest, four())));
  auto released = w.release_held(now);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].outcome, ConsensusWorker::Admission::kRefused);
  EXPECT_NE(released[0].text.find("SafeNode rechazado"), std::string::npos) << released[0].text;
}

// A member that voted for the block of view 2 is in view 3 without having left view 2: it may
// not vote for view 3's proposal, which it holds. A leader that sent its block to this member alone
// gets the others to time view 2 out; their timeout certificate, or the timeout votes that make it,
// must still count here (view 2 is below this member's view, but not left), and the held proposal
// of view 3 is then voted for at once.
TEST_F(WorkerTest, TheTimeoutsOfAViewLeftOnlyByAVoteStillLeaveIt) {
  struct Case {
    std::string name;
    bool certificate;  // the timeout certificate; else the three timeout votes that make it
  };
  for (const Case& c : {Case{"timeout certificate", true}, Case{"timeout votes", false}}) {
    SCOPED_TRACE(c.name);
    auto node = genesis_node("late-block-" + std::to_string(c.certificate));
    ConsensusWorker& w = node->worker();
    ChainFactory f(testing::funded_genesis_state());
    feed(w, f, 1, 1);
    const Block late = f.extend(four());          // view 2, led by member 3, sent to this member only
    const Block next = f.sibling(four(), 3, 9);   // view 3, led by member 4, on the same certificate
    const std::uint64_t now = next.header().timestamp;
    ASSERT_EQ(w.take_vote(testing::signed_vote(late, 3)).verdict, ConsensusWorker::GossipVerdict::kAccepted);
    ASSERT_EQ(w.admit_proposal(late, now, "node3").outcome, ConsensusWorker::Admission::kVoted);
    ASSERT_EQ(w.view(), 3u);
    ASSERT_FALSE(w.left_view_before(3));
    ASSERT_EQ(w.take_vote(testing::signed_vote(next, 4)).verdict, ConsensusWorker::GossipVerdict::kAccepted);
    ASSERT_EQ(w.admit_proposal(next, now, "node4").outcome, ConsensusWorker::Admission::kHeld);

    TimeoutCertificate tc{2, {}};
    for (std::uint8_t v : {2, 3, 4}) {
      const TimeoutVote vote = testing::signed_timeout_vote(2, 1, v);
      tc.entries.push_back({vote.validator_id, vote.high_qc_view, vote.signature});
      if (!c.certificate) {
        EXPECT_EQ(w.take_timeout_vote(vote).verdict, ConsensusWorker::GossipVerdict::kAccepted);
      }
    }
    if (c.certificate) {
      EXPECT_EQ(w.take_timeout_certificate(tc).verdict, ConsensusWorker::GossipVerdict::kAccepted);
    }
    EXPECT_TRUE(w.left_view_before(3));
    auto released = w.release_held(now);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].outcome, ConsensusWorker::Admission::kVoted) << released[0].text;
    EXPECT_EQ(w.view(), 4u);
    // View 2 is left now: its timeouts move nothing and are not checked again.
    const std::uint64_t checks = w.signature_checks();
    EXPECT_EQ(w.take_timeout_certificate(tc).verdict, ConsensusWorker::GossipVerdict::kIgnored);
    EXPECT_EQ(w.take_timeout_vote(testing::signed_timeout_vote(2, 1, 3)).verdict, ConsensusWorker::GossipVerdict::kIgnored);
    EXPECT_EQ(w.signature_checks(), checks);
  }
}

TEST_F(WorkerTest, TimeoutVotesOfMoreThanAFaultyWeightBringALaggingMemberToTheirView) {
  // Members of four, one of whom may be faulty: a view is left by a timeout only once two members
  // (this one included) have timed it out or a later one.
  auto node = genesis_node("view-sync");
  ConsensusWorker& w = node->worker();
  WorkerAccess::set_view(w, 5);
  EXPECT_FALSE(w.left_view_before(5));

  // Alone, member 1 stays in its view however often it times out, its vote repeated each time.
  for (int round = 0; round < 2; ++round) {
    const ConsensusWorker::ViewTimeout t = w.time_out_view();
    ASSERT_TRUE(t.vote.has_value());
    EXPECT_EQ(t.vote->view, 5u);
    EXPECT_EQ(w.view(), 5u);
  }
  EXPECT_FALSE(w.left_view_before(6));
  // Member 3 timed out view 9: with this member's vote for 5, two are past 5, so it leaves 5; one
  // member past 9 moves nothing further, it may be the faulty one.
  auto one = w.take_timeout_vote(testing::signed_timeout_vote(9, 0, 3));
  EXPECT_EQ(one.verdict, ConsensusWorker::GossipVerdict::kAccepted);
  EXPECT_FALSE(one.own_vote.has_value());  // its vote for 5 is out already
  EXPECT_EQ(w.view(), 6u);
  EXPECT_TRUE(w.left_view_before(6));
  EXPECT_FALSE(w.left_view_before(7));
  // Member 2 past view 40: now two are past 9. Member 1 times view 9 out itself and enters 10,
  // free to vote there.
  auto two = w.take_timeout_vote(testing::signed_timeout_vote(40, 0, 2));
  ASSERT_TRUE(two.own_vote.has_value());
  EXPECT_EQ(two.own_vote->view, 9u);
  EXPECT_TRUE(two.own_vote->verify(four()).has_value());
  EXPECT_FALSE(two.certificate.has_value());
  EXPECT_EQ(w.view(), 10u);
  EXPECT_TRUE(w.left_view_before(10));
  EXPECT_FALSE(w.left_view_before(11));
  // A third member past 40: member 1 joins them at once, and its vote completes their certificate.
  auto three = w.take_timeout_vote(testing::signed_timeout_vote(40, 0, 4));
  ASSERT_TRUE(three.own_vote.has_value());
  EXPECT_EQ(three.own_vote->view, 40u);
  ASSERT_TRUE(three.certificate.has_value());
  EXPECT_EQ(three.certificate->view, 40u);
  EXPECT_EQ(three.certificate->entries.size(), 3u);
  EXPECT_EQ(w.view(), 41u);
  EXPECT_TRUE(w.left_view_before(41));
}

TEST_F(WorkerTest, EquivocationIsReportedWithoutALocalPenalty) {
  auto node = genesis_node("equivocation");
  ConsensusWorker& w = node->worker();
  ChainFactory f(testing::funded_genesis_state());
  feed(w, f, 1, 1);
  const Block& a = f.extend(four());
  const Block b = f.sibling(four(), a.header().view, 7);
  ASSERT_NE(a.hash(), b.hash());
  testing::deliver_block(w, a);
  testing::deliver_block(w, b);

  const StakingSnapshot pool_before = node->staking_cell->lock().value()->to_snapshot();
  const Bytes file_before = testing::read_raw(staking_snapshot_path(node->dir()));
  const Hash512 voter = testing::validator_id(3);
  ASSERT_TRUE(w.on_vote(testing::signed_vote(a, 3)));

  ::testing::internal::CaptureStderr();
  auto second = w.on_vote(testing::signed_vote(b, 3));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), fmt::format("Error al procesar voto: Intento de doble voto por el validador: {}", voter));
  EXPECT_EQ(err, fmt::format("  ⚠ [Equivocación] El validador {} votó por dos bloques en la vista {}; evidencia "
                             "verificada (sin penalización local).\n",
                             voter, a.header().view));
  EXPECT_EQ(node->staking_cell->lock().value()->to_snapshot(), pool_before);
  EXPECT_EQ(testing::read_raw(staking_snapshot_path(node->dir())), file_before);

  // The same vote again is a double vote too, but no evidence of voting for two blocks.
  ::testing::internal::CaptureStderr();
  auto repeat = w.on_vote(testing::signed_vote(a, 3));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(repeat);
  EXPECT_EQ(repeat.error(), second.error());

  // Gossiped, the second vote comes back as evidence in the outcome, for the caller to report
  // within its bound on a peer's lines, and nothing is printed here.
  ::testing::internal::CaptureStderr();
  const ConsensusWorker::VoteOutcome gossiped = w.take_vote(testing::signed_vote(b, 3));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(gossiped.equivocation);
  EXPECT_EQ(gossiped.verdict, ConsensusWorker::GossipVerdict::kIgnored);
  EXPECT_EQ(gossiped.text, second.error());
  EXPECT_FALSE(w.take_vote(testing::signed_vote(a, 4)).equivocation);
}

// A message whose signatures fail is checked once per view: a copy of it (relayed again, or carried
// by another proposal) gets the same error without a check, and a forged second vote of a member
// that already voted is refused without an equivocation report. A new view checks again.
TEST_F(WorkerTest, AFailedSignatureIsCheckedOncePerView) {
  auto node = genesis_node("failures");
  ConsensusWorker& w = node->worker();
  ChainFactory f(testing::funded_genesis_state());
  feed(w, f, 1, 2);
  const Block& a = f.extend(four());
  const Block b = f.sibling(four(), a.header().view, 7);
  testing::deliver_block(w, a);
  ASSERT_TRUE(w.on_vote(testing::signed_vote(a, 3)));
  const std::uint64_t view = a.header().view;
  ASSERT_EQ(w.view(), view);

  auto flip = [](Bytes& signature) { signature[signature.size() / 2] ^= 1; };
  Vote forged_vote = testing::signed_vote(b, 3);  // the member voted for `a` in this view
  flip(forged_vote.signature);
  QuorumCertificate forged_qc = testing::sign_qc(a, four());
  flip(forged_qc.signatures[1].signature);
  TimeoutVote forged_timeout = testing::signed_timeout_vote(view, 0, 2);
  flip(forged_timeout.signature);
  TimeoutCertificate forged_tc{view, {}};
  for (std::uint8_t v : {1, 2, 3}) {
    TimeoutVote tv = testing::signed_timeout_vote(view, 0, v);
    forged_tc.entries.push_back({tv.validator_id, tv.high_qc_view, tv.signature});
  }
  flip(forged_tc.entries[2].signature);
  // A proposal of this view whose justify certificate was altered.
  BlockHeader header = f.extend(four()).header();
  flip(header.justify_qc.signatures[0].signature);
  const Block forged_justify = Block::create(header, f.block(f.tip_height()).transactions()).value();

  struct Case {
    std::string name;
    std::function<std::string()> deliver;  // the error text
  };
  const Case cases[] = {
      {"forged second vote of a member",
       [&] {
         auto r = w.on_vote(forged_vote);
         return r ? std::string() : r.error();
       }},
      {"forged gossiped certificate",
       [&] {
         auto r = w.on_gossip_qc(forged_qc);
         return r ? std::string() : r.error();
       }},
      {"forged timeout vote",
       [&] {
         auto r = w.on_timeout_vote(forged_timeout);
         return r ? std::string() : r.error().message();
       }},
      {"forged timeout certificate",
       [&] {
         auto r = w.on_timeout_certificate(forged_tc);
         return r ? std::string() : r.error().message();
       }},
      {"proposal with a forged justify certificate",
       [&] {
         auto r = w.validate_and_vote(forged_justify, {}, kBlockWeightLimit, header.timestamp);
         return r ? std::string() : r.error().message();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> errors;
    std::vector<std::uint64_t> checks;
    ::testing::internal::CaptureStderr();
    for (int copy = 0; copy < 3; ++copy) {
      const std::uint64_t before = w.signature_checks();
      errors.push_back(c.deliver());
      checks.push_back(w.signature_checks() - before);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // no equivocation report
    EXPECT_EQ(checks, (std::vector<std::uint64_t>{1, 0, 0}));
    EXPECT_FALSE(errors[0].empty());
    EXPECT_EQ(errors[1], errors[0]);
    EXPECT_EQ(errors[2], errors[0]);
    EXPECT_EQ(w.view(), view);
  }

  // The next view checks each message again, once.
  WorkerAccess::set_view(w, view + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ", next view");
    for (std::uint64_t want : {1u, 0u}) {
      const std::uint64_t before = w.signature_checks();
      EXPECT_FALSE(c.deliver().empty());
      EXPECT_EQ(w.signature_checks() - before, want);
    }
  }
}

// --- epochs and restarts ----------------------------------------------------------------------------

// What a proposal, vote or certificate stands on is told when this node lacks it, so that its
// sender can be asked for the blocks: a node with block 8 certified (7 committed) of a chain with an
// election at 10 hears of blocks past the election, which it cannot place until it has committed
// the election, and of a block whose parent it has not seen. What it can judge tells nothing.
TEST_F(WorkerTest, WhatAMessageStandsOnIsToldWhenTheNodeLacksIt) {
  auto node = genesis_node("lacks", setup_for(1), testing::pool_record(four(), 10));
  ConsensusWorker& w = node->worker();
  ChainFactory f(testing::funded_genesis_state());
  feed(w, f, 1, 8);
  ASSERT_EQ(w.committed_height(), 7u);
  while (f.tip_height() < 14) f.extend(four());
  const std::uint64_t now = f.block(14).header().timestamp;
  auto admitted = [&](std::uint64_t h) {
    auto r = w.admit_proposal(f.block(h), now);
    static constexpr const char* kNames[] = {"voted", "adopted", "held", "refused"};
    return std::pair<std::string, ConsensusWorker::Lacks>{kNames[static_cast<int>(r.outcome)], r.lacks};
  };
  auto verdict = [](ConsensusWorker::GossipVerdict v) {
    return std::string(v == ConsensusWorker::GossipVerdict::kAccepted  ? "accepted"
                       : v == ConsensusWorker::GossipVerdict::kIgnored ? "ignored"
                                                                        : "invalid");
  };
  auto certificate = [&](std::uint64_t h) {
    auto r = w.take_gossip_qc(f.certify(h, four()));
    return std::pair<std::string, ConsensusWorker::Lacks>{verdict(r.verdict), r.lacks};
  };
  auto vote = [&](const Vote& v) {
    auto r = w.take_vote(v);
    return std::pair<std::string, ConsensusWorker::Lacks>{verdict(r.verdict), r.lacks};
  };
  Vote nobodys = testing::signed_vote(f.block(14), 2);
  nobodys.validator_id = hash512(std::string_view("no member"));
  struct Row {
    std::string name;
    std::function<std::pair<std::string, ConsensusWorker::Lacks>()> run;
    std::string outcome;
    ConsensusWorker::Lacks lacks;
  };
  const Row rows[] = {
      {"a proposal past the election", [&] { return admitted(14); }, "refused", 13},
      {"a certificate past the election", [&] { return certificate(13); }, "ignored", 13},
      {"a vote past the election (kept)", [&] { return vote(testing::signed_vote(f.block(14), 2)); }, "accepted", 13},
      {"a vote of no member for a block past it", [&] { return vote(nobodys); }, "ignored", 13},
      {"a proposal whose parent is unknown", [&] { return admitted(10); }, "held", 9},
      // Its certificate came with the held proposal above it.
      {"a proposal on the certified tip", [&] { return admitted(9); }, "adopted", std::nullopt},
      {"a certificate of a block held", [&] { return certificate(9); }, "accepted", std::nullopt},
      {"a vote for a block held", [&] { return vote(testing::signed_vote(f.block(9), 3)); }, "accepted", std::nullopt},
      {"a certificate of a block it holds", [&] { return certificate(8); }, "accepted", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [outcome, lacks] = row.run();
    EXPECT_EQ(outcome, row.outcome);
    EXPECT_EQ(lacks, row.lacks);
  }
}

// Epochs of 10 blocks, eight candidates for four seats. Nodes restarted at 11, 14, 15 and 25 must
// take the elected committee from their pool, run the staking steps their pool file missed, draw
// the same beacon from stored headers, and so elect exactly what a node that never stopped elects.
// An election grows the committee from four (quorum 3) to seven (quorum 5). Two members may each be
// faulty in their committee; together they make certificates for two chains above the election:
// three signatures of the old committee for one, five of the new for the other. The committee
// before the election certifies no height above the boundary, so no member commits the first.
TEST_F(WorkerTest, AfterAnElectionOnlyTheElectedCommitteeCertifiesTheHeightsAboveTheBoundary) {
  const ValidatorSet old_committee = four();
  std::vector<Candidate> extra;
  for (std::uint8_t n = 5; n <= 7; ++n) {
    extra.push_back(Candidate{testing::validator_id(n), testing::validator(n).public_key, kMinStake, 0,
                              CandidateStatus::active()});
  }
  const StakingSnapshot pool = testing::pool_record(old_committee, 10, extra);
  std::vector<std::unique_ptr<TestNode>> nodes;
  for (std::uint8_t key : {2, 6}) {
    NodeSetup setup = setup_for(key);
    setup.cap = CommitteeCap{true, 64};
    nodes.push_back(genesis_node(fmt::format("member{}", key), setup, pool));
  }
  ChainFactory f(testing::funded_genesis_state());
  for (std::uint64_t k = 1; k <= 11; ++k) {
    for (auto& n : nodes) {
      while (f.tip_height() < k) f.extend(n->worker().committee());
      auto done = testing::deliver_certified(n->worker(), f, k);
      ASSERT_TRUE(done) << k << ": " << done.error();
    }
  }
  const ValidatorSet elected = nodes[0]->worker().committee();
  ASSERT_EQ(elected.size(), 7u);
  for (auto& n : nodes) {
    ConsensusWorker& w = n->worker();
    ASSERT_EQ(w.committed_height(), 10u);
    // Block 11 follows block 10's view: its certificate commits the election, and hands over.
    EXPECT_EQ(w.certifying_committee(f.block(11).hash(), 11), &*w.previous_committee());
    EXPECT_EQ(w.committee_above(f.block(11).hash(), 12), &w.committee());
  }
  // Two chains above block 11, each of two blocks in consecutive views.
  ChainFactory x = f;
  ChainFactory y = f;
  x.extend(old_committee);
  x.extend(old_committee);
  y.extend(elected, {}, 2);
  y.extend(elected);
  // Node 1 is handed the old committee's certificates; node 2 the elected committee's.
  for (std::uint64_t k = 12; k <= 13; ++k) {
    testing::deliver_block(nodes[0]->worker(), x.block(k));
    EXPECT_FALSE(nodes[0]->worker().on_gossip_qc(x.certify(k, old_committee)));
    testing::deliver_block(nodes[1]->worker(), y.block(k));
    EXPECT_TRUE(nodes[1]->worker().on_gossip_qc(y.certify(k, elected)));
  }
  EXPECT_EQ(nodes[0]->worker().committed_height(), 10u);
  EXPECT_EQ(nodes[1]->worker().committed_height(), 12u);
  EXPECT_EQ(load_block_by_height(nodes[1]->dir(), 12).value(), y.block(12));
  EXPECT_FALSE(load_block_by_height(nodes[0]->dir(), 12).has_value());
}

// An election at block 10, then two blocks at height 11: C1 in the view after block 10's, whose
// certificate commits the election at once, and C2 a view later, which the committee went on with
// (most members timed C1's view out before C1's certificate reached them): X on C2 in the view after
// C2's commits block 10 and C2. Both certificates are sound, and each hands over on its own branch:
// at 11 after C1, at 12 after C2. Whatever a node learned first, every node must commit the chain
// the committee went on with, as far as a node that never saw C1 does: one that took C1's
// certificate first (and restarted), one handed it after the others, one whose catch-up a Byzantine
// member answered with it, and one killed between the commits of 10 and 11 that one certificate
// made. The committee grows from four to seven, or shrinks from seven to four.
TEST_F(WorkerTest, TwoCertificatesCommittingAnElectionLeaveEveryNodeOnTheChainTheCommitteeWentOnWith) {
  struct Case {
    std::string name;
    ValidatorSet old;
    std::vector<std::uint8_t> candidates;  // extra candidates, eligible
    std::vector<std::uint8_t> leaving;     // members without a bond by the election
    CommitteeCap cap;
    std::size_t elected;
  };
  const Case cases[] = {
      {"growing", four(), {5, 6, 7}, {}, CommitteeCap{true, 64}, 7},
      {"shrinking", testing::committee_of({1, 2, 3, 4, 5, 6, 7}), {}, {5, 6, 7}, CommitteeCap{}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Candidate> extra;
    for (std::uint8_t n : c.candidates) {
      extra.push_back(Candidate{testing::validator_id(n), testing::validator(n).public_key, kMinStake, 0,
                                CandidateStatus::active()});
    }
    StakingSnapshot pool = testing::pool_record(c.old, 10, extra);
    for (Candidate& cand : pool.candidates) {
      for (std::uint8_t n : c.leaving) {
        if (cand.validator_id == testing::validator_id(n)) cand.bonded = 0;
      }
    }
    auto node = [&](const std::string& name) {
      NodeSetup setup(c.old, 1);
      setup.cap = c.cap;
      return genesis_node(c.name + "-" + name, setup, pool);
    };
    auto give = [](ConsensusWorker& w, const Block& b, const QuorumCertificate& qc) {
      testing::deliver_block(w, b);
      return w.on_gossip_qc(qc);
    };

    ChainFactory f(testing::funded_genesis_state());
    for (int k = 1; k <= 10; ++k) f.extend(c.old);
    const Block c2 = f.extend(c.old, {}, 1);
    const Block c1 = f.sibling(c.old, f.block(10).header().view + 1, 7);
    const QuorumCertificate c1_qc = testing::sign_qc(c1, c.old);
    const Block x = f.extend(c.old);
    ASSERT_EQ(x.header().view, c2.header().view + 1);
    auto first_ten = [&](ConsensusWorker& w) {
      for (std::uint64_t k = 1; k <= 10; ++k) ASSERT_TRUE(give(w, f.block(k), f.certify(k, c.old)));
    };

    // The control never sees C1: X's certificate commits 10 and 11, and the elected committee
    // certifies from 13 on.
    auto control = node("control");
    ConsensusWorker& cw = control->worker();
    first_ten(cw);
    ASSERT_TRUE(give(cw, c2, f.certify(11, c.old)));
    ASSERT_TRUE(give(cw, x, f.certify(12, c.old)));
    ASSERT_EQ(cw.committed_height(), 11u);
    const ValidatorSet elected = cw.committee();
    ASSERT_EQ(elected.size(), c.elected);
    for (int k = 13; k <= 15; ++k) f.extend(elected);
    auto after_x = [&](ConsensusWorker& w) {
      for (std::uint64_t k = 13; k <= 15; ++k) {
        auto taken = give(w, f.block(k), f.certify(k, elected));
        ASSERT_TRUE(taken) << k << ": " << taken.error();
      }
    };
    auto after_election = [&](ConsensusWorker& w) {
      ASSERT_TRUE(give(w, c2, f.certify(11, c.old)));
      auto taken = give(w, x, f.certify(12, c.old));
      ASSERT_TRUE(taken) << taken.error();
      after_x(w);
    };
    after_x(cw);
    ASSERT_EQ(cw.committed_height(), 14u);

    std::vector<std::pair<std::string, std::unique_ptr<TestNode>>> nodes;
    {
      // C1's certificate first: it commits 10 and elects; then a restart.
      auto n = node("c1-first");
      first_ten(n->worker());
      ASSERT_TRUE(give(n->worker(), c1, c1_qc));
      ASSERT_EQ(n->worker().committed_height(), 10u);
      ASSERT_EQ(n->worker().committee(), elected);
      n->restart();
      after_election(n->worker());
      nodes.emplace_back("c1-first", std::move(n));
    }
    {
      // C1's certificate handed over by a Byzantine member after X's.
      auto n = node("c1-late");
      first_ten(n->worker());
      ASSERT_TRUE(give(n->worker(), c2, f.certify(11, c.old)));
      ASSERT_TRUE(give(n->worker(), x, f.certify(12, c.old)));
      (void)give(n->worker(), c1, c1_qc);
      after_x(n->worker());
      nodes.emplace_back("c1-late", std::move(n));
    }
    {
      // Far behind: a Byzantine member answers its catch-up with blocks 1 to 10 and C1, after C1's
      // certificate; an honest one then with the rest.
      auto n = node("catch-up");
      ConsensusWorker& w = n->worker();
      ASSERT_TRUE(w.on_gossip_qc(c1_qc));
      std::vector<Block> answer;
      for (std::uint64_t k = 1; k <= 10; ++k) answer.push_back(f.block(k));
      answer.push_back(c1);
      (void)w.apply_synced_batch(std::move(answer), f.block(15).header().timestamp);
      ASSERT_EQ(w.committed_height(), 10u);
      ASSERT_EQ(w.committee(), elected);
      std::vector<Block> rest;
      for (std::uint64_t k = 11; k <= 15; ++k) rest.push_back(f.block(k));
      (void)w.apply_synced_batch(std::move(rest), f.block(15).header().timestamp);
      auto taken = w.on_gossip_qc(f.certify(15, elected));
      ASSERT_TRUE(taken) << taken.error();
      (void)w.release_held(f.block(15).header().timestamp);  // as the event handler does after each event
      nodes.emplace_back("catch-up", std::move(n));
    }
    {
      // X's certificate commits 10 and 11 at once; the node dies after 10 is on disk.
      auto n = node("killed");
      first_ten(n->worker());
      ASSERT_TRUE(give(n->worker(), c2, f.certify(11, c.old)));
      int bodies = 0;
      n->worker().set_write_hook([&](WorkerWrite kind, WritePhase phase) -> std::optional<StorageError> {
        if (kind != WorkerWrite::kBlockBody || phase != WritePhase::kBefore || ++bodies < 2) return std::nullopt;
        return StorageError::io(std::make_error_code(std::errc::io_error), "nodo detenido");
      });
      testing::deliver_block(n->worker(), x);
      EXPECT_FALSE(n->worker().on_gossip_qc(f.certify(12, c.old)));
      ASSERT_EQ(n->worker().committed_height(), 10u);
      n->restart();
      after_x(n->worker());
      nodes.emplace_back("killed", std::move(n));
    }
    for (auto& [name, n] : nodes) {
      SCOPED_TRACE(name);
      EXPECT_EQ(n->worker().committed_height(), cw.committed_height());
      for (std::uint64_t k = 1; k <= cw.committed_height(); ++k) {
        EXPECT_EQ(load_block_by_height(n->dir(), k).value().hash(), load_block_by_height(control->dir(), k).value().hash())
            << "height " << k;
      }
    }
  }
}

TEST_F(WorkerTest, EpochsOfTenBlocksAcrossRestarts) {
  const ValidatorSet& genesis_committee = four();
  std::vector<Candidate> extra;
  for (std::uint8_t n = 5; n <= 8; ++n) {
    extra.push_back(Candidate{testing::validator_id(n), testing::validator(n).public_key, (n % 3 + 1) * kMinStake, 0,
                              CandidateStatus::active()});
  }
  const StakingSnapshot pool = testing::pool_record(genesis_committee, 10, extra);

  struct Member {
    std::string name;
    std::uint64_t restart_at;  // 0: never
    std::unique_ptr<TestNode> node;
  };
  std::vector<Member> members;
  for (auto [name, at] : std::initializer_list<std::pair<const char*, std::uint64_t>>{
           {"never", 0}, {"at 11", 11}, {"at 14", 14}, {"at 15", 15}, {"at 25", 25}}) {
    const DataDir d = fresh(name);
    testing::init_data_dir(d, testing::funded_genesis_state(), pool);
    members.push_back({name, at, std::make_unique<TestNode>(d, setup_for())});
  }
  ConsensusWorker& ref = members.front().node->worker();

  ChainFactory f(testing::funded_genesis_state());
  std::vector<ValidatorSet> elected;
  for (std::uint64_t k = 1; k <= 32; ++k) {
    SCOPED_TRACE(fmt::format("block {}", k));
    f.extend(ref.committee());
    for (Member& m : members) testing::deliver_block(m.node->worker(), f.block(k));
    const QuorumCertificate qc = f.certify(k, ref.committee());
    for (Member& m : members) {
      auto got = m.node->worker().on_gossip_qc(qc);
      ASSERT_TRUE(got) << m.name << ": " << got.error();
    }
    ASSERT_EQ(ref.committed_height(), k - 1);
    if (k > 1 && (k - 1) % 10 == 0) {
      ASSERT_EQ(ref.previous_committee().has_value(), true);
      elected.push_back(ref.committee());
    }

    if (k == 11) {
      // Right after the first election, committed by the certificate of block 11 (its view follows
      // block 10's): the committee before certifies block 11, and only it; the elected one every
      // block above it on this chain.
      EXPECT_EQ(ref.certifying_committee(f.block(11).hash(), 11), &*ref.previous_committee());
      EXPECT_EQ(ref.committee_above(f.block(11).hash(), 12), &ref.committee());
      const QuorumCertificate& old = f.certify(11, genesis_committee);
      EXPECT_FALSE(verify_qc(old, ref.committee()));
      EXPECT_TRUE(ref.on_gossip_qc(old));
      QuorumCertificate bad = old;
      bad.signatures[0].signature[5] ^= 1;
      const std::string previous_reason = verify_qc(bad, *ref.previous_committee()).error().message();
      ASSERT_NE(previous_reason, verify_qc(bad, ref.committee()).error().message());
      auto refused = ref.on_gossip_qc(bad);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), "QC inválido recibido vía gossip: " + previous_reason);
      // The committee before signs nothing above the handover, whatever the view; a block this node
      // has not seen above block 11 is not judged at all.
      const QuorumCertificate above =
          testing::sign_qc(hash512("bloque 12"), f.block(11).header().view + 1, 12, genesis_committee);
      EXPECT_FALSE(ref.on_gossip_qc(above));
      // Nor does the elected committee sign what the one before certifies.
      const QuorumCertificate early = testing::sign_qc(f.block(11).hash(), f.block(11).header().view, 11, ref.committee());
      EXPECT_FALSE(ref.on_gossip_qc(early));
      // A timeout certificate only counts in the epoch it was made for.
      TimeoutCertificate tc{ref.view(), {}};
      for (std::uint8_t v = 1; v <= 3; ++v) {
        TimeoutVote tv = testing::signed_timeout_vote(ref.view(), 0, v);
        tc.entries.push_back({tv.validator_id, tv.high_qc_view, tv.signature});
      }
      ASSERT_TRUE(tc.verify(genesis_committee));
      auto timeout = ref.on_timeout_certificate(tc);
      ASSERT_FALSE(timeout);
      EXPECT_EQ(timeout.error().kind(), ConsensusError::Kind::kInvalidQc);
    }

    const StakingSnapshot ref_pool = members.front().node->staking_cell->lock().value()->to_snapshot();
    for (Member& m : members) {
      SCOPED_TRACE(m.name);
      if (m.restart_at != 0 && m.node->worker().committed_height() == m.restart_at) {
        m.node->restart();
        ASSERT_EQ(m.node->worker().committed_height(), m.restart_at);
        if (m.restart_at == 11) {
          // The restarted node still knows the committee before the election.
          EXPECT_TRUE(m.node->worker().on_gossip_qc(f.certify(11, genesis_committee)));
        }
      }
      ConsensusWorker& w = m.node->worker();
      EXPECT_EQ(w.committee(), ref.committee());
      EXPECT_EQ(w.previous_committee(), ref.previous_committee());
      EXPECT_EQ(m.node->staking_cell->lock().value()->to_snapshot(), ref_pool);
      EXPECT_EQ(live_root(*m.node), f.state_after(k - 1).state_root());
    }
  }
  ASSERT_EQ(elected.size(), 3u);
  // The beacon a node draws when it gathers header hashes block by block from genesis: every height
  // up to the first election, then from the second block after the previous election's first block
  // on (the list is refilled with the last ten headers one block after each election).
  StakingPool model = StakingPool::from_snapshot(pool);
  auto header_hash = [&](std::uint64_t h) { return h == 0 ? build_genesis().value().hash : f.block(h).hash(); };
  for (std::uint64_t epoch = 1; epoch <= 3; ++epoch) {
    const std::uint64_t at = epoch * 10;
    const std::uint64_t from = epoch == 1 ? 0 : (epoch - 2) * 10 + 2;
    std::vector<Hash512> beacon;
    for (std::uint64_t h = from; h <= at; ++h) beacon.push_back(header_hash(h));
    auto committee = model.transition_epoch(at, beacon, 4);
    ASSERT_TRUE(committee && *committee);
    EXPECT_EQ(**committee, elected[epoch - 1]) << "epoch " << epoch;
  }
  auto ids = [](const ValidatorSet& s) {
    std::vector<Hash512> v;
    for (const Validator& m : s.validators()) v.push_back(m.validator_id);
    std::sort(v.begin(), v.end());
    return v;
  };
  // The elections choose among the candidates, so a committee signed by the genesis members alone
  // no longer passes.
  EXPECT_NE(ids(elected[0]), ids(genesis_committee));
  EXPECT_EQ(members.front().node->staking_cell->lock().value()->current_epoch(), 3u);
}

// --- the staking step -------------------------------------------------------------------------------

TEST_F(WorkerTest, StakingStepTakesDepositsUnbondSignalsAndPaysReleases) {
  // Three candidates whose stakes mature at height 3.
  std::vector<Candidate> unbonding;
  std::vector<StakeRelease> releases;
  for (std::uint8_t n = 11; n <= 13; ++n) {
    const u128 amount = (n - 10) * kMinStake;
    unbonding.push_back(Candidate{testing::validator_id(n), testing::validator(n).public_key, amount, 0,
                                  CandidateStatus::unbonding(3)});
    releases.push_back({testing::validator_id(n), amount});
  }
  std::sort(releases.begin(), releases.end(), [](auto& x, auto& y) { return x.validator_id < y.validator_id; });
  auto node = genesis_node("staking", setup_for(), testing::pool_record(four(), 1000, unbonding));
  ConsensusWorker& w = node->worker();
  ChainFactory f(testing::funded_genesis_state());
  f.release_at(3, releases);
  f.extend(four());

  const u128 veko = kBrenmarPerVeko;
  const Hash512 reserve = staking_reserve_address(), unbond = staking_unbond_address();
  auto spend = [&](std::uint8_t wallet, std::vector<TxOutput> outputs) {
    const UtxoState& state = f.state_after(f.tip_height());
    const OutPoint funded = state.utxos_of(testing::wallet(wallet).address).front().outpoint;
    return testing::build(state, {{funded, &testing::wallet(wallet)}}, std::move(outputs));
  };
  // Wallet 1 deposits twice in one transaction; wallet 2 deposits below the minimum; a confidential
  // output to the reserve is no deposit.
  f.extend(four(), {spend(1, {testing::pay(reserve, 10'000 * veko), testing::pay(reserve, 5'000 * veko),
                              testing::pay(testing::wallet(1).address, 84'000 * veko)}),
                    spend(2, {testing::pay(reserve, 5'000 * veko), testing::pay(testing::wallet(2).address, 94'000 * veko)})});
  // Wallet 1 then asks for its stake back.
  f.extend(four(), {spend(1, {testing::pay(unbond, 1 * veko), testing::pay(testing::wallet(1).address, 83'000 * veko)})});

  ::testing::internal::CaptureStderr();
  feed(w, f, 1, 4);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(w.committed_height(), 3u);
  EXPECT_EQ(err, fmt::format("  ⚠ [Staking Deposit Error] Bloque #2: {}\n",
                             StakingError::insufficient_stake(5'000 * veko, kMinStake)));

  auto pool = node->staking_cell->lock().value();
  const Candidate* one = pool->find(testing::wallet(1).address);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->bonded, 15'000 * veko);
  EXPECT_EQ(one->registered_at_block, 2u);
  EXPECT_EQ(one->status, CandidateStatus::unbonding(3 + kUnbondingDelay));
  EXPECT_EQ(pool->find(testing::wallet(2).address), nullptr);
  EXPECT_EQ(pool->covered_height(), 3u);

  // The three matured stakes: outputs 10000, 10001, 10002 of block 3, in identifier order.
  auto utxo = node->utxo_cell->lock().value();
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::optional<UtxoEntry> paid = utxo->get_utxo(OutPoint{f.block(3).hash(), kMaturedOutputBaseIndex + i});
    ASSERT_TRUE(paid.has_value()) << i;
    EXPECT_EQ(paid->output.recipient, releases[i].validator_id);
    EXPECT_EQ(paid->output.amount.brenmar, releases[i].amount);
    EXPECT_EQ(paid->height, 3u);
  }
  EXPECT_EQ(utxo->state_root(), f.state_after(3).state_root());
  EXPECT_EQ(pool->find(releases[0].validator_id)->status, CandidateStatus::unbonded());
}

// A committed unbond signal makes the key's waiting top-up one the next block's step would refuse:
// it leaves the pool at that commit; another key's deposit stays.
TEST_F(WorkerTest, ACommitThatChangesAKeysStandingDropsItsRefusableWaitingPayments) {
  const testing::Wallet& one = testing::wallet(1);
  const testing::Wallet& two = testing::wallet(2);
  auto node = genesis_node("standing", setup_for(),
                           testing::pool_record(four(), 1000, {Candidate{one.address, one.public_key, kMinStake, 0,
                                                                         CandidateStatus::active()}}));
  ConsensusWorker& w = node->worker();
  ChainFactory f(testing::funded_genesis_state());
  const u128 veko = kBrenmarPerVeko;
  auto front = [&](const testing::Wallet& wallet, u128 amount) {
    for (const UtxoRecord& r : f.state_after(f.tip_height()).utxos_of(wallet.address)) {
      if (r.amount == amount) return r.outpoint;
    }
    ADD_FAILURE() << "no output of that amount";
    return OutPoint{};
  };
  // Block 1: wallet 1 splits its coins in two; block 2: it signals an unbond with one half.
  f.extend(four(), {testing::build(f.state_after(0), {{front(one, 100'000 * veko), &one}},
                                   {testing::pay(one.address, 50'000 * veko), testing::pay(one.address, 49'999 * veko)})});
  const OutPoint other_half = front(one, 49'999 * veko);
  f.extend(four(), {testing::build(f.state_after(1), {{front(one, 50'000 * veko), &one}},
                                   {testing::pay(staking_unbond_address(), veko), testing::pay(one.address, 49'998 * veko)})});
  f.extend(four());
  f.extend(four());
  feed(w, f, 1, 2);
  ASSERT_EQ(w.committed_height(), 1u);

  // While wallet 1 is active its top-up from the other half is taken, and so is wallet 2's deposit.
  const Transaction top_up = testing::build(f.state_after(1), {{other_half, &one}},
                                            {testing::pay(staking_reserve_address(), veko), testing::fee(veko)});
  const Transaction theirs =
      testing::build(f.state_after(1), {{f.state_after(1).utxos_of(two.address).front().outpoint, &two}},
                     {testing::pay(staking_reserve_address(), kMinStake), testing::fee(veko)});
  ASSERT_TRUE(w.admit_transaction(top_up, 1'800'000'000).has_value());
  ASSERT_TRUE(w.admit_transaction(theirs, 1'800'000'000).has_value());

  feed(w, f, 3, 4);
  ASSERT_EQ(w.committed_height(), 3u);
  EXPECT_EQ(node->staking_cell->lock().value()->find(one.address)->status, CandidateStatus::unbonding(2 + kUnbondingDelay));
  auto pool = node->mempool_cell->lock().value();
  EXPECT_FALSE(pool->contains(tx_id(top_up)));
  EXPECT_TRUE(pool->contains(tx_id(theirs)));
}

// --- memory, admission and failures that end the process ------------------------------------------

TEST_F(WorkerTest, BlocksThatCanNoLongerCommitLeaveWithTheirFiles) {
  auto node = genesis_node("settled");
  ConsensusWorker& w = node->worker();
  ChainFactory f(testing::funded_genesis_state());
  feed(w, f, 1, 1);
  f.extend(four());
  const Block rival = f.sibling(four(), 5, 3);  // another block at height 2
  testing::deliver_block(w, rival);
  feed(w, f, 2, 4);
  ASSERT_EQ(w.committed_height(), 3u);
  EXPECT_EQ(w.find_block(rival.hash()), nullptr);
  // Only the block above the committed height is still pending on disk.
  EXPECT_EQ(testing::list_files(pending_dir_path(node->dir())), std::vector<std::string>{f.block(4).hash().to_hex() + ".dat"});
}

TEST_F(WorkerTest, AdmissionReportsTheMempoolsOwnError) {
  auto node = genesis_node("admission");
  ConsensusWorker& w = node->worker();
  const UtxoState state = testing::funded_genesis_state();
  const OutPoint funded = state.utxos_of(testing::wallet(1).address).front().outpoint;
  const Transaction tx = testing::build(state, {{funded, &testing::wallet(1)}},
                                        {testing::pay(testing::wallet(2).address, 10'000), testing::fee(50'000)});
  auto first = w.admit_transaction(tx, 1'800'000'000);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, tx_id(tx));
  auto again = w.admit_transaction(tx, 1'800'000'000);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), MempoolError::already_exists(tx_id(tx)));
}

using WorkerDeathTest = WorkerTest;

TEST_F(WorkerDeathTest, APoisonedCellEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto node = genesis_node("poisoned");
  const UtxoState state = testing::funded_genesis_state();
  const OutPoint funded = state.utxos_of(testing::wallet(1).address).front().outpoint;
  const Transaction tx = testing::build(state, {{funded, &testing::wallet(1)}}, {testing::fee(50'000)});
  node->mempool_cell->poison();
  EXPECT_DEATH((void)node->worker().admit_transaction(tx, 0), "Estado compartido inutilizable");
}

TEST_F(WorkerDeathTest, AnExceptionWhileACellIsHeldEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto node = genesis_node("throwing");
  ChainFactory f(testing::funded_genesis_state());
  f.extend(four());
  f.extend(four());
  ConsensusWorker& w = node->worker();
  ASSERT_TRUE(testing::deliver_certified(w, f, 1));
  testing::deliver_block(w, f.block(2));
  // The hook runs with the storage cell held, in the middle of a commit.
  w.set_write_hook([](WorkerWrite kind, WritePhase) -> std::optional<StorageError> {
    if (kind == WorkerWrite::kChainMeta) throw std::runtime_error("fallo en plena escritura");
    return std::nullopt;
  });
  const QuorumCertificate qc = f.certify(2, four());
  EXPECT_DEATH((void)w.on_gossip_qc(qc), "");
}

}  // namespace
}  // namespace veko
