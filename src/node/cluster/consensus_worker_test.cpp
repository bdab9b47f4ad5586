// The consensus worker driven by direct calls: construction from a data directory, votes and
// certificates, the commit pipeline and its file cadence, failed writes, timeouts, equivocation,
// the staking step, the restart, and the secrets it holds.

#include "node/cluster/consensus_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include <fmt/ranges.h>

#include "consensus/safety_rules.hpp"
#include "crypto-pqc/signature.hpp"
#include "node/cluster/genesis.hpp"
#include "node/cluster/pending_files.hpp"
#include "node/cluster/worker_testutil.hpp"
#include "node/cluster/worker_texts.hpp"
#include "staking/params.hpp"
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

// One committee of validators 1 to 4, built on first use and shared by every test, so worker
// committees can be compared to it by value.
const ValidatorSet& four() {
  static const ValidatorSet set = testing::committee_of({1, 2, 3, 4});
  return set;
}

// The node's own key defaults to validator 1 of that committee.
NodeSetup setup_for(std::uint8_t key = 1) {  return NodeSetup(four(), key); }

class WorkerTest : public testing::FastDirTest {
 protected:
  // Each case and test gets its own subdirectory of the fixture's temporary directory;
  // create_directories also succeeds when it already exists.
  DataDir fresh(const std::string& name) const {
    DataDir d = dir() / name;
    std::filesystem::create_directories(d);
    return d;
  }
  // A data directory at genesis and a node on it.
  std::unique_ptr<TestNode> genesis_node(const std::string& name, NodeSetup setup = setup_for(),
                                         const std::optional<StakingSnapshot>& pool = std::nullopt) {
    DataDir d = fresh(name);
    // The directory holds the funded genesis state, and the staking pool record when one is given,
    // before the node opens it.
    testing::init_data_dir(d, testing::funded_genesis_state(), pool);
    return std::make_unique<TestNode>(d, std::move(setup));
  }
};

// Delivers blocks from..to of the factory, each followed by its certificate; every call must pass.
void feed(ConsensusWorker& w, ChainFactory& f, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t k = from; k <= to; ++k) {
    while (f.tip_height() < k) f.extend(w.committee);
    auto done = testing::deliver_certified(w, f, k);
    // An ASSERT in this void helper returns only from feed; the calling test goes on unless it
    // checks for a fatal failure.
    ASSERT_TRUE(done) << "height " << k << ": " << done.error();
  }
}

// The root of the node's live UTXO set, read under its lock, for comparison with the factory's
// expected state.
Hash512 live_root(TestNode& node) { return node.utxo_cell->lock().value()->state_root(); }

// --- construction -------------------------------------------------------------------------------

