// Block production and proposal validation, on single workers and on the in-process cluster: the
// steady state of four validators, proposals forged in the leader's name, and the check order of
// both proposal paths with their exact texts.

#include "node/cluster/worker/block_proposal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <tuple>

#include "node/cluster/worker/cluster_harness_testutil.hpp"
#include "node/cluster/worker/worker_texts.hpp"
#include "ledger/signature_cache.hpp"
#include "monetary/emission.hpp"
#include "storage/block_store.hpp"
#include "storage/data_dir.hpp"
#include "storage/utxo_store.hpp"
#include "staking/params.hpp"
#include "testing/ledger_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using testing::Cluster;
using testing::WorkerAccess;
using testing::ClusterOptions;

class ClusterTest : public testing::FastDirTest {};

// Four validators, no faults: every height committed once with one hash in all four stores, each
// block proposed by the leader of its view and paying that leader; a transfer admitted at node 1
// alone is committed, and all four agree on the balances it changed.
TEST_F(ClusterTest, FourValidatorsSteadyState) {
  Cluster c(dir(), [] { ClusterOptions o; o.record_finality = true; return o; }());
  const UtxoState genesis = testing::funded_genesis_state();
  const UtxoRecord funds = genesis.utxos_of(testing::wallet(1).address).front();
  const u128 amount = 5 * kBrenmarPerVeko;
  const u128 fee = kBrenmarPerVeko / 100;
  const Transaction transfer =
      testing::build(genesis, {{funds.outpoint, &testing::wallet(1)}},
                     {testing::pay(testing::wallet(2).address, amount),
                      testing::pay(testing::wallet(1).address, funds.amount - amount - fee)});
  ASSERT_TRUE(c.worker(0).admit_transaction(transfer, c.now()).has_value());
  constexpr std::uint64_t kHeight = 100;
  ASSERT_TRUE(c.run_until_committed(kHeight, 400)) << "committed only " << c.min_committed();
  EXPECT_TRUE(c.errors().empty()) << c.errors().front();
  // One finality line per committed height on each node, rising, none repeated.
  for (std::size_t i = 0; i < 4; ++i) {
    std::vector<std::uint64_t> want(c.worker(i).committed_height());
    std::iota(want.begin(), want.end(), std::uint64_t{1});
    EXPECT_EQ(c.finality_heights(i), want) << "node" << i + 1;
  }
  for (std::uint64_t h = 1; h <= kHeight; ++h) {
    std::set<Hash512> hashes;
    for (std::size_t i = 0; i < 4; ++i) {
      auto block = load_block_by_height(c.node(i).dir(), h);
      ASSERT_TRUE(block.has_value()) << "node" << i + 1 << " height " << h;
      hashes.insert(block->hash());
      const BlockHeader& header = block->header();
      EXPECT_EQ(header.proposer, c.committee().leader(header.view).validator_id) << "height " << h;
      ASSERT_FALSE(block->coinbase().outputs().empty());
      EXPECT_EQ(block->coinbase().outputs().front().recipient, header.proposer) << "height " << h;
    }
    EXPECT_EQ(hashes.size(), 1u) << "height " << h;
  }
  std::optional<u128> received;
  for (std::size_t i = 0; i < 4; ++i) {
    auto utxo = c.node(i).utxo_cell->lock();
    ASSERT_TRUE(utxo.has_value());
    EXPECT_FALSE((*utxo)->get_utxo(funds.outpoint).has_value()) << "node" << i + 1 << " still holds the spent output";
    u128 total = 0;
    for (const UtxoRecord& r : (*utxo)->utxos_of(testing::wallet(2).address)) total += r.amount;
    if (!received) received = total;
    EXPECT_EQ(total, *received) << "node" << i + 1;
  }
  EXPECT_EQ(*received, u128(100'000) * kBrenmarPerVeko + amount);
}


// A node outside the committee adopts every block through the observer path, never votes, and
// ends with the members' chain.
TEST_F(ClusterTest, ObserverFollowsWithoutVoting) {
  Cluster c(dir(), [] { ClusterOptions o; o.observers = 1; return o; }());
  ASSERT_TRUE(c.run_until_committed(6, 200));
  EXPECT_TRUE(c.errors().empty()) << c.errors().front();
  ConsensusWorker& observer = c.worker(4);
  EXPECT_FALSE(WorkerAccess::safety(observer).state.last_voted_view.has_value());
  ASSERT_GE(observer.committed_height(), 5u);
  for (std::uint64_t h = 1; h <= observer.committed_height(); ++h) {
    auto mine = load_header_by_height(c.node(4).dir(), h);
    ASSERT_TRUE(mine.has_value()) << h;
    EXPECT_EQ(mine->hash(), c.chain().at(h)) << h;
  }
}

// A block in the leader's name, written by someone else: the real certificate as justify, a
// correct state root, the coinbase paid to `payee`.
Block forge(ConsensusWorker& w, std::uint64_t view, const Hash512& payee, std::uint64_t timestamp) {
  const QuorumCertificate& high = w.high_qc();
  const Block* parent = w.find_block(high.block_hash);
  const std::uint64_t height = (parent != nullptr ? parent->header().height : high.height) + 1;
  UtxoState state = w.simulate_state_at(high.block_hash).value();
  Transaction coinbase = Transaction::coinbase(height, block_subsidy(height, w.emission_horizon()).value(), payee,
                                               as_bytes(kProposalCoinbaseExtra))
                             .value();
  state.apply_coinbase(coinbase, height);
  std::vector<Transaction> txs{coinbase};
  BlockHeader header;
  header.justify_qc = high;
  header.parent_hash = high.block_hash;
  header.height = height;
  header.view = view;
  header.tx_merkle_root = tx_merkle_root(txs);
  header.state_root = state.state_root();
  header.timestamp = timestamp;
  header.proposer = w.committee().leader(view).validator_id;
  return Block::create(std::move(header), std::move(txs)).value();
}

// Forged proposals (an outsider, a member that is not the leader, a view near the top of the
// range) are refused before anything changes: no vote, no view, no safety record write; the real
// leader's block for that height is committed afterwards.
TEST_F(ClusterTest, ForgedProposalsInTheLeadersName) {
  struct Row {
    const char* name;
    std::uint8_t attacker;  // key number; 9 is outside the committee
    bool top_view;
  };
  const Row rows[] = {{"outsider", 9, false}, {"non-leader member", 3, false}, {"view 2^64-2", 9, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Cluster c(dir() / row.name, ClusterOptions{});
    ASSERT_TRUE(c.run_until_committed(2, 100));
    ConsensusWorker& probe = c.worker(0);
    const std::uint64_t view = row.top_view ? std::numeric_limits<std::uint64_t>::max() - 1 : probe.view();
    const Block forged = forge(probe, view, testing::validator_id(row.attacker), c.now());
    const Vote attacker_vote = testing::signed_vote(forged.hash(), view, forged.header().height, row.attacker);

    std::vector<std::uint64_t> views;
    std::vector<Bytes> safety_files;
    for (std::size_t i = 0; i < 4; ++i) {
      views.push_back(c.worker(i).view());
      safety_files.push_back(testing::read_raw(safety_file_path(c.node(i).dir())));
    }
    for (std::size_t i = 0; i < 4; ++i) {
      ConsensusWorker& w = c.worker(i);
      (void)w.on_vote(attacker_vote);  // the attacker's own vote is no leader vote
      auto voted = w.on_proposal_validator(forged, c.now());
      ASSERT_FALSE(voted.has_value()) << "node" << i + 1 << " voted for a forged block";
      EXPECT_EQ(voted.error(), fmt::format(worker_text::kProposalUnauthenticated, forged.header().height, view));
      EXPECT_EQ(w.view(), views[i]);
      EXPECT_EQ(testing::read_raw(safety_file_path(c.node(i).dir())), safety_files[i]);
    }
    const std::uint64_t forged_height = forged.header().height;
    ASSERT_TRUE(c.run_until_committed(forged_height, 100));
    auto committed = load_block_by_height(c.node(0).dir(), forged_height);
    ASSERT_TRUE(committed.has_value());
    EXPECT_NE(committed->hash(), forged.hash());
    EXPECT_EQ(committed->coinbase().outputs().front().recipient, committed->header().proposer);
  }
}

// validate_and_vote's checks in their order, with the texts a peer's proposal is refused with.
TEST_F(ClusterTest, ValidateAndVoteCheckOrder) {
  struct Row {
    const char* name;
    std::int64_t timestamp_offset;  // from now
    std::int64_t view_offset;       // from the worker's view
    std::uint64_t height;           // 1: the first block after genesis
    bool wrong_proposer;
    std::string expected;           // empty: a vote
  };
  const std::uint64_t now = 1'800'000'100;
  const Row rows[] = {
      {"timestamp now+15", 15, 0, 1, false, ""},
      {"timestamp now+16", 16, 0, 1, false,
       fmt::format("Propuesta BFT inválida: Timestamp del bloque ({}) excede la deriva de reloj máxima permitida de "
                   "15s (límite: {})",
                   now + 16, now + 15)},
      {"stale view", 0, -1, 1, false, "Vista atrasada: propuesta (0) < vista actual (1)"},
      {"height 0 after genesis", 0, 0, 0, false, "Propuesta BFT inválida: Altura del primer bloque post-génesis debe ser >= 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Cluster c(dir() / row.name, ClusterOptions{});
    ConsensusWorker& w = c.worker(0);
    ASSERT_EQ(w.view(), 1u);
    const std::uint64_t view = static_cast<std::uint64_t>(static_cast<std::int64_t>(w.view()) + row.view_offset);
    Transaction coinbase = Transaction::coinbase(row.height, block_subsidy(row.height, w.emission_horizon()).value(),
                                                 testing::validator_id(2), as_bytes(kProposalCoinbaseExtra))
                               .value();
    std::vector<Transaction> txs{coinbase};
    BlockHeader header;
    header.justify_qc = QuorumCertificate::genesis();
    header.height = row.height;
    header.view = view;
    header.tx_merkle_root = tx_merkle_root(txs);
    header.timestamp = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + row.timestamp_offset);
    header.proposer = w.committee().leader(view).validator_id;
    const Block block = Block::create(std::move(header), std::move(txs)).value();
    auto voted = w.validate_and_vote(block, {}, kBlockWeightLimit, now);
    if (row.expected.empty()) {
      EXPECT_TRUE(voted.has_value()) << voted.error().message();
      // A second proposal in the view just voted in: the raised view refuses it first; with the view
      // put back, the SafeNode rule still does.
      BlockHeader other = block.header();
      other.timestamp -= 1;
      const Block second = Block::create(std::move(other), block.transactions()).value();
      auto again = w.validate_and_vote(second, {}, kBlockWeightLimit, now);
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().kind(), ConsensusError::Kind::kStaleView);
      WorkerAccess::set_view(w, view);
      again = w.validate_and_vote(second, {}, kBlockWeightLimit, now);
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().kind(), ConsensusError::Kind::kSafeNodeViolation);
    } else {
      ASSERT_FALSE(voted.has_value());
      EXPECT_EQ(voted.error().message(), row.expected);
      EXPECT_FALSE(WorkerAccess::safety(w).state.last_voted_view.has_value());
    }
  }
}

// The leader of every fourth view never proposes: its views time out, the members' timeout votes
// move them on together, and the three keep committing one chain. The block before each skipped
// view has no child in the next view, so it is committed only together with that child, in one step.
TEST_F(ClusterTest, SilentLeaderViewsTimeOut) {
  Cluster c(dir(), [] { ClusterOptions o; o.record_finality = true; return o; }());
  c.silence(3, true);
  std::size_t timeout_votes = 0;
  c.set_rule([&](const testing::Message& m) {
    if (std::holds_alternative<TimeoutVote>(m.payload)) ++timeout_votes;
    return testing::RouteDecision{};
  });
  constexpr std::uint64_t kHeight = 16;
  ASSERT_TRUE(c.run_until_committed(kHeight, 400)) << "committed only " << c.min_committed();
  EXPECT_GT(timeout_votes, 0u);
  std::vector<Block> chain;
  for (std::uint64_t h = 1; h <= kHeight; ++h) {
    auto block = load_block_by_height(c.node(0).dir(), h);
    ASSERT_TRUE(block.has_value());
    EXPECT_NE(block->header().proposer, testing::validator_id(4)) << "height " << h;
    chain.push_back(std::move(*block));
  }
  const auto& heights = c.finality_heights(0);
  const auto& ticks = c.finality_ticks(0);
  auto tick_of = [&](std::uint64_t h) { return ticks.at(std::find(heights.begin(), heights.end(), h) - heights.begin()); };
  std::size_t gaps = 0;
  for (std::size_t k = 0; k + 2 < chain.size(); ++k) {
    if (chain[k + 1].header().view == chain[k].header().view + 1) continue;
    ++gaps;
    EXPECT_EQ(tick_of(k + 1), tick_of(k + 2)) << "heights " << k + 1 << " and " << k + 2;
  }
  EXPECT_GE(gaps, 3u);
}

// Two stakes mature at height 12. Blocks above 12 are built and checked on simulated states, some
// with 12 still pending and some with it committed; the simulation must pay the stakes exactly
// where the commit of 12 does, or roots depend on when each node committed 12. Node 1 (the leader
// of 12, not of 13 or 14) sees no certificate for 13 and too few votes to form one, so it gets the
// proposals of 13 and 14 before it has committed 12 (it commits 12 on 14's justify). The harness compares the ledger roots of all
// nodes at every height. Afterwards a fresh node syncs the chain from genesis past the release.
TEST_F(ClusterTest, ReleasesMatureInsideTheSimulation) {
  constexpr std::uint64_t kRelease = 12;
  std::vector<Candidate> leaving;
  for (std::uint8_t k : {7, 8}) {
    Candidate cand;
    cand.validator_id = testing::validator_id(k);
    cand.public_key = testing::validator(k).public_key;
    cand.bonded = kMinStake;
    cand.status = CandidateStatus::unbonding(kRelease);
    leaving.push_back(std::move(cand));
  }
  ClusterOptions options;
  options.pool = testing::pool_record(testing::committee_of({1, 2, 3, 4}), 1000, leaving);
  Cluster c(dir() / "cluster", options);
  const ValidatorSet members = c.committee();
  constexpr std::size_t kLate = 0;
  std::uint64_t committed_at_14 = UINT64_MAX;
  c.set_rule([&](const testing::Message& m) {
    testing::RouteDecision d;
    if (m.to != kLate) return d;
    if (const Block* b = std::get_if<Block>(&m.payload); b != nullptr && b->header().height == kRelease + 2) {
      committed_at_14 = c.worker(kLate).committed_height();
    }
    // The leader's own vote still arrives: it is what authenticates the block.
    if (const Vote* v = std::get_if<Vote>(&m.payload)) {
      d.drop = v->height == kRelease + 1 && v->validator_id != members.leader(v->view).validator_id;
    }
    if (const QuorumCertificate* q = std::get_if<QuorumCertificate>(&m.payload)) d.drop = q->height == kRelease + 1;
    return d;
  });
  ASSERT_TRUE(c.run_until_committed(20, 300)) << "committed only " << c.min_committed() << (c.errors().empty() ? std::string() : c.errors().front());
  EXPECT_TRUE(c.errors().empty()) << c.errors().front();
  EXPECT_LT(committed_at_14, kRelease);
  const Hash512 paid_at = c.chain().at(kRelease);
  for (std::size_t i = 0; i < 4; ++i) {
    auto utxo = c.node(i).utxo_cell->lock();
    ASSERT_TRUE(utxo.has_value());
    for (std::uint32_t k = 0; k < 2; ++k) {
      EXPECT_TRUE((*utxo)->get_utxo(OutPoint{paid_at, kMaturedOutputBaseIndex + k}).has_value()) << "node" << i + 1;
    }
  }

  DataDir fresh = dir() / "fresh";
  std::filesystem::create_directories(fresh);
  testing::init_data_dir(fresh, testing::funded_genesis_state(), options.pool);
  testing::TestNode late(fresh, testing::NodeSetup(members, 9));
  std::vector<Block> batch;
  for (std::uint64_t h = 1; h <= c.worker(1).committed_height(); ++h) batch.push_back(load_block_by_height(c.node(1).dir(), h).value());
  auto out = late.worker().apply_synced_batch(batch, c.now());
  const std::uint64_t synced = late.worker().committed_height();
  EXPECT_GT(synced, kRelease + 1);
  EXPECT_EQ(out.applied, synced);
  ASSERT_TRUE(c.roots().contains(synced));
  auto utxo = late.utxo_cell->lock();
  EXPECT_EQ((*utxo)->state_root(), c.roots().at(synced));
}

// All four workers dropped between a certificate and the next proposal and rebuilt from their
// directories, one view having been skipped shortly before: the next leader finds its parent
// (pending file or committed tip) at the height the certificate records, and over the next 30
// views every node commits at least 20 more blocks on one chain.
TEST_F(ClusterTest, WholeClusterRestart) {
  Cluster c(dir(), ClusterOptions{});
  ASSERT_TRUE(c.run_until_committed(6, 200));
  auto lowest_view = [&] {
    std::uint64_t v = UINT64_MAX;
    for (std::size_t i = 0; i < 4; ++i) v = std::min(v, c.worker(i).view());
    return v;
  };
  const std::uint64_t skipped = c.worker(0).view();
  const std::size_t silent = *c.committee().position(c.committee().leader(skipped).validator_id);
  c.silence(silent, true);
  for (int t = 0; t < 20 && lowest_view() <= skipped; ++t) c.tick();
  c.silence(silent, false);
  ASSERT_TRUE(c.run_until_committed(std::max<std::uint64_t>(8, c.min_committed() + 2), 100));
  std::vector<std::uint64_t> before;
  for (std::size_t i = 0; i < 4; ++i) before.push_back(c.worker(i).committed_height());
  for (std::size_t i = 0; i < 4; ++i) c.stop(i);
  for (std::size_t i = 0; i < 4; ++i) c.start(i);
  const std::uint64_t restart_view = lowest_view();
  for (int t = 0; t < 300 && lowest_view() < restart_view + 30; ++t) c.tick();
  ASSERT_GE(lowest_view(), restart_view + 30);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_GE(c.worker(i).committed_height(), before[i] + 20) << "node" << i + 1;
  EXPECT_TRUE(c.errors().empty()) << c.errors().front();
  // The skipped view left no block behind.
  for (std::uint64_t h = 1; h <= c.min_committed(); ++h) {
    EXPECT_NE(load_block_by_height(c.node(0).dir(), h).value().header().view, skipped) << h;
  }
}

// Messages held back for a tick or two, overtaking the queue or delivered twice, chosen by a fixed
// seed: the harness's checks (one hash per height, rising commits, the two-chain rule, equal roots)
// hold after every step, and the cluster keeps committing.
TEST_F(ClusterTest, DelayedReorderedAndDuplicatedMessages) {
  Cluster c(dir(), ClusterOptions{});
  std::mt19937_64 rng(20261214);
  c.set_rule([&](const testing::Message&) {
    testing::RouteDecision d;
    const auto roll = rng() % 100;
    if (roll < 15) d.delay_ticks = 1 + static_cast<int>(rng() % 2);
    else if (roll < 30) d.overtake = true;
    if (rng() % 100 < 10) d.copies = 2;
    return d;
  });
  ASSERT_TRUE(c.run_until_committed(20, 600)) << "committed only " << c.min_committed();
}

// The leader's vote and its block in either order: a block that comes first is held and voted for
// once the vote arrives; a block whose leader vote never comes is never voted for.
TEST_F(ClusterTest, LeaderVoteOrder) {
  enum class Order { kVoteFirst, kVoteAfter, kNever };
  for (Order order : {Order::kVoteFirst, Order::kVoteAfter, Order::kNever}) {
    SCOPED_TRACE(static_cast<int>(order));
    Cluster c(dir() / fmt::format("order{}", static_cast<int>(order)), ClusterOptions{});
    ASSERT_TRUE(c.run_until_committed(2, 100));
    ConsensusWorker& any = c.worker(0);
    const std::size_t leader = *any.committee().position(any.committee().leader(any.view()).validator_id);
    const std::size_t receiver = (leader + 1) % 4;
    auto proposal = c.worker(leader).propose_block(c.now());
    ASSERT_TRUE(proposal.has_value()) << proposal.error();
    const auto& [block, vote] = *proposal;
    ConsensusWorker& w = c.worker(receiver);
    const std::uint64_t view_before = w.view();
    if (order == Order::kVoteFirst) {
      ASSERT_TRUE(w.on_vote(vote).has_value());
    }
    auto admitted = w.admit_proposal(block, c.now());
    if (order == Order::kVoteFirst) {
      EXPECT_EQ(admitted.outcome, ConsensusWorker::Admission::kVoted) << admitted.text;
      continue;
    }
    EXPECT_EQ(admitted.outcome, ConsensusWorker::Admission::kHeld);
    EXPECT_EQ(w.view(), view_before);
    if (order == Order::kVoteAfter) {
      ASSERT_TRUE(w.on_vote(vote).has_value());
      auto released = w.release_held(c.now());
      ASSERT_EQ(released.size(), 1u);
      EXPECT_EQ(released[0].outcome, ConsensusWorker::Admission::kVoted) << released[0].text;
    } else {
      EXPECT_TRUE(w.release_held(c.now()).empty());
      EXPECT_EQ(WorkerAccess::block_tree(w).find_vote(block.header().view, w.validator_id()), nullptr);
      EXPECT_NE(WorkerAccess::safety(w).state.last_voted_view, std::optional<std::uint64_t>(block.header().view));
    }
  }
}

// Blocks a peer may send unasked in a BlocksResponse, built on what any peer sees: the victim's
// committed tip and the certificate for it, which the next proposal carries. `salt` keeps one
// batch's hashes apart from another's.
struct JunkKit {
  Block tip;
  QuorumCertificate tip_qc;
  std::uint64_t committed = 0;

  Block edit(std::uint64_t salt, const std::function<void(BlockHeader&)>& f) const {
    BlockHeader h = tip.header();
    h.timestamp += salt;
    f(h);
    return Block::create(std::move(h), tip.transactions()).value();
  }
  // A block of the next height on the real certificate, which no certified child will ever prove.
  Block fork(std::uint64_t salt) const {
    return edit(salt, [&](BlockHeader& h) {
      h.parent_hash = tip.hash();
      h.justify_qc = tip_qc;
      h.height = committed + 1;
      h.view = tip_qc.view + 1;
    });
  }
  // An unprovable first block, then blocks on the genesis certificate at heights far apart, then
  // blocks on the real certificate that extend nothing this node has: a random parent, or the tip
  // at a later height.
  std::vector<Block> mixed(std::uint64_t salt) const {
    std::vector<Block> out{fork(salt)};
    for (std::uint64_t k = 0; k < 24; ++k) {
      out.push_back(edit(salt, [&](BlockHeader& h) {
        h.justify_qc = QuorumCertificate::genesis();
        h.parent_hash = hash512(fmt::format("nadie-{}-{}", salt, k));
        h.height = committed + 2 + 1000 * k;
        h.view = 5 + k;
      }));
    }
    for (std::uint64_t k = 0; k < 25; ++k) {
      out.push_back(edit(salt, [&](BlockHeader& h) {
        h.justify_qc = tip_qc;
        h.parent_hash = k % 2 == 0 ? hash512(fmt::format("nada-{}-{}", salt, k)) : tip.hash();
        h.height = committed + 2 + k;
        h.view = tip_qc.view + 1 + k;
      }));
    }
    return out;
  }
};

// The kit for a node's committed tip; none while no pending block carries the tip's certificate.
std::optional<JunkKit> junk_kit(Cluster& c, std::size_t victim) {
  ConsensusWorker& w = c.worker(victim);
  JunkKit kit{load_block_by_height(c.node(victim).dir(), w.committed_height()).value(), {}, w.committed_height()};
  for (const auto& [hash, block] : WorkerAccess::block_tree(w).pending_blocks()) {
    if (block.header().parent_hash == kit.tip.hash()) {
      kit.tip_qc = block.header().justify_qc;
      return kit;
    }
  }
  return std::nullopt;
}

// A peer that completed the handshake sends BlocksResponses nobody asked for, full of blocks that
// cannot be applied, two at once and then one more after every tick; meanwhile every proposal
// reaches the victim before its leader's vote, so each one waits in the held table first. Only the
// unprovable first blocks are held, the victim votes in every view, and no proposal is refused.
TEST_F(ClusterTest, JunkSyncBatchesDoNotSilenceAValidator) {
  constexpr std::size_t kVictim = 1;
  constexpr std::size_t kAttacker = 4;  // a source past the cluster's nodes: a peer outside it
  Cluster c(dir(), ClusterOptions{});
  ASSERT_TRUE(c.run_until_committed(3, 100));
  std::set<std::uint64_t> proposed;
  std::set<std::uint64_t> voted;
  c.set_rule([&](const testing::Message& m) {
    testing::RouteDecision d;
    if (const Block* b = std::get_if<Block>(&m.payload)) {
      proposed.insert(b->header().view);
      d.overtake = m.to == kVictim;
    }
    if (const Vote* v = std::get_if<Vote>(&m.payload); v != nullptr && m.from == kVictim) voted.insert(v->view);
    return d;
  });
  std::uint64_t batches = 0;
  auto attack = [&] {
    if (auto kit = junk_kit(c, kVictim)) {
      c.inject(testing::Message{kAttacker, kVictim, testing::SyncBatch{kit->mixed(++batches * 100)}});
    }
  };
  attack();
  attack();
  ASSERT_EQ(batches, 2u);
  EXPECT_EQ(c.worker(kVictim).held_count(), 2u);

  const std::uint64_t attacked_in = c.worker(kVictim).view();
  const std::uint64_t committed = c.worker(kVictim).committed_height();
  proposed.clear();
  for (int t = 0; t < 40; ++t) {
    c.tick();
    attack();
  }
  EXPECT_TRUE(c.errors().empty()) << c.errors().front();
  EXPECT_GE(c.worker(kVictim).committed_height(), committed + 20);
  EXPECT_GE(proposed.size(), 20u);
  for (std::uint64_t v : proposed) {
    if (v >= attacked_in) {
      EXPECT_TRUE(voted.contains(v)) << "no vote in view " << v;
    }
  }
}

// The check rows that need a pending parent and a real certificate, on both proposal paths: a
// timestamp equal to the parent's passes and one below it fails; after an epoch transition a
// justify certificate signed by the committee before is accepted for a height it certifies, and
// refused for one the elected committee certifies.
TEST_F(ClusterTest, ProposalChecksAgainstAPendingParent) {
  const ValidatorSet four = testing::committee_of({1, 2, 3, 4});
  // View 5's leader (2) leads it in both; the justify's signers 1 and 3 are not in the new one.
  const ValidatorSet elected = testing::committee_of({5, 2, 6, 7});
  testing::ChainFactory f(testing::funded_genesis_state());
  for (int i = 0; i < 5; ++i) f.extend(four);
  const Block& parent = f.block(4);
  const std::uint64_t parent_time = parent.header().timestamp;
  struct Row {
    const char* name;
    std::uint64_t timestamp;
    std::optional<std::uint64_t> transition;  // the height of an election's block, when there was one
    std::string validator_error;  // empty: a vote
    std::string observer_error;   // empty: adopted
  };
  const Row rows[] = {
      {"equal parent timestamp", parent_time, std::nullopt, "", ""},
      {"timestamp below the parent's", parent_time - 1, std::nullopt,
       fmt::format("Propuesta BFT inválida: Timestamp del bloque ({}) es menor que el timestamp del bloque padre ({})",
                   parent_time - 1, parent_time),
       "Timestamp del bloque es anterior al de su bloque padre"},
      // Block 4 is the first above an election at 3: the committee before certifies it.
      {"justify of the previous committee up to the handover", f.block(5).header().timestamp, 3, "", ""},
      // Block 3 followed an election at 2 in the next view and handed over: block 4 is the elected one's.
      {"justify of the previous committee above the handover", f.block(5).header().timestamp, 2,
       fmt::format("Certificado QC inválido: Validador desconocido: {}", testing::validator_id(1)),
       fmt::format("QC de justificación inválido en observador: Validador desconocido: {}", testing::validator_id(1))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BlockHeader header = f.block(5).header();
    header.timestamp = row.timestamp;
    const Block block = Block::create(std::move(header), f.block(5).transactions()).value();
    for (const std::uint8_t key : {std::uint8_t{1}, std::uint8_t{9}}) {
      const bool member = key == 1;
      DataDir d = dir() / fmt::format("{}-{}", row.name, key);
      std::filesystem::create_directories(d);
      testing::init_data_dir_at(d, f, 3, four);
      testing::TestNode node(d, testing::NodeSetup(four, key));
      ConsensusWorker& w = node.worker();
      if (row.transition) {
        const BlockHeader& election = f.block(*row.transition).header();
        const std::optional<std::uint64_t> handover =
            *row.transition < 3 ? std::optional<std::uint64_t>(*row.transition + 1) : std::nullopt;
        WorkerAccess::set_committees(w, elected, four, &election, handover);
      }
      testing::deliver_block(w, parent);
      const std::uint64_t now = f.block(5).header().timestamp;
      if (member) {
        auto voted = w.validate_and_vote(block, {}, kBlockWeightLimit, now);
        if (row.validator_error.empty()) {
          EXPECT_TRUE(voted.has_value()) << voted.error().message();
        } else {
          ASSERT_FALSE(voted.has_value());
          EXPECT_EQ(voted.error().message(), row.validator_error);
        }
      } else {
        ASSERT_TRUE(w.on_vote(testing::signed_vote(block, 2)).has_value());
        auto adopted = w.on_proposal_observer(block, now);
        if (row.observer_error.empty()) {
          EXPECT_TRUE(adopted.has_value()) << adopted.error();
          EXPECT_NE(w.find_block(block.hash()), nullptr);
        } else {
          ASSERT_FALSE(adopted.has_value());
          EXPECT_EQ(adopted.error(), row.observer_error);
        }
      }
    }
  }
}

// A Byzantine member that, as soon as it holds the certificate of a view w, proposes a valid block
// at the next view after w + 1 that it leads: the honest members hold that proposal until they have
// left the view before it, the honest leader of w + 1 is not skipped, and the three keep committing
// at least half the pace they keep with that member silent.
TEST_F(ClusterTest, ALeaderThatRushesToItsLaterViewsCannotStopFinality) {
  constexpr int kTicks = 90;
  auto honest_committed = [](Cluster& c) {
    std::uint64_t low = UINT64_MAX;
    for (std::size_t i = 0; i < 3; ++i) low = std::min(low, c.worker(i).committed_height());
    return low;
  };
  std::uint64_t silent = 0;
  {
    Cluster c(dir() / "silent", ClusterOptions{});
    c.silence(3, true);
    for (int t = 0; t < kTicks; ++t) c.tick();
    silent = honest_committed(c);
  }
  Cluster c(dir() / "rushing", ClusterOptions{});
  c.rush(3, true);
  for (int t = 0; t < kTicks; ++t) c.tick();
  const std::uint64_t rushing = honest_committed(c);
  EXPECT_GE(2 * rushing, silent) << "silent member: " << silent << ", rushing member: " << rushing;
  fmt::print("committed in {} ticks: {} with the member silent, {} with it rushing\n", kTicks, silent, rushing);
  EXPECT_GT(silent, 20u);
  // One block per height across the nodes (the harness checks it after every step), and the honest
  // members' committed chains are that one.
  for (std::uint64_t h = 1; h <= rushing; ++h) {
    const Hash512 hash = load_header_by_height(c.node(0).dir(), h).value().hash();
    for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(load_header_by_height(c.node(i).dir(), h).value().hash(), hash);
  }
}

// Four validators and a fifth candidate; the election at block 10 makes the committee all five
// (quorum 4). C1, the block after the election in the next view, is certified, but its certificate
// reaches only node 4 at first: the others time its view out and go on with C2 and X, X's
// certificate committing the election and C2. Node 1, which voted for X, is handed C1's
// certificate just before the votes for X reach it, and so commits the election by C1. Each
// certificate is sound on its own branch, and the chain goes on: with node 4 honest and C1's
// certificate only late at the others, and with node 4 a Byzantine member that kept it for node 1
// and then stopped.
TEST_F(ClusterTest, AnElectionCommittedByTwoCertificatesDoesNotStopTheChain) {
  for (const bool byzantine : {false, true}) {
    SCOPED_TRACE(byzantine ? "node 4 kept the certificate" : "the certificate late");
    ClusterOptions options;
    options.observers = 1;
    options.pool = testing::pool_record(
        testing::committee_of({1, 2, 3, 4}), 10,
        {Candidate{testing::validator_id(5), testing::validator(5).public_key, kMinStake, 0, CandidateStatus::active()}});
    options.cap = CommitteeCap{true, 64};
    Cluster c(dir() / (byzantine ? "byzantine" : "late"), options);
    ASSERT_TRUE(c.run_until_committed(7, 60));

    std::optional<Hash512> c1;  // the first block at height 11
    std::size_t c1_leader = 0;
    std::optional<Hash512> x;   // the first block at height 12 that is not C1's child
    bool node1_voted_x = false;
    std::vector<testing::Message> for_node1;  // what carries C1's certificate to node 1
    // The votes that make C1's certificate (not its leader's, which makes C1 its leader's block),
    // the certificate, and the blocks that carry it.
    auto carries_c1_certificate = [&](const testing::Message& m) {
      if (const auto* v = std::get_if<Vote>(&m.payload)) return v->block_hash == c1 && m.from != c1_leader;
      if (const auto* qc = std::get_if<QuorumCertificate>(&m.payload)) return qc->block_hash == c1;
      if (const auto* b = std::get_if<Block>(&m.payload)) return b->header().justify_qc.block_hash == c1;
      return false;
    };
    c.set_rule([&](const testing::Message& m) {
      testing::RouteDecision d;
      if (const auto* b = std::get_if<Block>(&m.payload)) {
        if (b->header().height == 11 && !c1) {
          c1 = b->hash();
          c1_leader = m.from;
        }
        if (b->header().height == 12 && !x && b->header().parent_hash != c1) x = b->hash();
      }
      if (const auto* v = std::get_if<Vote>(&m.payload)) {
        if (v->height == 11 && !c1) {
          c1 = v->block_hash;  // the leader's vote goes out before its block
          c1_leader = m.from;
        }
        if (x && v->block_hash == *x && m.from == 0) node1_voted_x = true;
      }
      // The others' votes for X, its certificate and the blocks that carry it reach node 1 a tick
      // after node 1's own vote for X.
      if (x && m.to == 0) {
        const auto* v = std::get_if<Vote>(&m.payload);
        const auto* qc = std::get_if<QuorumCertificate>(&m.payload);
        const auto* b = std::get_if<Block>(&m.payload);
        if ((v != nullptr && v->block_hash == *x) || (qc != nullptr && qc->block_hash == *x) ||
            (b != nullptr && b->header().justify_qc.block_hash == *x)) {
          d.delay_ticks = 1;
        }
      }
      if (!c1 || !carries_c1_certificate(m) || m.to == 3) return d;
      if (m.to == 0) {
        for_node1.push_back(m);
        d.drop = true;
      } else if (byzantine) {
        d.drop = true;  // node 4 keeps it to itself
      } else {
        d.delay_ticks = 40;
      }
      return d;
    });
    bool handed = false;
    for (int t = 0; t < 150 && !handed; ++t) {
      c.tick();
      if (!node1_voted_x) continue;
      handed = true;
      for (testing::Message& m : for_node1) c.inject(m);
      if (byzantine) c.stop(3);
    }
    ASSERT_TRUE(handed) << "node 1 never voted for a block at 12 beside C1";
    ASSERT_EQ(c.worker(0).committee().size(), 5u);  // node 1 committed the election by C1
    const std::uint64_t at = c.min_committed();
    for (int t = 0; t < 200; ++t) c.tick();
    // Node 4 refused C2 (it was locked on C1's certificate) and so never held it; the real node
    // asks a peer for what it lacks when a proposal's parent is unknown, as here.
    auto others_low = [&] {
      std::uint64_t low = UINT64_MAX;
      for (std::size_t i : {0u, 1u, 2u, 4u}) low = std::min(low, c.worker(i).committed_height());
      return low;
    };
    const std::uint64_t moved = others_low();
    fmt::print("{}: committed {} when node 1 took C1's certificate, {} after 200 ticks\n",
               byzantine ? "byzantine" : "late", at, moved);
    EXPECT_GE(moved, at + 40) << "the chain stopped after the election";
    if (byzantine) continue;
    // A peer's answer: its highest certificate, then the blocks above the asker's committed height
    // (its stored ones, then the certified ones above its own committed height).
    for (int round = 0; round < 10 && c.worker(3).committed_height() < c.worker(1).committed_height(); ++round) {
      testing::SyncBatch answer;
      for (std::uint64_t h = c.worker(3).committed_height() + 1;
           h <= c.worker(1).committed_height() && answer.blocks.size() < ConsensusWorker::kMaxSyncBatch; ++h) {
        answer.blocks.push_back(load_block_by_height(c.node(1).dir(), h).value());
      }
      for (Block& b : c.worker(1).certified_above_committed()) answer.blocks.push_back(std::move(b));
      c.inject(testing::Message{1, 3, c.worker(1).high_qc()});
      c.inject(testing::Message{1, 3, std::move(answer)});
    }
    const std::uint64_t caught_up = c.worker(3).committed_height();
    EXPECT_GE(caught_up, c.worker(1).committed_height()) << "node 4 did not take the chain the committee went on with";
    for (int t = 0; t < 20; ++t) c.tick();
    EXPECT_GT(c.worker(3).committed_height(), caught_up) << "node 4 does not follow the chain after its catch-up";
  }
}

// Two members of four cut off from each other and from the other two for more than the block
// tree's view window: the two that still talk time views out together, while the others stay in
// theirs. When the links come back, the views meet again by the timeout votes, the chain moves
// on, and the block certified before the outage (which a certificate more than the window later
// commits) is committed with every height present and the honest chain's state root.
TEST_F(ClusterTest, AQuorumLostForMoreThanTheViewWindowResumesWithEveryHeight) {
  Cluster c(dir(), ClusterOptions{});
  ASSERT_TRUE(c.run_until_committed(3, 100));
  bool cut = true;
  c.set_rule([&](const testing::Message& m) {
    testing::RouteDecision d;
    d.drop = cut && (m.from >= 2 || m.to >= 2);
    return d;
  });
  const std::uint64_t before = c.min_committed();
  const std::uint64_t view_before = c.worker(0).view();
  while (c.worker(0).view() < view_before + BlockTree::kViewWindow + 10) c.tick();
  EXPECT_EQ(c.min_committed(), before);
  EXPECT_GT(c.worker(0).high_qc().height, before);  // certified before the outage, not committed
  cut = false;
  ASSERT_TRUE(c.run_until_committed(before + 5, 200)) << "committed only " << c.min_committed();
  EXPECT_TRUE(c.errors().empty()) << c.errors().front();
  for (std::uint64_t h = 1; h <= before + 5; ++h) {
    for (std::size_t i = 0; i < c.size(); ++i) EXPECT_TRUE(load_block_by_height(c.node(i).dir(), h).has_value());
  }
}

// Block building works on copies: without threshold keys propose_block takes the UTXO cell once and
// copies the state once, to simulate the parent, or neither when it kept the state after the parent
// (the block is built on that state itself, as a second copy would make every leader's peak hold
// two); and a proposal that fails after the build leaves the UTXO state, the mempool and the
// staking pool exactly as they were.
TEST_F(ClusterTest, ProposeBlockLocksTheLedgerOnceAndFailsWithoutChangingIt) {
  struct Case {
    std::string name;
    bool restart_leader;  // a restarted worker has no kept state
    std::uint64_t locks;
    std::uint64_t copies;
  };
  const Case cases[] = {
      {"state kept after the parent", false, 0, 0},
      {"no kept state: one simulation of the parent", true, 1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cluster c(dir() / k.name, ClusterOptions{});
    ASSERT_TRUE(c.run_until_committed(2, 100));
    const UtxoState genesis = testing::funded_genesis_state();
    const UtxoRecord funds = genesis.utxos_of(testing::wallet(1).address).front();
    const u128 fee = kBrenmarPerVeko / 100;
    const Transaction transfer = testing::build(genesis, {{funds.outpoint, &testing::wallet(1)}},
                                                {testing::pay(testing::wallet(2).address, kBrenmarPerVeko),
                                                 testing::pay(testing::wallet(1).address, funds.amount - kBrenmarPerVeko - fee)});
    const std::size_t leader = *c.committee().position(c.committee().leader(c.worker(0).view()).validator_id);
    const std::size_t other = (leader + 1) % 4;
    if (k.restart_leader) {
      c.stop(leader);
      c.start(leader);
    }
    for (std::size_t i : {leader, other}) ASSERT_TRUE(c.worker(i).admit_transaction(transfer, c.now()).has_value());

    testing::TestNode& n = c.node(leader);
    const std::uint64_t locks_before = n.utxo_cell->locks_taken();
    const std::uint64_t copies_before = StateCopyTally::copies_on_this_thread();
    auto proposal = c.worker(leader).propose_block(c.now());
    ASSERT_TRUE(proposal.has_value()) << proposal.error();
    EXPECT_EQ(proposal->first.transactions().size(), 2u);
    EXPECT_EQ(n.utxo_cell->locks_taken() - locks_before, k.locks);
    EXPECT_EQ(StateCopyTally::copies_on_this_thread() - copies_before, k.copies);

    testing::TestNode& o = c.node(other);
    auto shared_state = [&] {
      auto utxo = o.utxo_cell->lock();
      auto pool = o.mempool_cell->lock();
      auto staking = o.staking_cell->lock();
      std::vector<Hash512> pooled;
      for (const MempoolEntry& e : (*pool)->iter_entries()) pooled.push_back(e.txid);
      return std::make_tuple(encode_utxo_snapshot(**utxo, 0), pooled, (*staking)->to_snapshot());
    };
    const auto before = shared_state();
    auto refused = c.worker(other).propose_block(c.now());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Error al proponer bloque: ")) << refused.error();
    EXPECT_TRUE(before == shared_state());
  }
}

// `count` outputs of `coin` owned by `owner` (wallet 1 by default), made by one transaction from
// wallet 1's genesis funds and committed on every node.
std::vector<OutPoint> fan_out(Cluster& c, std::size_t count, u128 coin, const Hash512& owner = testing::wallet(1).address) {
  const UtxoState genesis = testing::funded_genesis_state();
  const UtxoRecord funds = genesis.utxos_of(testing::wallet(1).address).front();
  std::vector<TxOutput> outputs(count, testing::pay(owner, coin));
  outputs.push_back(testing::pay(testing::wallet(1).address, funds.amount - coin * count - kBrenmarPerVeko));
  outputs.push_back(testing::fee(kBrenmarPerVeko));
  const Transaction tx = testing::build(genesis, {{funds.outpoint, &testing::wallet(1)}}, std::move(outputs));
  for (std::size_t i = 0; i < c.size(); ++i) EXPECT_TRUE(c.worker(i).admit_transaction(tx, c.now()).has_value());
  const Hash512 id = tx_id(tx);
  auto everywhere = [&] {
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (!(*c.node(i).utxo_cell->lock())->get_utxo(OutPoint{id, 0}).has_value()) return false;
    }
    return true;
  };
  for (int t = 0; t < 20 && !everywhere(); ++t) c.tick();
  EXPECT_TRUE(everywhere());
  std::vector<OutPoint> coins;
  for (std::uint32_t k = 0; k < count; ++k) coins.push_back(OutPoint{id, k});
  return coins;
}

// A transfer of each listed coin of wallet 1 (spent together in one transaction) to address 0xB0,
// paying `fee`.
Transaction transfer(const UtxoState& state, const std::vector<OutPoint>& coins, u128 coin, u128 fee) {
  std::vector<testing::Spend> spends;
  for (const OutPoint& o : coins) spends.push_back({o, &testing::wallet(1)});
  return testing::build(state, spends, {testing::pay(testing::address_of(0xB0), coin * coins.size() - fee), testing::fee(fee)});
}

// A standing backlog of three blocks' worth of transfers, admitted everywhere at once: the next
// three views each propose a full block, although every leader's mempool still holds the
// transactions of the pending block below its own until that one is committed.
TEST_F(ClusterTest, BacklogFillsEveryBlock) {
  Cluster c(dir(), ClusterOptions{});
  const u128 coin = 10 * kBrenmarPerVeko;
  const u128 fee = kBrenmarPerVeko / 100;
  const Transaction model = transfer(testing::funded_genesis_state(), {OutPoint{}}, coin, fee);
  const std::size_t per_block = kBlockWeightLimit / model.encoded_len();
  const std::vector<OutPoint> coins = fan_out(c, 3 * per_block, coin);
  const UtxoState funded = **c.node(0).utxo_cell->lock();
  std::vector<Transaction> backlog;
  for (const OutPoint& o : coins) {
    backlog.push_back(transfer(funded, {o}, coin, fee));
    ASSERT_EQ(backlog.back().encoded_len(), model.encoded_len());  // so that per_block is exact
  }
  for (std::size_t i = 0; i < c.size(); ++i) {
    for (const Transaction& tx : backlog) ASSERT_TRUE(c.worker(i).admit_transaction(tx, c.now()).has_value());
  }
  const std::uint64_t first = c.min_committed() + 1;
  for (int t = 0; t < 20 && (*c.node(0).mempool_cell->lock())->size() > 0; ++t) c.tick();
  ASSERT_TRUE(c.run_until_committed(c.worker(0).committed_height() + 1, 20));
  EXPECT_TRUE(c.errors().empty()) << c.errors().front();

  // The blocks from the first one after the admission: those with transfers come first, three in a
  // row, in consecutive views, each holding as many as fit.
  std::vector<std::size_t> sizes;
  std::vector<std::uint64_t> views;
  for (std::uint64_t h = first; h <= c.min_committed(); ++h) {
    auto block = load_block_by_height(c.node(0).dir(), h);
    ASSERT_TRUE(block.has_value()) << h;
    const std::size_t transfers = block->transactions().size() - 1;
    if (transfers == 0 && sizes.empty()) continue;  // proposed before the backlog arrived
    sizes.push_back(transfers);
    views.push_back(block->header().view);
  }
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(std::vector<std::size_t>(sizes.begin(), sizes.begin() + 3), std::vector<std::size_t>(3, per_block));
  // Each proposal and each check of it started from the state kept after its parent, with that
  // parent still pending: the root they agreed on is the one the commit reached on the live state.
  for (const auto& [h, root] : c.roots()) {
    if (h < first) continue;
    auto block = load_block_by_height(c.node(0).dir(), h);
    ASSERT_TRUE(block.has_value()) << h;
    EXPECT_EQ(block->header().state_root, root) << h;
  }
  EXPECT_EQ(views[1], views[0] + 1);
  EXPECT_EQ(views[2], views[1] + 1);
  for (std::size_t i = 0; i < c.size(); ++i) EXPECT_EQ((*c.node(i).mempool_cell->lock())->size(), 0u) << "node" << i + 1;
}

// Input-signature verifications run by each node's operations in one view, by kind of operation.
struct Verified {
  std::uint64_t propose = 0;
  std::uint64_t validate = 0;
  std::uint64_t votes = 0;  // counting votes, with the certificates and commits they bring
};

// One view driven by hand as the pacemaker and the router would: the view's leader proposes, every
// other member counts the leader's vote, validates the block and votes, and every vote reaches
// every member. The block.
Block drive_view(Cluster& c, std::uint64_t now, std::vector<Verified>& verified) {
  auto counted = [](std::uint64_t& into, auto&& op) {
    const std::uint64_t before = input_signature_verifications();
    auto result = op();
    into += input_signature_verifications() - before;
    return result;
  };
  const std::size_t leader = *c.committee().position(c.committee().leader(c.worker(0).view()).validator_id);
  auto proposal = counted(verified[leader].propose, [&] { return c.worker(leader).propose_block(now); });
  EXPECT_TRUE(proposal.has_value()) << proposal.error();
  const auto& [block, leader_vote] = *proposal;
  std::vector<std::pair<std::size_t, Vote>> votes;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (i == leader) continue;
    EXPECT_TRUE(counted(verified[i].votes, [&] { return c.worker(i).on_vote(leader_vote); }).has_value());
    auto admitted = counted(verified[i].validate, [&] { return c.worker(i).admit_proposal(block, now); });
    EXPECT_TRUE(admitted.vote.has_value()) << admitted.text;
    if (admitted.vote) votes.emplace_back(i, *admitted.vote);
  }
  for (const auto& [author, vote] : votes) {
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (i != author) (void)counted(verified[i].votes, [&] { return c.worker(i).on_vote(vote); });
    }
  }
  return block;
}

