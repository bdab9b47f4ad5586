/*
 * Builds a small chain on disk for the RPC tests, and wraps the dispatcher for single calls.
 * build_rpc_chain writes genesis, then applies each height's transactions to the UTXO state before
 * storing the block, so each header's state root matches the state after its own block. After the
 * snapshot and chain meta are saved, it prunes one body and deletes one height index.
 * shared_rpc_chain builds the chain once per process, and context() gives each test fresh cells
 * over those files.
 */
#include "rpc/rpc_testutil.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "consensus-types/validator.hpp"
#include "monetary/emission.hpp"
#include "node/cluster/files/genesis.hpp"
#include "rpc/dispatch.hpp"
#include "storage/block_store.hpp"
#include "storage/chain_meta.hpp"
#include "storage/utxo_store.hpp"
#include "testing/chain_fixtures.hpp"

namespace veko::testing {

RpcChainFixture build_rpc_chain(const std::filesystem::path& dir) {
  RpcChainFixture f;
  f.dir = dir;
  f.miner = &wallet(1);
  f.payee = address_of(0xB1);
  const Storage storage = Storage::open(dir).value();
  f.genesis_hash = create_genesis(storage).value();
  f.blocks.push_back(load_block_by_height(dir, 0).value());
  f.state = load_utxo_snapshot(dir).value().state;

  // Index 0 is a placeholder because genesis pays no miner coinbase, so coinbases[h] lines up with
  // height h from 1 onward.
  std::vector<OutPoint> coinbases{OutPoint{}};  // coinbases[h]: the miner's output of height h
  for (std::uint64_t h = 1; h <= kFixtureTip; ++h) {
    const u128 subsidy = block_subsidy(h, kEmissionHorizon).value().brenmar;
    std::vector<Transaction> txs{coinbase(h, subsidy, f.miner->address)};
    if (h == kFixtureTip) {
      // The two tip transfers spend the coinbases of heights 1 and 2. Each pays the payee the
      // fixed amount and returns half the subsidy to the miner.
      for (std::uint64_t spent : {1, 2}) {
        txs.push_back(build(f.state, {{coinbases[spent], f.miner}},
                            {pay(f.payee, 1'000'000'000'000'000'000), pay(f.miner->address, subsidy / 2)}));
      }
    }
    std::vector<Transaction> others(txs.begin() + 1, txs.end());
    // The state advances before the header is filled, so state_root below reflects this block.
    f.state.apply_block(txs.front(), others, h, kEmissionHorizon).value();
    coinbases.push_back(OutPoint{tx_id(txs.front()), 0});
    BlockHeader header;
    header.parent_hash = f.blocks.back().hash();
    header.height = h;
    // The view runs one ahead of the height, the same rule meta.view follows below.
    header.view = h + 1;
    header.tx_merkle_root = tx_merkle_root(txs);
    header.state_root = f.state.state_root();
    header.timestamp = kGenesisTimestamp + 2 * h;
    header.proposer = f.miner->address;
    Block block = Block::create(std::move(header), std::move(txs)).value();
    store_block(dir, block).value();
    f.blocks.push_back(std::move(block));
  }
  save_utxo_snapshot(dir, f.state, kFixtureTip).value();
  ChainMeta meta;
  meta.genesis_hash = f.genesis_hash;
  meta.height = kFixtureTip;
  meta.view = kFixtureTip + 1;
  save_chain_meta(dir, meta).value();

  // With the marker at 0, pruning below height 2 should drop only the body of height 1, which the
  // EXPECT checks.
  save_last_pruned_height(dir, kFixturePrunedHeight - 1).value();
  EXPECT_EQ(prune_blocks_below(dir, kFixturePrunedHeight + 1).value().blocks_pruned, 1u);
  std::filesystem::remove(height_index_path(dir, kFixtureUnindexedHeight));

  // Built against the tip state, so it stays valid there while sitting in no block.
  f.spare = build(f.state, {{coinbases[3], f.miner}}, {pay(f.payee, 5'000), pay(f.miner->address, 1'000'000)});
  return f;
}

RpcContext RpcChainFixture::context() const {
  RpcContext ctx;
  ctx.chain_id = "veko-mainnet-1";
  ctx.pruning = PruningConfig::daemon_default();
  ctx.storage = make_shared_cell<Storage>(Storage::open(dir).value());
  ctx.utxo = make_shared_cell<UtxoState>(state);
  ctx.mempool = make_shared_cell<Mempool>(MempoolConfig{});
  Validator member{miner->public_key, miner->address, 1};
  ctx.staking = make_shared_cell<StakingPool>(StakingPool::create(validator_set_new({member}).value(), 1000));
  return ctx;
}

const RpcChainFixture& shared_rpc_chain() {
  static const RpcChainFixture chain = [] {
    namespace fs = std::filesystem;
    // Uses /dev/shm when it exists, otherwise the system temp directory. mkdtemp fills in the X's
    // in place, and failure aborts because no chain can be built.
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "veko-rpc-chain-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    // Static so the captureless atexit lambda, which must convert to a plain function pointer, can
    // reach the path.
    static const fs::path made = pattern;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(made, ignored);
    });
    return build_rpc_chain(made);
  }();
  return chain;
}

std::expected<std::string, RpcError> call(const RpcContext& ctx, std::string method, std::vector<std::string> params) {
  auto response = dispatch_rpc_method(RpcRequest{std::move(method), std::move(params), 1}, ctx);
  // A null response means dispatch met a poisoned cell; an empty RpcError still gives the caller
  // an error value.
  if (!response) {
    ADD_FAILURE() << "a cell was poisoned";
    return std::unexpected(RpcError{});
  }
  return std::move(response->outcome);
}

}  // namespace veko::testing
