// Kill-point harness for the commit pipeline: a child process runs a worker over a prepared chain
// in which height 12 pays two released stakes, and kills itself with SIGKILL right before or right
// after one of the file writes made while the certificates that commit 12 and 13 are handled. The
// parent then starts a node on what the child left, as the daemon does (including
// resume_after_restart), hands it the rest of the chain, and compares the ledger state, the staking
// pool and the committee with a run that was never interrupted.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <iostream>

#include "node/cluster/worker/consensus_worker.hpp"
#include "node/cluster/worker/worker_testutil.hpp"
#include "staking/params.hpp"
#include "testing/ledger_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using testing::ChainFactory;
using testing::NodeSetup;
using testing::TestNode;

constexpr std::uint64_t kLast = 15;  // the chain's last block; 14 is the last one committed

struct Prepared {
  ChainFactory chain;
  StakingSnapshot pool;
  std::vector<StakeRelease> releases;  // paid at height 12, in identifier order
};

const ValidatorSet& four() {
  static const ValidatorSet set = testing::committee_of({1, 2, 3, 4});
  return set;
}

Prepared prepare() {
  std::vector<Candidate> unbonding;
  std::vector<StakeRelease> releases;
  for (std::uint8_t n : {21, 22}) {
    const u128 amount = (n - 20) * kMinStake;
    unbonding.push_back(Candidate{testing::validator_id(n), testing::validator(n).public_key, amount, 0,
                                  CandidateStatus::unbonding(12)});
    releases.push_back({testing::validator_id(n), amount});
  }
  std::sort(releases.begin(), releases.end(), [](auto& a, auto& b) { return a.validator_id < b.validator_id; });
  Prepared p{ChainFactory(testing::funded_genesis_state()), testing::pool_record(four(), 1000, unbonding), releases};
  p.chain.release_at(12, releases);
  for (std::uint64_t k = 1; k <= kLast; ++k) {
    p.chain.extend(four());
    (void)p.chain.certify(k, four());  // signed here, before any fork
  }
  return p;
}

// Hands the node blocks from..kLast, each followed by its certificate.
void feed(ConsensusWorker& w, ChainFactory& f, std::uint64_t from) {
  for (std::uint64_t k = from; k <= kLast; ++k) {
    auto done = testing::deliver_certified(w, f, k);
    ASSERT_TRUE(done) << "height " << k << ": " << done.error();
  }
}

struct Outcome {
  Hash512 root;
  StakingSnapshot pool;
  ValidatorSet committee;
  std::uint64_t committed;
};

Outcome outcome_of(TestNode& node) {
  return Outcome{node.utxo_cell->lock().value()->state_root(), node.staking_cell->lock().value()->to_snapshot(),
                 node.worker().committee(), node.worker().committed_height()};
}

// Counts the hook's calls while armed and kills the process at call number `kill_at`.
struct KillSwitch {
  long kill_at = -1;
  long seen = 0;
  bool armed = false;
  WriteHook hook() {
    return [this](WorkerWrite, WritePhase) -> std::optional<StorageError> {
      if (armed && seen++ == kill_at) ::raise(SIGKILL);
      return std::nullopt;
    };
  }
};

// Blocks from..kLast with their certificates; the certificates of 13 and 14 (which commit 12 and
// 13) are handled with the switch armed.
void run_to_end(TestNode& node, ChainFactory& f, KillSwitch& sw, std::uint64_t from = 1) {
  ConsensusWorker& w = node.worker();
  w.set_write_hook(sw.hook());
  for (std::uint64_t k = from; k <= kLast; ++k) {
    testing::deliver_block(w, f.block(k));
    sw.armed = k == 13 || k == 14;
    auto done = w.on_gossip_qc(f.certify(k, four()));
    sw.armed = false;
    ASSERT_TRUE(done) << done.error();
  }
}

class WorkerCrashHarness : public testing::FastDirTest {
 protected:
  DataDir fresh(const std::string& name) const {
    DataDir d = dir() / name;
    std::filesystem::create_directories(d);
    return d;
  }
};