// Every input signature of a block is verified once on each node, at admission: its validation as
// a proposal, the next leader's simulation of it, the checks of the next proposal and its commit
// find the result in the node's cache, whether they run on the worker's thread or on the pool.
TEST_F(ClusterTest, EachInputSignatureIsVerifiedOncePerNode) {
  Cluster c(dir(), ClusterOptions{});
  const u128 coin = 10 * kBrenmarPerVeko;
  const u128 fee = kBrenmarPerVeko / 100;
  const std::vector<OutPoint> coins = fan_out(c, 6, coin);
  const UtxoState funded = **c.node(0).utxo_cell->lock();
  // Six inputs: four transfers of one coin and one of two, more than the pool checks in turn.
  const std::vector<Transaction> txs = {
      transfer(funded, {coins[0]}, coin, fee), transfer(funded, {coins[1]}, coin, fee),
      transfer(funded, {coins[2]}, coin, fee), transfer(funded, {coins[3]}, coin, fee),
      transfer(funded, {coins[4], coins[5]}, coin, fee)};
  constexpr std::uint64_t kInputs = 6;

  std::vector<std::uint64_t> admission(c.size(), 0);
  for (std::size_t i = 0; i < c.size(); ++i) {
    const std::uint64_t before = input_signature_verifications();
    for (const Transaction& tx : txs) ASSERT_TRUE(c.worker(i).admit_transaction(tx, c.now()).has_value());
    admission[i] = input_signature_verifications() - before;
  }
  EXPECT_EQ(admission, std::vector<std::uint64_t>(c.size(), kInputs));

  // The block carrying them, then the next one, whose certificate commits it on every node.
  std::vector<Verified> verified(c.size());
  const Block carrier = drive_view(c, c.now() + 1, verified);
  ASSERT_EQ(carrier.transactions().size(), txs.size() + 1);
  const Block next = drive_view(c, c.now() + 2, verified);
  EXPECT_EQ(next.transactions().size(), 1u);
  for (std::size_t i = 0; i < c.size(); ++i) {
    SCOPED_TRACE(fmt::format("node{}", i + 1));
    EXPECT_GE(c.worker(i).committed_height(), carrier.header().height);
    EXPECT_EQ(verified[i].propose, 0u);
    EXPECT_EQ(verified[i].validate, 0u);
    EXPECT_EQ(verified[i].votes, 0u);
  }
}