TEST_F(WorkerTest, ConstructionFromTheDataDirectory) {
  // Written into the stored chain meta of the "stored view 9" case.
  const Hash512 genesis_hash = build_genesis().value().hash;
  ChainFactory f(testing::funded_genesis_state());
  // Three blocks shared by the two cases that start from a chain at height 3.
  for (int i = 0; i < 3; ++i) f.extend(four());

  struct Case {
    std::string name;
    std::function<void(const DataDir&)> prepare;
    std::uint64_t committed;
    std::uint64_t view;
    QuorumCertificate high_qc;
    bool tip_pending;  // the block at the committed height is held in memory
  };
  // An empty directory starts at view 1 with the genesis certificate; a stored view of 9 resumes
  // at 10.
  const std::vector<Case> cases = {
      {"empty directory", [](const DataDir&) {}, 0, 1, QuorumCertificate::genesis(), false},
      {"genesis certificate, stored view 9",
       [&](const DataDir& d) {
         testing::init_data_dir(d, testing::funded_genesis_state());
         ASSERT_TRUE(save_chain_meta(d, ChainMeta{QuorumCertificate::genesis(), genesis_hash, 0, 9}));
       },
       0, 10, QuorumCertificate::genesis(), false},
      {"chain at 3",
       [&](const DataDir& d) { testing::init_data_dir_at(d, f, 3, four()); }, 3, 4, f.certify(3, four()), true},
      {"chain at 3, body of 3 pruned",
       [&](const DataDir& d) {
         testing::init_data_dir_at(d, f, 3, four());
         // Removing the block file of height 3 keeps the commit on record but leaves no body to
         // load, so the tip is committed yet not held as pending.
         std::filesystem::remove(block_file_path(d, f.block(3).hash()));
       },
       3, 4, f.certify(3, four()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataDir d = fresh(c.name);
    c.prepare(d);
    TestNode node(d, setup_for());
    ConsensusWorker& w = node.worker();
    EXPECT_EQ(w.committed_height, c.committed);
    EXPECT_EQ(w.view, c.view);
    EXPECT_EQ(w.block_tree.high_qc(), c.high_qc);
    // In every case the locked certificate equals the highest certificate loaded.
    EXPECT_EQ(w.safety.state.locked_qc, c.high_qc);
    if (c.committed > 0) {
      const Hash512 tip = f.block(c.committed).hash();
      EXPECT_TRUE(w.block_tree.is_committed(tip));
      // get_block returns non-null only for a block held in memory, which the pruned case lacks.
      EXPECT_EQ(w.block_tree.get_block(tip) != nullptr, c.tip_pending);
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
  // Only the view varies between these locked certificates.
  auto lock_at = [](std::uint64_t view) { return QuorumCertificate{{}, hash512("bloqueado"), view, 4}; };
  // The resumed view is one past the larger of the last voted view and the lock's view: voted 7,
  // locked 5 gives 8; no vote, locked 5 gives 6; a lock at the largest view stays at kMax instead
  // of wrapping to 0.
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
    // The reward address defaults to the validator's own identifier.
    EXPECT_EQ(core->reward_address, core->validator_id);
    EXPECT_EQ(core->committee, four());
    EXPECT_FALSE(core->previous_committee);
    EXPECT_EQ(core->safety.state, c.stored.value_or(SafetyState::fresh()));
    // A new record is on disk before the core is handed out.
    EXPECT_EQ(read_safety_state(d).value(), c.stored.value_or(SafetyState::fresh()));
  }
  // A damaged record is refused, never replaced by a fresh one.
  DataDir d = fresh("damaged");
  // Seventy bytes of one fill value form a record the reader cannot accept.
  testing::write_raw(safety_file_path(d), Bytes(70, 0x5A));
  auto core = load_safety_state(four(), testing::validator_key(2).copy(), d);
  ASSERT_FALSE(core);
  // The refusal is classified as a persistence failure.
  EXPECT_EQ(core.error().kind(), ConsensusError::Kind::kPersistence);
}

// --- secrets and peer authentication ------------------------------------------------------------

TEST_F(WorkerTest, PeerAuthWithAnEmptyChallengeSignsTheDigestOf79Bytes) {
  auto node = genesis_node("auth");
  // With an empty challenge the signed message can be rebuilt exactly from the public key alone.
  auto auth = node->worker().sign_peer_auth({});
  ASSERT_TRUE(auth);
  const Bytes pk = testing::validator_key(1).public_key().to_bytes();
  EXPECT_EQ(auth->public_key, pk);
  EXPECT_EQ(auth->public_key_hash, hash512(pk));
  // "veko_peer_auth:" is 15 bytes and the key hash 64, giving 79; the signature covers the hash of
  // this message, not the message itself.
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
  // Records the size of every buffer wiped and whether it was all zero at that moment, which shows
  // the wipe happened before release.
  ThresholdMaterial::set_wipe_observer([&](ByteSpan b) {
    wiped.push_back({b.size(), std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; })});
  });
  auto key_set = [] { return generate_threshold_keyset(1, 1, threshold_os_random()).value(); };
  {
    auto node = genesis_node("threshold");
    ConsensusWorker& w = node->worker();
    // A 32-byte share and a 3168-byte decapsulation key with distinct fill bytes, so later checks
    // can tell which install is held.
    w.install_threshold_keys(key_set(), SecureBuffer(Bytes(32, 0xA1)), SecureBuffer(Bytes(3168, 0xB1)));
    EXPECT_TRUE(wiped.empty());
    w.install_threshold_keys(key_set(), SecureBuffer(Bytes(32, 0xA2)), SecureBuffer(Bytes(3168, 0xB2)));
    // The first key and share were zeroed in place before their memory went back.
    ASSERT_EQ(wiped.size(), 2u);
    // The decapsulation key is wiped before the share, as the size order 3168 then 32 shows.
    EXPECT_EQ(wiped[0].size, 3168u);
    EXPECT_EQ(wiped[1].size, 32u);
    EXPECT_TRUE(wiped[0].zero && wiped[1].zero);
    EXPECT_EQ(w.threshold.share()->span()[0], 0xA2);
    EXPECT_EQ(w.threshold.decapsulation_key()->span()[0], 0xB2);
    // Without a key the slot stays empty, and the key held before is wiped all the same.
    w.install_threshold_keys(key_set(), SecureBuffer(Bytes(32, 0xA3)), std::nullopt);
    // The third install wipes the second share and key, two more entries for a total of four.
    EXPECT_EQ(wiped.size(), 4u);
    EXPECT_FALSE(w.threshold.decapsulation_key());
  }
  // Releasing the worker wipes the share it still held.
  ASSERT_EQ(wiped.size(), 5u);
  // Only the share remains at destruction; the decapsulation key slot was already empty, so just
  // one entry is added.
  EXPECT_EQ(wiped[4].size, 32u);
  EXPECT_TRUE(wiped[4].zero);
  // The observer captures the local vector by reference, so it is cleared before that vector goes
  // away.
  ThresholdMaterial::set_wipe_observer(nullptr);
}

// --- votes and certificates -----------------------------------------------------------------------

TEST_F(WorkerTest, VotesInEveryOrderCommitTheSameChain) {
  ChainFactory f(testing::funded_genesis_state());
  for (int i = 0; i < 3; ++i) f.extend(four());
  // Certifies block 1 so that block 2 arrives on a certified parent in every run.
  const QuorumCertificate qc1 = f.certify(1, four());
  std::vector<Vote> votes2, votes3;
  for (std::uint8_t v = 1; v <= 4; ++v) {
    votes2.push_back(testing::signed_vote(f.block(2), v));
    votes3.push_back(testing::signed_vote(f.block(3), v));
  }

  // One genesis directory is built once and copied for each run, so every ordering starts from
  // identical files.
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
      // Block 2 can come before, between or after its votes; the quorum still appears at the third
      // vote in every order.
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
    // Certifying block 3 commits its parent, block 2, and leaves height 3 uncommitted.
    for (int v = 0; v < 3; ++v) ASSERT_TRUE(w.on_vote(votes3[v]));

    EXPECT_EQ(w.committed_height, 2u);
    EXPECT_EQ(live_root(node), f.state_after(2).state_root());
    for (std::uint64_t h = 1; h <= 2; ++h) EXPECT_EQ(load_block_by_height(d, h).value(), f.block(h));
    EXPECT_EQ(w.block_tree.high_qc().block_hash, f.block(3).hash());
  } while (std::next_permutation(order.begin(), order.end()));
  // 5! = 120 orderings of the five events, each run once.
  EXPECT_EQ(runs, 120);
}