TEST_F(WorkerCrashHarness, EveryKillPointRestartsToTheUninterruptedState) {
  Prepared p = prepare();
  const NodeSetup setup(four());

  std::optional<Outcome> reference;
  long points = 0;
  {
    const DataDir d = fresh("reference");
    testing::init_data_dir(d, testing::funded_genesis_state(), p.pool);
    TestNode node(d, setup);
    KillSwitch counter;
    run_to_end(node, p.chain, counter);
    points = counter.seen;
    reference = outcome_of(node);
  }
  ASSERT_EQ(reference->committed, kLast - 1);
  ASSERT_EQ(reference->root, p.chain.state_after(kLast - 1).state_root());
  // Two commits, each with its block files, UTXO record or snapshot, chain.meta and certificate.
  ASSERT_GE(points, 2 * 2 * 6);

  // Every child starts from the same directory: a node that has committed 11 and holds 12.
  const DataDir start = fresh("start");
  testing::init_data_dir(start, testing::funded_genesis_state(), p.pool);
  {
    TestNode node(start, setup);
    for (std::uint64_t k = 1; k <= 12; ++k) ASSERT_TRUE(testing::deliver_certified(node.worker(), p.chain, k));
    ASSERT_EQ(node.worker().committed_height(), 11u);
  }

  std::map<std::uint64_t, int> restarted_at;
  for (long kill_at = 0; kill_at < points; ++kill_at) {
    SCOPED_TRACE(fmt::format("kill point {} of {}", kill_at, points));
    const DataDir d = fresh(fmt::format("kill{}", kill_at));
    std::filesystem::copy(start, d, std::filesystem::copy_options::recursive);

    std::fflush(stdout);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      TestNode node(d, setup);
      KillSwitch sw;
      sw.kill_at = kill_at;
      run_to_end(node, p.chain, sw, 13);
      ::_exit(3);  // the switch never fired
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    TestNode node(d, setup);
    const std::uint64_t start = node.worker().committed_height();
    ASSERT_GE(start, 11u);
    ++restarted_at[start];
    feed(node.worker(), p.chain, start + 1);
    const Outcome got = outcome_of(node);
    EXPECT_EQ(got.committed, reference->committed);
    EXPECT_EQ(got.root, reference->root);
    EXPECT_EQ(got.pool, reference->pool);
    EXPECT_EQ(got.committee, reference->committee);
    std::filesystem::remove_all(d);
  }
  // Kills fell before, between and after the two commits.
  EXPECT_EQ(restarted_at.size(), 3u);
  std::cout << fmt::format("[ harness  ] {} kill points; restarts committed at 11: {}, 12: {}, 13: {}\n", points,
                           restarted_at[11], restarted_at[12], restarted_at[13]);
}

TEST_F(WorkerCrashHarness, ACleanRestartKeepsTheReleaseOutputs) {
  Prepared p = prepare();
  const DataDir d = fresh("clean");
  testing::init_data_dir(d, testing::funded_genesis_state(), p.pool);
  TestNode node(d, NodeSetup(four()));
  for (std::uint64_t k = 1; k <= 14; ++k) ASSERT_TRUE(testing::deliver_certified(node.worker(), p.chain, k));
  ASSERT_EQ(node.worker().committed_height(), 13u);
  node.restart();
  ASSERT_EQ(node.worker().committed_height(), 13u);
  auto utxo = node.utxo_cell->lock().value();
  const Hash512 paying_block = p.chain.block(12).hash();
  for (std::uint32_t i = 0; i < 2; ++i) {
    const std::optional<UtxoEntry> paid = utxo->get_utxo(OutPoint{paying_block, kMaturedOutputBaseIndex + i});
    ASSERT_TRUE(paid.has_value()) << i;
    EXPECT_EQ(paid->output.recipient, p.releases[i].validator_id);
    EXPECT_EQ(paid->output.amount.brenmar, p.releases[i].amount);
  }
  EXPECT_LT(p.releases[0].validator_id, p.releases[1].validator_id);
  EXPECT_EQ(utxo->state_root(), p.chain.state_after(13).state_root());
}

// An output with a note commitment is spent only through the accumulator. A node restarted from
// the snapshots its commits wrote must still refuse its owner's transparent spend of it, as every
// node that never restarted does, and hold the same state.
TEST_F(WorkerCrashHarness, ARestartFromTheSnapshotKeepsANoteCommitment) {
  const testing::Wallet& owner = testing::wallet(1);
  UtxoState genesis = testing::funded_genesis_state();
  TxOutput noted = testing::pay(owner.address, 5 * kBrenmarPerVeko);
  noted.set_pqc_commitment(hash512(as_bytes("restart note")));
  const OutPoint note{testing::address_of(0xC1), 0};
  genesis.insert_utxo(note, UtxoEntry{noted, 0, false});
  (void)testing::add_shielded_leaf(genesis, *noted.pqc_commitment(), public_amount_commitment(noted.amount.brenmar));
  ChainFactory chain(genesis);
  for (std::uint64_t k = 1; k <= 3; ++k) chain.extend(four());

  const DataDir d = fresh("note");
  testing::init_data_dir(d, genesis);
  TestNode node(d, NodeSetup(four()));
  for (std::uint64_t k = 1; k <= 3; ++k) ASSERT_TRUE(testing::deliver_certified(node.worker(), chain, k));
  ASSERT_EQ(node.worker().committed_height(), 2u);
  node.restart();
  ASSERT_EQ(node.worker().committed_height(), 2u);
  {
    auto utxo = node.utxo_cell->lock().value();
    EXPECT_TRUE(testing::same_state(*utxo, chain.state_after(2)));
    EXPECT_EQ(utxo->state_root(), chain.state_after(2).state_root());
    EXPECT_EQ(utxo->balance_of(owner.address), chain.state_after(2).balance_of(owner.address));
  }
  const u128 fee = kBrenmarPerVeko / 100;
  const Transaction spend = testing::build(genesis, {{note, &owner}},
                                           {testing::pay(testing::wallet(2).address, noted.amount.brenmar - fee),
                                            testing::fee(fee)});
  auto admitted = node.worker().admit_transaction(spend, 1'800'000'100);
  ASSERT_FALSE(admitted.has_value());
  EXPECT_NE(admitted.error().message().find("nullifier"), std::string::npos) << admitted.error().message();
}

}  // namespace
}  // namespace veko