// The shortest and the longest of several signings of one Falcon-1024 transfer of `coin` to 0xB0:
// one identifier, two sizes.
std::pair<Transaction, Transaction> falcon_copies(const UtxoState& state, const OutPoint& coin_at, u128 coin, u128 fee) {
  std::optional<Transaction> shortest, longest;
  for (int k = 0; k < 64 && (k < 8 || shortest->encoded_len() == longest->encoded_len()); ++k) {
    Transaction tx = testing::build(state, {{coin_at, &testing::falcon_wallet(1)}},
                                    {testing::pay(testing::address_of(0xB0), coin - fee), testing::fee(fee)});
    if (!shortest || tx.encoded_len() < shortest->encoded_len()) shortest = tx;
    if (!longest || tx.encoded_len() > longest->encoded_len()) longest = tx;
  }
  EXPECT_LT(shortest->encoded_len(), longest->encoded_len());
  return {*shortest, *longest};
}

// A block as member `i` holds it once its pool filled the compact block: the header and coinbase
// as sent, every other transaction the pool's own copy.
Block as_held_by(Cluster& c, std::size_t i, const Block& block) {
  std::vector<Transaction> txs{block.transactions().front()};
  auto pool = c.node(i).mempool_cell->lock();
  for (const Transaction& tx : block.regular_transactions()) {
    const MempoolEntry* own = (*pool)->find(tx_id(tx));
    EXPECT_NE(own, nullptr);
    txs.push_back(own != nullptr ? *own->tx : tx);
  }
  return Block::create(block.header(), std::move(txs)).value();
}

