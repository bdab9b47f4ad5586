// Synced blocks: a batch from a peer is applied only as far as a commit proof reaches (a two-chain
// of consecutive views whose upper block is certified), the rest is held for later, and a refused
// block leaves the ledger state and every file as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "crypto-pqc/pqc_keys.hpp"
#include "mempool/mempool.hpp"
#include "node/cluster/worker/consensus_worker.hpp"
#include "node/cluster/worker/worker_testutil.hpp"
#include "node/cluster/worker/worker_texts.hpp"
#include "staking/params.hpp"
#include "storage/block_store.hpp"
#include "storage/chain_meta.hpp"
#include "testing/ledger_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using testing::ChainFactory;
using testing::NodeSetup;
using testing::TestNode;

ValidatorSet four() { return testing::committee_of({1, 2, 3, 4}); }

Hash512 live_root(TestNode& node) {
  auto utxo = node.utxo_cell->lock();
  return (*utxo)->state_root();
}

// The same block with its header changed (the transactions, and so the Merkle root, unchanged).
Block edited(const Block& b, const std::function<void(BlockHeader&)>& edit) {
  BlockHeader h = b.header();
  edit(h);
  return Block::create(std::move(h), b.transactions()).value();
}

// `b` re-linked onto `parent`: parent hash and a real certificate for it.
Block relinked(const Block& b, const Block& parent, std::uint64_t view) {
  return edited(b, [&](BlockHeader& h) {
    h.parent_hash = parent.hash();
    h.justify_qc = testing::sign_qc(parent, four());
    h.view = view;
  });
}

// The same header over other transactions (the Merkle root follows them).
Block carrying(const Block& b, std::vector<Transaction> txs) {
  BlockHeader h = b.header();
  h.tx_merkle_root = tx_merkle_root(txs);
  return Block::create(std::move(h), std::move(txs)).value();
}

// 2,000 inputs under one Falcon-1024 key: 174 kB as carried, unsigned, but past the block weight
// once each signature counts at the longest its key's scheme makes.
Transaction falcon_heavy() {
  std::vector<TxInput> inputs(2000);
  for (std::size_t i = 0; i < inputs.size(); ++i) inputs[i].prev_tx_id = hash512(fmt::format("falcon {}", i));
  inputs[0].public_key = SharedBytes(Bytes(kFalcon1024PublicKeyBytes, 9));
  return Transaction::create_transparent(1, std::move(inputs), {testing::pay(testing::address_of(0xB0), 1)}, 0).value();
}

class SyncTest : public testing::FastDirTest {
 protected:
  // A node whose directory holds the factory's chain up to `height`.
  std::unique_ptr<TestNode> node_at(const std::string& name, ChainFactory& f, std::uint64_t height) {
    DataDir d = dir() / name;
    std::filesystem::create_directories(d);
    testing::init_data_dir_at(d, f, height, four());
    return std::make_unique<TestNode>(d, NodeSetup(four(), 1));
  }
};

constexpr std::uint64_t kC = 3;  // committed height of the syncing node

// The chain of the acceptance rows: heights c+1..c+5 in views 10, 11, 13, 14, 15 above c.
struct GappedChain {
  ChainFactory real{testing::funded_genesis_state()};
  ChainFactory fork{testing::funded_genesis_state()};  // the same up to c, then its own block in view 10
  GappedChain() {
    for (std::uint64_t h = 1; h <= kC; ++h) real.extend(four());
    fork = real;
    (void)real.certify(kC, four());
    (void)fork.certify(kC, four());
    const std::uint64_t views[] = {10, 11, 13, 14, 15};
    for (std::uint64_t v : views) real.extend(four(), {}, v - real.block(real.tip_height()).header().view - 1);
    // A fork the committee certified once (a quorum voted for it) but never committed: its second
    // block is in the next view, yet nothing certifies that second block.
    fork.extend(four(), {}, 12 - kC - 1);
    fork.extend(four());
  }
  std::vector<Block> real_range(std::uint64_t from, std::uint64_t to) const {
    std::vector<Block> out;
    for (std::uint64_t h = from; h <= to; ++h) out.push_back(real.block(h));
    return out;
  }
};

