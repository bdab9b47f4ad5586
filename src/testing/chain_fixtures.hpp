#pragma once
// Ledger states that fill every part of a snapshot, and chains of blocks applied one after another.

#include <cstdint>
#include <string_view>
#include <vector>

#include "consensus-types/block.hpp"
#include "ledger/utxo_state.hpp"
#include "testing/ledger_fixtures.hpp"

namespace veko::testing {

// Every part a snapshot stores: plain, coinbase and committed UTXOs (one with a range proof),
// spent nullifiers, accumulator leaves, leaf commitments and spent leaf indices.
UtxoState rich_state(std::size_t shielded_leaves = 5);

// One output of each shape a UTXO can hold, each paid to an address of its own: plain, with a
// commitment and range proof, with a note commitment (alone, or beside a commitment), a whole
// shielded note, and the ciphertext and payload fields alone or empty.
struct NamedOutput {
  std::string_view name;
  TxOutput output;
  bool is_coinbase = false;
};
std::vector<NamedOutput> output_shapes();
// Each shape of output_shapes() as a UTXO under its own outpoint (tx_id 0xD0 + i, index i) at
// height 20 + i.
OutPoint output_shape_outpoint(std::size_t i);
UtxoState output_shapes_state();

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