std::uint64_t carried_bytes(const Block& block) {
  std::uint64_t n = 0;
  for (const Transaction& tx : block.regular_transactions()) n += tx.encoded_len();
  return n;
}

// The transfers' owner signs each one many times and gives the leader the shortest copies and every
// other member the longest. The members weigh the leader's block as the leader does, so each votes
// for it even at exactly the weight the leader counted (with the weight of the bytes at hand, that
// block was refused by every member and the view lost); the block is committed everywhere, and the
// members' own copies leave their pools with it.
TEST_F(ClusterTest, MembersHoldingLongerCopiesWeighTheBlockAsTheLeaderDoes) {
  Cluster c(dir(), ClusterOptions{});
  const u128 coin = 10 * kBrenmarPerVeko;
  const u128 fee = kBrenmarPerVeko / 100;
  const std::vector<OutPoint> coins = fan_out(c, 4, coin, testing::falcon_wallet(1).address);
  const UtxoState funded = **c.node(0).utxo_cell->lock();
  const std::uint64_t now = c.now() + 1;
  const std::size_t leader = *c.committee().position(c.committee().leader(c.worker(0).view()).validator_id);
  for (const OutPoint& o : coins) {
    const auto [shortest, longest] = falcon_copies(funded, o, coin, fee);
    for (std::size_t i = 0; i < c.size(); ++i) {
      ASSERT_TRUE(c.worker(i).admit_transaction(i == leader ? shortest : longest, c.now()).has_value());
    }
  }
  auto proposal = c.worker(leader).propose_block(now);
  ASSERT_TRUE(proposal.has_value()) << proposal.error();
  const auto& [block, leader_vote] = *proposal;
  ASSERT_EQ(block.transactions().size(), coins.size() + 1);
  const std::uint64_t weight = regular_weight(block);

  std::vector<Vote> votes{leader_vote};
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (i == leader) continue;
    SCOPED_TRACE(fmt::format("node{}", i + 1));
    const Block held = as_held_by(c, i, block);
    ASSERT_EQ(held.hash(), block.hash());
    EXPECT_GT(carried_bytes(held), carried_bytes(block));
    EXPECT_EQ(regular_weight(held), weight);
    ASSERT_TRUE(c.worker(i).on_vote(leader_vote).has_value());
    auto voted = c.worker(i).validate_and_vote(held, {}, weight, now);
    ASSERT_TRUE(voted.has_value()) << voted.error().message();
    votes.push_back(*voted);
  }
  for (const Vote& vote : votes) {
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (vote.validator_id != c.worker(i).validator_id()) (void)c.worker(i).on_vote(vote);
    }
  }
  std::vector<Verified> verified(c.size());
  (void)drive_view(c, now + 1, verified);
  for (std::size_t i = 0; i < c.size(); ++i) {
    SCOPED_TRACE(fmt::format("node{}", i + 1));
    ASSERT_GE(c.worker(i).committed_height(), block.header().height);
    auto stored = load_block_by_height(c.node(i).dir(), block.header().height);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->hash(), block.hash());
    EXPECT_EQ((*c.node(i).mempool_cell->lock())->size(), 0u);
  }
}

