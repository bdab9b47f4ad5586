#pragma once
// Ledger states and block chains for the state-file tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "consensus-types/block.hpp"
#include "ledger/ledger_testutil.hpp"
#include "ledger/utxo_state.hpp"

namespace veko::testing {

// A fresh directory per test on tmpfs where there is one. Tests that write hundreds of files would
// otherwise spend seconds in device flushes that have nothing to do with what they check (a killed
// process loses nothing from the page cache).
class FastDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Every part a snapshot stores: plain, coinbase and committed UTXOs (one with a range proof),
// spent nullifiers, accumulator leaves, leaf commitments and spent leaf indices.
UtxoState rich_state(std::size_t shielded_leaves = 5);

// A block at `height` over `transactions` (coinbase first), its header carrying `state_root`.
Block make_block(std::uint64_t height, const Hash512& parent, std::vector<Transaction> transactions,
                 const Hash512& state_root);

// A chain applied to a funded genesis state. states[k] is the state after blocks 1..k
// (states[0] the genesis state); blocks[k - 1] is block k. Even heights also spend one of the
// genesis outputs (unless `with_spends` is false), so replaying such a block twice fails.
struct TestChain {
  std::vector<UtxoState> states;
  std::vector<Block> blocks;
  const Block& block(std::uint64_t height) const { return blocks.at(height - 1); }
};
TestChain make_chain(std::uint64_t length, bool with_spends = true);

}  // namespace veko::testing
