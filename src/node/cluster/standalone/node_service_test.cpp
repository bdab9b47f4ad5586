// The node service of `run` and the proposal builder it drives.

#include "node/cluster/standalone/node_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "consensus-types/validator.hpp"
#include "monetary/emission.hpp"
#include "node/cluster/files/genesis.hpp"
#include "node/cluster/worker/block_proposal.hpp"
#include "storage/block_store.hpp"
#include "storage/chain_meta.hpp"
#include "storage/state_files.hpp"
#include "storage/utxo_store.hpp"
#include "testing/ledger_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

// The emission horizon used for every service and for every expected block_subsidy below, so the
// coinbase amounts compare exactly.
constexpr std::uint64_t kHorizon = 1'000'000;

// Validator key `seed` as the test wallets make it, so that testing::wallet(seed) signs for it.
MlDsa87KeyPair key(std::uint8_t seed) { return MlDsa87KeyPair::from_seed(Bytes(32, seed)).value(); }

// Builds a committee entry from wallet `seed`'s public key and address with 1 as its last field,
// matching the identity that key(seed) signs for.
Validator member(std::uint8_t seed) {
  const testing::Wallet& w = testing::wallet(seed);
  return Validator{w.public_key, w.address, 1};
}

class NodeServiceTest : public testing::FastDirTest {
 protected:
  // A service over dir() whose one-member committee is the wallet `seed`: it leads every view.
  NodeService service(std::uint8_t seed = 1) {
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function, and this
    // one returns the service.
    auto s = node_service_new(Storage::open(dir()).value(), validator_set_new({member(seed)}).value(), key(seed), kHorizon);
    EXPECT_TRUE(s.has_value()) << s.error();
    return std::move(*s);
  }
};

