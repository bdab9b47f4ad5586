#pragma once
// Test support for the method tests: a data directory made the way a node makes one (genesis, then
// blocks applied to the ledger and stored), and an RpcContext over it.
//
// The chain: genesis at 0; heights 1 to 103 each pay their whole subsidy to `miner` (more than 2^64
// Brenmar a block); block 103 also holds two transfers from the miner (spending the coinbases of
// heights 1 and 2) to `payee`, so it has three transactions. Then the body of height 1 is pruned
// (marker at 1) and the height index of 60 is removed, so that both kinds of hole are on disk.

#include <cstdint>
#include <expected>
#include <string>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "consensus-types/block.hpp"
#include "ledger/utxo_state.hpp"
#include "rpc/context.hpp"
#include "rpc/envelope.hpp"
#include "testing/ledger_fixtures.hpp"

namespace veko::testing {

inline constexpr std::uint64_t kFixtureTip = 103;
inline constexpr std::uint64_t kFixturePrunedHeight = 1;
inline constexpr std::uint64_t kFixtureUnindexedHeight = 60;

struct RpcChainFixture {
  std::filesystem::path dir;
  Hash512 genesis_hash;
  const Wallet* miner = nullptr;  // receives every coinbase; signs the transfers
  Hash512 payee;
  std::vector<Block> blocks;  // blocks[h] is the block at height h
  UtxoState state;            // after block 103
  // Signed, valid against `state` at height 103 and in no block: spends the coinbase of height 3.
  std::optional<Transaction> spare;

  // A context over the directory with fresh cells (a new mempool each time); staking from a
  // one-member committee of the miner; no accounts, nullifier cell or broadcast callback.
  RpcContext context() const;
};

// Builds the chain into `dir` (which must exist and be empty).
RpcChainFixture build_rpc_chain(const std::filesystem::path& dir);

// One chain per test process, built on first use in a temporary directory removed at exit. Tests
// must not change its files; they may change the cells of their own context().
const RpcChainFixture& shared_rpc_chain();

// One call through the dispatcher: the result text or the error. A poisoned cell fails the test.
std::expected<std::string, RpcError> call(const RpcContext& ctx, std::string method,
                                          std::vector<std::string> params = {});

}  // namespace veko::testing