// A fourth vote after the quorum yields a four-signature certificate and rewrites only the stored
// certificate of height 2, without a commit or a view change.
TEST_F(WorkerTest, ALateFourthVoteRewritesOnlyItsCertificateFile) {
  auto node = genesis_node("late");
  ConsensusWorker& w = node->worker();
  ChainFactory f(testing::funded_genesis_state());
  feed(w, f, 1, 1);
  f.extend(four());
  testing::deliver_block(w, f.block(2));
  // Three of four votes certify block 2 and so commit block 1.
  for (std::uint8_t v = 1; v <= 3; ++v) ASSERT_TRUE(w.on_vote(testing::signed_vote(f.block(2), v)));
  ASSERT_EQ(w.committed_height, 1u);

  const auto before = testing::snapshot_files(node->dir());
  const std::uint64_t view_before = w.view;
  auto late = w.on_vote(testing::signed_vote(f.block(2), 4));
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((*late)->signatures.size(), 4u);
  EXPECT_TRUE(verify_qc(**late, four()));
  EXPECT_EQ(testing::changed_files(before, testing::snapshot_files(node->dir())),
            std::vector<std::string>{"qcs/000000000002.qc"});
  EXPECT_EQ(w.committed_height, 1u);
  EXPECT_EQ(w.view, view_before);
}