// Each row: a batch (and possibly a proposal held before it) → how far the node commits. Unapplied
// rows leave the whole data directory byte-identical, the UTXO snapshot and log included.
TEST_F(SyncTest, BatchAppliesTheProvablePrefixAndHoldsTheRest) {
  GappedChain chain;
  struct Row {
    const char* name;
    std::vector<Block> batch;
    bool hold_proposal_above;  // the proposal at c+5 was received (and held) before the batch
    std::uint64_t committed;
    std::size_t adopted;  // certified but not provable: taken into the block tree
    std::size_t held;     // blocks in the held table afterwards
  };
  const Block& tip = chain.real.block(kC);
  const Block& unprovable = chain.fork.block(kC + 1);
  // Blocks after an unprovable first one that extend nothing this node holds: none is held.
  const Block on_genesis = edited(chain.real.block(kC + 2), [&](BlockHeader& h) {
    h.parent_hash = unprovable.hash();
    h.justify_qc = QuorumCertificate::genesis();
  });
  const Block unknown_parent = edited(chain.real.block(kC + 2), [](BlockHeader& h) { h.parent_hash = hash512("nadie"); });
  const Block tip_skipping = edited(chain.real.block(kC + 2), [&](BlockHeader& h) {
    h.parent_hash = tip.hash();
    h.justify_qc = unprovable.header().justify_qc;  // the real certificate of the tip, one height short
  });
  const Row rows[] = {
      {"fabricated c+1 on the real QC(c)", {unprovable}, false, kC, 0, 1},
      {"then c+2 on the genesis certificate", {unprovable, on_genesis}, false, kC, 0, 1},
      {"then c+2 on a real certificate, parent unknown", {unprovable, unknown_parent}, false, kC, 0, 1},
      {"then c+2 on the tip's certificate", {unprovable, tip_skipping}, false, kC, 0, 1},
      // The fork's first block is certified (by the second's justify): it enters the block tree,
      // uncommitted, and the committed chain is free to leave it behind.
      {"certified fork, second block uncertified", {chain.fork.block(kC + 1), chain.fork.block(kC + 2)}, false, kC, 1, 1},
      {"c+1..c+3", chain.real_range(kC + 1, kC + 3), false, kC + 1, 1, 1},
      {"c+1..c+4", chain.real_range(kC + 1, kC + 4), false, kC + 1, 2, 1},
      // c+4 is certified by the proposal's justify; the proposal waits for its leader's vote.
      {"c+1..c+4 and a held proposal at c+5", chain.real_range(kC + 1, kC + 4), true, kC + 3, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto node = node_at(row.name, chain.real, kC);
    ConsensusWorker& w = node->worker();
    if (row.hold_proposal_above) {
      auto held = w.admit_proposal(chain.real.block(kC + 5), chain.real.block(kC + 5).header().timestamp);
      ASSERT_EQ(held.outcome, ConsensusWorker::Admission::kHeld);
    }
    const auto before = testing::snapshot_files(node->dir());
    auto out = w.apply_synced_batch(row.batch, 1'900'000'000);

    EXPECT_EQ(w.committed_height(), row.committed);
    EXPECT_EQ(out.applied, row.committed - kC);
    EXPECT_EQ(out.looked_at, row.batch.size());
    EXPECT_EQ(live_root(*node), chain.real.state_after(row.committed).state_root());
    const std::uint64_t stopped = row.committed + 1;
    ASSERT_TRUE(out.refused.has_value());
    EXPECT_EQ(out.refused->height, stopped);
    EXPECT_EQ(out.refused->kind, ConsensusWorker::SyncRefusal::Kind::kUnproven);
    EXPECT_EQ(out.refused->text, fmt::format("Bloque #{} sin prueba de confirmación verificable", stopped));
    EXPECT_EQ(out.adopted, row.adopted);
    EXPECT_EQ(w.held_count(), row.held);
    for (std::uint64_t h = row.committed + 1; h <= row.committed + row.adopted; ++h) {
      const Block& adopted = row.batch.at(h - kC - 1);
      EXPECT_NE(w.find_block(adopted.hash()), nullptr) << h;
    }
    if (row.committed == kC && row.adopted == 0) {
      EXPECT_EQ(testing::changed_files(before, testing::snapshot_files(node->dir())), std::vector<std::string>{});
      EXPECT_FALSE(out.last_applied.has_value());
    } else if (row.committed != kC) {
      EXPECT_EQ(out.last_applied, row.committed);
      for (std::uint64_t h = kC + 1; h <= row.committed; ++h) {
        EXPECT_EQ(load_block_by_height(node->dir(), h).value(), chain.real.block(h)) << h;
      }
      // chain.meta takes the applied block's own certificate and view.
      const ChainMeta meta = load_chain_meta(node->dir()).value().value();
      EXPECT_EQ(meta.height, row.committed);
      EXPECT_EQ(meta.highest_qc, chain.real.block(row.committed).header().justify_qc);
      EXPECT_GT(w.view(), chain.real.block(row.committed).header().view);
    }
  }
}

// The rest of a batch is not lost: the proposal that certifies its last block, arriving later,
// commits the blocks below it in order.
TEST_F(SyncTest, HeldBlocksAreAppliedOnceTheProofArrives) {
  GappedChain chain;
  auto node = node_at("later", chain.real, kC);
  ConsensusWorker& w = node->worker();
  auto out = w.apply_synced_batch(chain.real_range(kC + 1, kC + 4), 1'900'000'000);
  ASSERT_EQ(w.committed_height(), kC + 1);
  EXPECT_EQ(out.adopted, 2u);  // c+2 and c+3, certified by the blocks above them
  EXPECT_EQ(out.held, 1u);
  auto r = w.admit_proposal(chain.real.block(kC + 5), 1'900'000'000);
  EXPECT_EQ(r.outcome, ConsensusWorker::Admission::kHeld);
  (void)w.release_held(1'900'000'000);
  EXPECT_EQ(w.committed_height(), kC + 3);
  EXPECT_EQ(live_root(*node), chain.real.state_after(kC + 3).state_root());
}

// The certificates of held blocks are verified once for as long as the blocks are held: batches
// sent again, votes and a proposal that completes the proof verify only what is new.
TEST_F(SyncTest, HeldBlockCertificatesAreVerifiedOnce) {
  GappedChain chain;
  auto node = node_at("once", chain.real, kC);
  ConsensusWorker& w = node->worker();
  constexpr std::uint64_t kNow = 1'900'000'000;
  (void)w.apply_synced_batch(chain.real_range(kC + 1, kC + 4), kNow, "peer");
  ASSERT_EQ(w.committed_height(), kC + 1);
  ASSERT_EQ(w.held_count(), 1u);  // c+4; c+2 and c+3 are in the block tree
  // The justify certificates of c+1..c+4, each once.
  EXPECT_EQ(w.proof_qc_verifications(), 4u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto again = w.apply_synced_batch(chain.real_range(kC + 1, kC + 4), kNow, "peer");
    EXPECT_EQ(again.applied, 0u);
    const Block& held = chain.real.block(kC + 3);
    ASSERT_TRUE(w.on_vote(testing::signed_vote(held, static_cast<std::uint8_t>(1 + round))).has_value());
    EXPECT_TRUE(w.release_held(kNow).empty());
    EXPECT_EQ(w.proof_qc_verifications(), 4u);
  }
  // The proposal at c+5 brings one new certificate, which completes the proof of c+2 and c+3.
  EXPECT_EQ(w.admit_proposal(chain.real.block(kC + 5), kNow, "peer").outcome, ConsensusWorker::Admission::kHeld);
  (void)w.release_held(kNow);
  EXPECT_EQ(w.committed_height(), kC + 3);
  EXPECT_EQ(w.proof_qc_verifications(), 5u);
}

// A proposal held for its leader's vote is held for its parent once the vote is in (so it gives
// way as a block that catch-up brings again); a proposal on the genesis certificate above height 1
// is refused, never held.
TEST_F(SyncTest, HeldProposalReasonFollowsItsLeadersVote) {
  GappedChain chain;
  auto node = node_at("reason", chain.real, kC);
  ConsensusWorker& w = node->worker();
  constexpr std::uint64_t kNow = 1'900'000'000;
  const Block& orphan = chain.real.block(kC + 5);  // its parent c+4 is not here
  ASSERT_EQ(w.admit_proposal(orphan, kNow, "peer").outcome, ConsensusWorker::Admission::kHeld);
  EXPECT_EQ(w.find_held(orphan.hash())->reason, HeldReason::kLeaderVoteNotSeen);
  const std::size_t leader = *four().position(four().leader(orphan.header().view).validator_id);
  ASSERT_TRUE(w.on_vote(testing::signed_vote(orphan, static_cast<std::uint8_t>(leader + 1))).has_value());
  EXPECT_TRUE(w.release_held(kNow).empty());
  ASSERT_NE(w.find_held(orphan.hash()), nullptr);
  EXPECT_EQ(w.find_held(orphan.hash())->reason, HeldReason::kParentUnknown);

  const Block on_genesis =
      edited(chain.real.block(kC + 2), [](BlockHeader& h) { h.justify_qc = QuorumCertificate::genesis(); });
  auto refused = w.admit_proposal(on_genesis, kNow, "peer");
  EXPECT_EQ(refused.outcome, ConsensusWorker::Admission::kRefused);
  EXPECT_EQ(refused.text, fmt::format("QC génesis no es válido para bloque de altura {}", kC + 2));
  EXPECT_EQ(w.find_held(on_genesis.hash()), nullptr);
}

// A peer's batch is looked at up to 50 blocks above the committed height; blocks at or below it
// are skipped without counting. The last two of the 50 lack a proof inside the batch: the first of
// them is certified by the second, which waits for its certificate.
TEST_F(SyncTest, AtMostFiftyBlocksAreLookedAt) {
  ChainFactory f(testing::funded_genesis_state());
  for (int i = 0; i < 62; ++i) f.extend(four());
  auto node = node_at("sixty", f, 2);
  std::vector<Block> batch;
  for (std::uint64_t h = 1; h <= 62; ++h) batch.push_back(f.block(h));
  auto out = node->worker().apply_synced_batch(batch, 1'900'000'000);
  EXPECT_EQ(out.looked_at, 50u);
  EXPECT_EQ(out.highest_height, 52u);
  EXPECT_EQ(out.applied, 48u);
  EXPECT_EQ(node->worker().committed_height(), 50u);
  EXPECT_EQ(out.adopted, 1u);
  EXPECT_EQ(out.held, 1u);
  ASSERT_TRUE(out.refused.has_value());
  EXPECT_EQ(out.refused->height, 51u);
  EXPECT_EQ(out.refused->kind, ConsensusWorker::SyncRefusal::Kind::kUnproven);
  EXPECT_EQ(live_root(*node), f.state_after(50).state_root());
}

// apply_synced_block's checks in their order, each with its text; none changes the state.
TEST_F(SyncTest, SyncedBlockCheckOrder) {
  GappedChain chain;
  const Block& next = chain.real.block(kC + 1);
  const Block& prev = chain.real.block(kC);
  QuorumCertificate forged = next.header().justify_qc;
  forged.signatures.front().signature.back() ^= 1;
  struct Row {
    const char* name;
    Block block;
    std::string want_prefix;
    bool unproven = false;  // only the commit proof is missing
  };
  const Transaction heavy = falcon_heavy();
  const std::vector<Row> rows = {
      {"two heights ahead", chain.real.block(kC + 2), fmt::format("Bloque fuera de secuencia: esperado {}, recibido {}", kC + 1, kC + 2)},
      {"over the weight", carrying(next, {next.transactions().front(), heavy}),
       fmt::format("Peso de transacciones regulares del bloque histórico #{} ({} B) excede el máximo permitido ({} B)",
                   kC + 1, heavy.weight(), kBlockWeightLimit)},
      {"wrong parent", edited(next, [](BlockHeader& h) { h.parent_hash = hash512("otro"); }),
       fmt::format("Discrepancia en parent_hash para bloque #{}: esperado {}, recibido {}", kC + 1, prev.hash(),
                   hash512("otro"))},
      {"justify not older", edited(next, [&](BlockHeader& h) { h.view = h.justify_qc.view; }),
       fmt::format("QC de justificación inválido en bloque #{}: vista QC {} >= vista bloque {}", kC + 1,
                   next.header().justify_qc.view, next.header().justify_qc.view)},
      {"genesis justify", edited(next, [](BlockHeader& h) { h.justify_qc = QuorumCertificate::genesis(); }),
       fmt::format("QC génesis prohibido para bloque histórico #{}", kC + 1)},
      {"justify for another block",
       edited(next, [&](BlockHeader& h) { h.justify_qc = testing::sign_qc(chain.real.block(kC - 1), four()); }),
       fmt::format("Discrepancia entre parent_hash y justify_qc.block_hash en bloque #{}", kC + 1)},
      {"justify height", edited(next, [&](BlockHeader& h) { h.justify_qc.height += 1; }),
       fmt::format("Altura de justify_qc no consecutiva en bloque #{}", kC + 1)},
      {"bad signature", edited(next, [&](BlockHeader& h) { h.justify_qc = forged; }),
       fmt::format("QC de justificación inválido en bloque #{}: ", kC + 1)},
      {"no commit proof", next, fmt::format("Bloque #{} sin prueba de confirmación verificable", kC + 1), true},
  };
  auto node = node_at("order", chain.real, kC);
  const auto before = testing::snapshot_files(node->dir());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = node->worker().apply_synced_block(row.block);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().substr(0, row.want_prefix.size()), row.want_prefix) << r.error();
    // A batch stops at the same check and says what kind of stop it is: only a block that lacks
    // nothing but its proof may wait for the blocks that bring it.
    auto batch = node->worker().apply_synced_batch({row.block}, 1'900'000'000);
    ASSERT_TRUE(batch.refused.has_value());
    EXPECT_EQ(batch.refused->height, row.block.header().height);
    EXPECT_EQ(batch.refused->text, r.error());
    EXPECT_EQ(batch.refused->kind, row.unproven ? ConsensusWorker::SyncRefusal::Kind::kUnproven
                                                : ConsensusWorker::SyncRefusal::Kind::kRefused);
  }
  EXPECT_EQ(node->worker().committed_height(), kC);
  EXPECT_EQ(testing::changed_files(before, testing::snapshot_files(node->dir())), std::vector<std::string>{});
  // Repeats of committed blocks pass without doing anything.
  EXPECT_TRUE(node->worker().apply_synced_block(prev).has_value());
}

// A proven block whose state root is wrong (the committee certified it, and so the chain cannot go
// on from here) is refused after its application, and the live state and files are untouched.
TEST_F(SyncTest, WrongStateRootLeavesStateAndFilesUnchanged) {
  GappedChain chain;
  const Block bad = edited(chain.real.block(kC + 1), [](BlockHeader& h) { h.state_root = hash512("raíz"); });
  const Block second = relinked(chain.real.block(kC + 2), bad, bad.header().view + 1);
  const Block third = relinked(chain.real.block(kC + 3), second, second.header().view + 1);
  auto node = node_at("root", chain.real, kC);
  const UtxoState state_before = *node->utxo_cell->lock().value();
  const auto before = testing::snapshot_files(node->dir());
  auto out = node->worker().apply_synced_batch({bad, second, third}, 1'900'000'000);
  EXPECT_EQ(out.applied, 0u);
  EXPECT_EQ(out.held, 0u);
  ASSERT_TRUE(out.refused.has_value());
  EXPECT_EQ(out.refused->kind, ConsensusWorker::SyncRefusal::Kind::kRefused);
  EXPECT_EQ(out.refused->text,
            fmt::format("Discrepancia de state_root en bloque #{}: en encabezado {}, en UTXO {}", kC + 1, hash512("raíz"),
                        chain.real.state_after(kC + 1).state_root()));
  // The block was applied and taken back: every container as it was.
  EXPECT_TRUE(testing::same_state(*node->utxo_cell->lock().value(), state_before));
  EXPECT_EQ(testing::changed_files(before, testing::snapshot_files(node->dir())), std::vector<std::string>{});
}

// From genesis, across a height where two stakes mature: the first block carries the all-zero
// parent and the genesis certificate; the stakes released at 12 are paid after 12's root check,
// numbered as the validators number them, so every later root matches.
TEST_F(SyncTest, FreshNodeSyncsFromGenesisPastARelease) {
  constexpr std::uint64_t kRelease = 12;
  std::vector<Candidate> leaving;
  std::vector<StakeRelease> paid;
  for (std::uint8_t k : {7, 8}) {
    Candidate cand;
    cand.validator_id = testing::validator_id(k);
    cand.public_key = testing::validator(k).public_key;
    cand.bonded = kMinStake;
    cand.status = CandidateStatus::unbonding(kRelease);
    leaving.push_back(cand);
    paid.push_back(StakeRelease{cand.validator_id, kMinStake});
  }
  std::ranges::sort(paid, {}, &StakeRelease::validator_id);
  ChainFactory f(testing::funded_genesis_state());
  f.release_at(kRelease, paid);
  for (int i = 0; i < 16; ++i) f.extend(four());
  DataDir d = dir() / "fresh";
  std::filesystem::create_directories(d);
  testing::init_data_dir(d, testing::funded_genesis_state(), testing::pool_record(four(), 1000, leaving));
  TestNode node(d, NodeSetup(four(), 9));
  std::vector<Block> batch;
  for (std::uint64_t h = 1; h <= 16; ++h) batch.push_back(f.block(h));
  auto out = node.worker().apply_synced_batch(batch, 1'900'000'000);
  EXPECT_FALSE(out.refused->height < 15) << out.refused->text;
  EXPECT_EQ(out.applied, 14u);
  EXPECT_EQ(node.worker().committed_height(), 14u);
  EXPECT_EQ(live_root(node), f.state_after(14).state_root());
  {
    auto utxo = node.utxo_cell->lock();
    EXPECT_TRUE((*utxo)->get_utxo(OutPoint{f.block(kRelease).hash(), kMaturedOutputBaseIndex + 1}).has_value());
    // The account store followed the synced blocks as a rebuild would have left it.
    auto accounts = node.accounts_cell->lock();
    AccountStore rebuilt = **accounts;
    rebuilt.rebuild_from_utxos(**utxo, 14);
    EXPECT_EQ((*accounts)->accounts(), rebuilt.accounts());
    EXPECT_EQ((*accounts)->total_balance(), rebuilt.total_balance());
  }
  // The files hold them too: a restart rebuilds the same state.
  node.restart();
  EXPECT_EQ(node.worker().committed_height(), 14u);
  EXPECT_EQ(live_root(node), f.state_after(14).state_root());
}

}  // namespace
}  // namespace veko