// on_proposal_observer's checks in their order, on a fifth node outside the committee.
TEST_F(ClusterTest, ObserverCheckOrder) {
  struct Row {
    const char* name;
    std::uint64_t justify_view;
    bool wrong_proposer;
    std::int64_t timestamp_offset;
    std::string expected;  // empty: adopted
  };
  const std::uint64_t now = 1'800'000'100;
  const Row rows[] = {
      {"adopted at now+15", 0, false, 15, ""},
      {"justify not older", 1, false, 0, "QC de justificación con vista 1 >= vista de propuesta 1"},
      {"timestamp now+16", 0, false, 16, fmt::format("Timestamp de bloque en el futuro: {} > {}", now + 16, now + 15)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClusterOptions options;
    options.observers = 1;
    Cluster c(dir() / row.name, options);
    ConsensusWorker& w = c.worker(4);
    const std::uint64_t view = 1;
    const std::uint64_t height = 1;
    Transaction coinbase = Transaction::coinbase(height, block_subsidy(height, w.emission_horizon()).value(),
                                                 testing::validator_id(2), as_bytes(kProposalCoinbaseExtra))
                               .value();
    UtxoState state = w.simulate_state_at(Hash512{}).value();
    state.apply_coinbase(coinbase, height);
    std::vector<Transaction> txs{coinbase};
    BlockHeader header;
    header.justify_qc = QuorumCertificate::genesis();
    header.justify_qc.view = row.justify_view;
    header.height = height;
    header.view = view;
    header.tx_merkle_root = tx_merkle_root(txs);
    header.state_root = state.state_root();
    header.timestamp = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + row.timestamp_offset);
    header.proposer = w.committee().leader(view).validator_id;
    const Block block = Block::create(std::move(header), std::move(txs)).value();
    ASSERT_TRUE(w.on_vote(testing::signed_vote(block.hash(), view, height, 2)).has_value());
    auto adopted = w.on_proposal_observer(block, now);
    if (row.expected.empty()) {
      EXPECT_TRUE(adopted.has_value()) << adopted.error();
      EXPECT_EQ(w.view(), view + 1);
      EXPECT_NE(w.find_block(block.hash()), nullptr);
    } else {
      ASSERT_FALSE(adopted.has_value());
      EXPECT_EQ(adopted.error(), row.expected);
      EXPECT_EQ(w.find_block(block.hash()), nullptr);
    }
  }
}

}  // namespace
}  // namespace veko