// --- the commit pipeline --------------------------------------------------------------------------

struct CadenceRow {
  // Which state files committing one height is expected to change: UTXO snapshot, UTXO log,
  // accounts snapshot and staking snapshot.
  std::uint64_t height;
  bool utxo_snapshot, utxo_log, accounts, staking;
};

// Turns changed paths into a space-separated list in a fixed order, e.g. "snapshot accounts
// staking meta qc", so that mismatches print readably.
std::string cadence_of(const std::vector<std::string>& changed) {
  auto has = [&](std::string_view p) { return std::find(changed.begin(), changed.end(), p) != changed.end(); };
  std::string out;
  for (auto [name, path] : {std::pair{"snapshot", "state/utxo_set.snapshot"}, {"log", "state/utxo.wal"},
                            {"accounts", "state/accounts.snapshot"}, {"staking", "state/staking.snapshot"},
                            {"meta", "meta/chain.meta"}}) {
    if (has(path)) out += std::string(out.empty() ? "" : " ") + name;
  }
  // Any certificate file counts once, whatever height it belongs to.
  const bool qc = std::any_of(changed.begin(), changed.end(), [](const std::string& p) { return p.starts_with("qcs/"); });
  if (qc) out += " qc";
  return out;
}

// chain.meta and a certificate file are expected on every commit and are appended unconditionally;
// e.g. {11, false, true, false, false} gives "log meta qc".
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
  while (f.tip_height() < rows.front().height) f.extend(w.committee);
  // The first row's block is delivered before the loop, so each row commits its height when the
  // block above it is certified.
  ASSERT_TRUE(testing::deliver_certified(w, f, rows.front().height));
  for (const CadenceRow& row : rows) {
    SCOPED_TRACE(fmt::format("height {}", row.height));
    // Rows must be consecutive heights starting one above the committed height.
    ASSERT_EQ(w.committed_height + 1, row.height);
    const auto before = testing::snapshot_files(node.dir());
    while (f.tip_height() < row.height + 1) f.extend(w.committee);
    auto done = testing::deliver_certified(w, f, row.height + 1);
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(w.committed_height, row.height);
    EXPECT_EQ(cadence_of(testing::changed_files(before, testing::snapshot_files(node.dir()))), expected_cadence(row));
    // chain.meta: the higher of the node's highest certificate (here the one that committed the
    // block) and the block's justify, the block's height, and the greater view.
    const ChainMeta meta = load_chain_meta(node.dir()).value().value();
    EXPECT_EQ(meta.highest_qc, f.certify(row.height + 1, w.committee));
    EXPECT_EQ(meta.height, row.height);
    // The stored view is that of the certifying block at height + 1.
    EXPECT_EQ(meta.view, f.block(row.height + 1).header().view);
    EXPECT_EQ(meta.genesis_hash, build_genesis().value().hash);
  }
}

// Heights 1 to 10 rewrite every snapshot without touching the log, 11 and 12 only append to the
// log, 13 releases stakes, and 100 rewrites all snapshots again.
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
  // The factory receives the releases in ascending validator identifier order.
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
  // The first 97 blocks are built without signing; signing is back on for the heights the worker
  // receives.
  g.set_signing(false);
  for (int i = 0; i < 97; ++i) g.extend(four());
  g.set_signing(true);
  const DataDir d = fresh("cadence100");
  // The node starts already committed at 97, so the rows around 100 check the periodic rewrite
  // apart from the early heights.
  testing::init_data_dir_at(d, g, 97, four());
  TestNode late(d, setup_for());
  ASSERT_EQ(late.worker().committed_height, 97u);
  check_cadence(late, g, {{98, false, true, false, false},
                          {99, false, true, false, false},
                          {100, true, true, true, true},
                          {101, false, true, false, false}});
}

}  // namespace
}  // namespace veko