TEST_F(NodeServiceTest, StepWritesBlockSnapshotAndChainMetaWithTheRealGenesisHash) {
  NodeService s = service();
  EXPECT_EQ(s.core.view, 1u);  // no safety record yet
  // Runs the step at height 3 on an empty directory. The step takes the given height and timestamp
  // as they are, so the header checks below see exactly 3 and this timestamp.
  auto block = run_round_step(s, 3, 1'792'533'606, {});
  ASSERT_TRUE(block.has_value()) << block.error();
  EXPECT_EQ(block->header().height, 3u);
  EXPECT_EQ(block->header().view, 1u);
  EXPECT_EQ(block->header().parent_hash, Hash512::zero());  // the genesis certificate's block
  EXPECT_EQ(block->header().proposer, testing::wallet(1).address);
  EXPECT_EQ(block->header().timestamp, 1'792'533'606u);
  // The block holds only the coinbase, because the mempool is empty and no extra transactions were
  // offered.
  ASSERT_EQ(block->transactions().size(), 1u);
  EXPECT_EQ(block->coinbase().outputs()[0].recipient, testing::wallet(1).address);
  EXPECT_EQ(block->coinbase().outputs()[0].amount, block_subsidy(3, kHorizon).value());
  EXPECT_EQ(block->header().state_root, s.utxo.state_root());
  EXPECT_EQ(s.core.view, 1u);  // unchanged

  // The block read back by height must equal the returned one, and the snapshot must hold the
  // in-memory state at covered height 3.
  EXPECT_EQ(load_block_by_height(dir(), 3).value(), *block);
  auto snapshot = load_utxo_snapshot(dir()).value();
  EXPECT_TRUE(testing::same_state(snapshot.state, s.utxo));
  EXPECT_EQ(snapshot.covered_height, 3u);
  // Without chain.meta the step records the chain's own genesis hash, never zeros.
  const ChainMeta meta = load_chain_meta(dir()).value().value();
  EXPECT_EQ(meta.genesis_hash, build_genesis().value().hash);
  EXPECT_EQ(meta.height, 3u);
  EXPECT_EQ(meta.view, 1u);
  // No certificate was ever formed, so the block's justify certificate, which the step copies into
  // chain.meta, is still the genesis one.
  EXPECT_EQ(meta.highest_qc, QuorumCertificate::genesis());

  // The next step builds on the state the first one left and keeps the recorded genesis hash.
  ASSERT_TRUE(run_round_step(s, 4, 1'792'533'608, {}).has_value());
  EXPECT_EQ(load_chain_meta(dir()).value()->genesis_hash, meta.genesis_hash);
  // The balance is subsidy(3) plus subsidy(4) in brenmar, which shows that the second step applied
  // on top of the state the first one left.
  EXPECT_EQ(s.utxo.balance_of(testing::wallet(1).address),
            block_subsidy(3, kHorizon).value().brenmar + block_subsidy(4, kHorizon).value().brenmar);
  // Final at once: nothing stays pending.
  EXPECT_TRUE(s.core.block_tree.pending_blocks().empty());
}

TEST_F(NodeServiceTest, StartsFromTheSnapshotAloneAndKeepsAnInitGenesis) {
  // Writes the genesis chain.meta and snapshot first, so the step takes its genesis hash from an
  // existing file instead of computing it.
  ASSERT_TRUE(create_genesis(Storage::open(dir()).value()).has_value());
  // A logged block the snapshot does not hold: the service does not replay it.
  UtxoState before = load_utxo_snapshot(dir()).value().state;
  UtxoState after = before;
  const Transaction cb = testing::coinbase(1, 5, testing::address_of(9));
  // The block is applied only to a copy, so the snapshot on disk keeps the `before` state.
  ASSERT_TRUE(after.apply_block(cb, {}, 1, kHorizon).has_value());
  BlockHeader h;
  h.height = 1;
  h.tx_merkle_root = tx_merkle_root(std::vector<Transaction>{cb});
  // Leaves the write-ahead log holding a height-1 block that the snapshot does not contain.
  ASSERT_TRUE(append_utxo_wal(dir(), Block::create(h, {cb}).value()).has_value());

  NodeService s = service();
  // The service state equals `before`, which shows the logged block was not replayed.
  EXPECT_TRUE(testing::same_state(s.utxo, before));
  auto block = run_round_step(s, 1, 1, {});
  ASSERT_TRUE(block.has_value()) << block.error();
  EXPECT_EQ(load_chain_meta(dir()).value()->genesis_hash, build_genesis().value().hash);
  // Saving the new snapshot removed the write-ahead log, so the logged block is gone for good.
  EXPECT_FALSE(std::filesystem::exists(utxo_wal_path(dir())));
}

TEST_F(NodeServiceTest, BlockTakesMempoolAndExtraTransactionsAndEmptiesThePool) {
  NodeService s = service();
  // Coins of the leader's, mature at height 200.
  std::vector<OutPoint> coins;
  for (int i = 0; i < 4; ++i) coins.push_back(testing::fund(s.utxo, testing::wallet(1).address, 1'000'000'000, 0));
  const testing::Wallet& owner = testing::wallet(1);
  const Hash512 bob = testing::address_of(0xB0);
  const Transaction in_pool = testing::build(s.utxo, {{coins[0], &owner}}, {testing::pay(bob, 3'001)});
  const Transaction also_in_pool = testing::build(s.utxo, {{coins[1], &owner}}, {testing::pay(bob, 3'002)});
  const Transaction extra = testing::build(s.utxo, {{coins[2], &owner}}, {testing::pay(bob, 3'003)});
  // Spends coins[0] a second time, the same coin as in_pool, so at most one of the two can enter a
  // block.
  const Transaction double_spend = testing::build(s.utxo, {{coins[0], &owner}}, {testing::pay(bob, 3'004)});
  ASSERT_TRUE(s.mempool.insert(in_pool, s.utxo, 200, 1).has_value());
  ASSERT_TRUE(s.mempool.insert(also_in_pool, s.utxo, 200, 2).has_value());

  // The extra list repeats in_pool and adds the double spend, which tests deduplication and
  // conflict rejection together.
  auto block = run_round_step(s, 200, 1, {in_pool, extra, double_spend});
  ASSERT_TRUE(block.has_value()) << block.error();
  std::vector<Hash512> ids;
  for (const Transaction& tx : block->regular_transactions()) ids.push_back(tx_id(tx));
  // Pool first (fee-rate order: both pay the same fee rate, earlier first), then the new extra; the
  // repeated one is not taken twice and the double spend fails on the working state.
  EXPECT_EQ(ids, (std::vector<Hash512>{tx_id(in_pool), tx_id(also_in_pool), tx_id(extra)}));
  // Both pool transactions went into the block, so the pool is left empty.
  EXPECT_EQ(s.mempool.size(), 0u);
  // Three coins of 1,000,000,000 were spent and 3,001 + 3,002 + 3,003 = 9,006 paid out, so the
  // fees are 2,999,990,994, all going to the coinbase.
  const u128 fees = u128{3'000'000'000} - 3'001 - 3'002 - 3'003;
  EXPECT_EQ(block->coinbase().outputs()[0].amount.brenmar, block_subsidy(200, kHorizon).value().brenmar + fees);
}

TEST_F(NodeServiceTest, ProposalWeightLimitAndLeaderCheck) {
  NodeService s = service();
  const testing::Wallet& owner = testing::wallet(1);
  const OutPoint a = testing::fund(s.utxo, owner.address, 1'000'000, 0);
  const OutPoint b = testing::fund(s.utxo, owner.address, 1'000'000, 0);
  const Transaction first = testing::build(s.utxo, {{a, &owner}}, {testing::pay(owner.address, 1)});
  const Transaction second = testing::build(s.utxo, {{b, &owner}}, {testing::pay(owner.address, 1)});
  // The limit is the two encodings together. With cut 0 both fit beside the coinbase; with cut 1
  // the second no longer fits.
  const std::uint64_t limit = first.encoded_len() + second.encoded_len();
  // With an empty pool, only the offered list can fill the block.
  Mempool empty{MempoolConfig{}};
  for (std::uint64_t cut : {std::uint64_t{0}, std::uint64_t{1}}) {
    SCOPED_TRACE(cut);
    auto block = build_block_proposal(s.core, 150, kHorizon, 7, empty, std::vector<Transaction>{first, second},
                                      limit - cut, s.utxo);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->transactions().size(), cut == 0 ? 3u : 2u);  // exactly at the limit fits
    // build_block_proposal on its own records the block in the tree without committing it, unlike
    // run_round_step.
    EXPECT_NE(s.core.block_tree.get_block(block->hash()), nullptr);  // left pending
  }

  // A committee whose member at the current view is someone else.
  s.core.committee = validator_set_new({member(1), member(2)}).value();
  s.core.view = 1;  // member 2 leads view 1
  // The service's key is wallet 1's, but member 2 leads this view, so the proposal must be
  // refused.
  auto refused = build_block_proposal(s.core, 150, kHorizon, 7, empty, {}, kBlockWeightLimit, s.utxo);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ConsensusError::unauthorized_leader(testing::wallet(2).address, testing::wallet(1).address));
  auto refused_step = run_round_step(s, 150, 7, {});
  ASSERT_FALSE(refused_step.has_value());
  // run_round_step passes the builder's error through as its message() text, unchanged.
  EXPECT_EQ(refused_step.error(), refused.error().message());
  // The refusal comes before any write, so no height index exists for 150.
  EXPECT_FALSE(std::filesystem::exists(height_index_path(dir(), 150)));
}

TEST_F(NodeServiceTest, RefusesADaemonDirectoryAndReportsDamagedFiles) {
  const Storage storage = Storage::open(dir()).value();
  auto fresh = [&] {
    return node_service_new(storage, validator_set_new({member(1)}).value(), key(1), kHorizon);
  };

  // Places a write-ahead log beside the staking snapshot, so the test can show the refusal leaves
  // both untouched.
  testing::write_raw(staking_snapshot_path(dir()), Bytes{1, 2, 3});
  testing::write_raw(utxo_wal_path(dir()), Bytes{4, 5, 6});
  auto refused = fresh();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "el directorio de datos pertenece a un nodo validador (staking.snapshot presente)");
  EXPECT_FALSE(std::filesystem::exists(safety_file_path(dir())));  // nothing written
  EXPECT_EQ(testing::read_raw(utxo_wal_path(dir())), (Bytes{4, 5, 6}));
  std::filesystem::remove(staking_snapshot_path(dir()));

  // Ten zero bytes are not a loadable snapshot, so loading fails with the UTXO error prefix.
  testing::write_raw(utxo_snapshot_path(dir()), Bytes(10, 0));
  auto bad_snapshot = fresh();
  ASSERT_FALSE(bad_snapshot.has_value());
  EXPECT_TRUE(bad_snapshot.error().starts_with("Error crítico al cargar instantánea UTXO desde disco: ")) << bad_snapshot.error();
  std::filesystem::remove(utxo_snapshot_path(dir()));

  // With the snapshot removed, loading gets past the UTXO stage and fails on the damaged safety
  // record.
  testing::write_raw(safety_file_path(dir()), Bytes(100, 7));
  auto bad_safety = fresh();
  ASSERT_FALSE(bad_safety.has_value());
  EXPECT_TRUE(bad_safety.error().starts_with("Fallo al inicializar reglas de seguridad de consenso BFT: ")) << bad_safety.error();
}

TEST_F(NodeServiceTest, DamagedChainMetaStopsTheStepBeforeAnyWrite) {
  ASSERT_TRUE(create_genesis(Storage::open(dir()).value()).has_value());
  NodeService s = service();
  Bytes meta = testing::read_raw(chain_meta_path(dir()));
  // Flips one bit inside chain.meta, which turns it into a file that fails its integrity check.
  meta[100] ^= 1;
  testing::write_raw(chain_meta_path(dir()), meta);
  const Bytes snapshot = testing::read_raw(utxo_snapshot_path(dir()));

  auto step = run_round_step(s, 1, 1, {});
  ASSERT_FALSE(step.has_value());
  EXPECT_TRUE(step.error().starts_with("Fallo de integridad en almacenamiento")) << step.error();
  // Nothing was written: there is no height index, and the snapshot and chain.meta keep their
  // exact bytes.
  EXPECT_FALSE(std::filesystem::exists(height_index_path(dir(), 1)));
  EXPECT_EQ(testing::read_raw(utxo_snapshot_path(dir())), snapshot);
  EXPECT_EQ(testing::read_raw(chain_meta_path(dir())), meta);
}

}  // namespace
}  // namespace veko
