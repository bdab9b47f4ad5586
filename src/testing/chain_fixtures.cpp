/*
 * Builds ledger states and block chains for tests out of the ledger fixtures. rich_state and
 * output_shapes_state fill a UtxoState directly through insert_utxo, fund and add_shielded_leaf.
 * make_chain starts from a funded genesis and, for each height, applies a coinbase (and on even
 * heights a signed spend) with apply_block, then seals the result with make_block so each header
 * carries the state root after that block. States and blocks are kept side by side, each block's
 * parent hash being the previous block's hash, the first over the zero hash.
 */
#include "testing/chain_fixtures.hpp"

#include "monetary/emission.hpp"

namespace veko::testing {

UtxoState rich_state(std::size_t shielded_leaves) {
  UtxoState s;
  fund(s, address_of(0x11), 1'000, 3);
  // An amount of 2^100 needs more than 64 bits, so the state holds a value using the wide part of
  // u128.
  fund(s, address_of(0x11), u128{1} << 100, 4, /*is_coinbase=*/true);
  // With a commitment, fund stores amount 0 and a 64-bit range proof over 7 instead of a visible
  // amount.
  fund(s, address_of(0x22), 7, 9, false, commitment_of(0x33));
  OutPoint hidden_op{address_of(0x44), 2};
  // Inserted directly rather than through fund, so this entry sits under a fixed outpoint (tx_id
  // of 0x44 bytes, index 2) and not a counter-derived one.
  s.insert_utxo(hidden_op, UtxoEntry{hidden(address_of(0x55), commitment_of(0x66), 42), 12, false});
  // Leaf bytes are 0x80 + i and 0xA0 + i; the uint8_t casts wrap once i reaches 96, after which
  // the second byte repeats earlier values.
  for (std::size_t i = 0; i < shielded_leaves; ++i)
    add_shielded_leaf(s, address_of(static_cast<std::uint8_t>(0x80 + i)), address_of(static_cast<std::uint8_t>(0xA0 + i)));
  s.mark_nullifier_spent(nullifier(0x01));
  s.mark_nullifier_spent(nullifier(0x02));
  // Indices are inserted without checking that such leaves exist; with the default five leaves, 1
  // and 3 are real leaves.
  s.spent_leaf_indices.insert(1);
  s.spent_leaf_indices.insert(3);
  return s;
}

std::vector<NamedOutput> output_shapes() {
  const Hash512 note = hash512(std::string_view("note commitment"));
  // Takes the output by value, applies one mutation and returns the copy, so each shape stays a
  // single expression inside the list.
  auto with = [](TxOutput o, auto change) {
    change(o);
    return o;
  };
  auto owner = [](std::uint8_t i) { return address_of(static_cast<std::uint8_t>(0xC0 + i)); };
  return {
      {"plain", pay(owner(0), 5)},
      {"coinbase", pay(owner(1), 6), true},
      {"commitment and range proof", hidden(owner(2), commitment_of(0x31), 42)},
      {"note commitment", with(pay(owner(3), 7), [&](TxOutput& o) { o.set_pqc_commitment(note); })},
      {"commitment, range proof and note commitment",
       with(hidden(owner(4), commitment_of(0x32), 9), [&](TxOutput& o) { o.set_pqc_commitment(note); })},
      {"shielded note", with(hidden(owner(5), commitment_of(0x33), 11), [&](TxOutput& o) {
         // Fill bytes and lengths here are arbitrary; the shape only needs all three note fields
         // present together.
         o.set_kem_ciphertext(Bytes(1568, 0x5A));
         o.set_pqc_commitment(hash512(std::string_view("shielded note")));
         o.set_encrypted_payload(Bytes(96, 0xA5));
       })},
      {"kem ciphertext alone", with(pay(owner(6), 8), [](TxOutput& o) { o.set_kem_ciphertext(Bytes{1, 2, 3}); })},
      {"empty payload", with(pay(owner(7), 9), [](TxOutput& o) { o.set_encrypted_payload(Bytes{}); })},
      {"note commitment, empty ciphertext and payload", with(pay(owner(8), 10), [&](TxOutput& o) {
         // An empty ciphertext is present-but-empty, a different shape from an absent one.
         o.set_kem_ciphertext(Bytes{});
         o.set_pqc_commitment(note);
         o.set_encrypted_payload(Bytes{7});
       })},
  };
}

OutPoint output_shape_outpoint(std::size_t i) {
  // Example: i = 2 gives tx_id of 64 bytes of 0xD2 and index 2.
  return OutPoint{address_of(static_cast<std::uint8_t>(0xD0 + i)), static_cast<std::uint32_t>(i)};
}

UtxoState output_shapes_state() {
  UtxoState s;
  const std::vector<NamedOutput> shapes = output_shapes();
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const TxOutput& o = shapes[i].output;
    // Heights 20, 21, ... follow the shape's position, so each entry is distinguishable by height
    // as well.
    s.insert_utxo(output_shape_outpoint(i), UtxoEntry{o, 20 + i, shapes[i].is_coinbase});
    // As block application leaves it: every note commitment is also a leaf of the accumulator.
    if (o.pqc_commitment()) (void)add_shielded_leaf(s, *o.pqc_commitment(), public_amount_commitment(o.amount.brenmar));
  }
  return s;
}

Block make_block(std::uint64_t height, const Hash512& parent, std::vector<Transaction> transactions,
                 const Hash512& state_root) {
  BlockHeader h;
  h.parent_hash = parent;
  h.height = height;
  // The view number simply tracks the height.
  h.view = height;
  h.tx_merkle_root = tx_merkle_root(transactions);
  h.state_root = state_root;
  // Offsetting by height keeps timestamps strictly increasing along a chain.
  h.timestamp = 1'800'000'000 + height;
  h.proposer = address_of(0x77);
  // value() takes creation as succeeding for these well-formed headers.
  return Block::create(std::move(h), std::move(transactions)).value();
}

TestChain make_chain(std::uint64_t length, bool with_spends) {
  TestChain chain;
  const Wallet& owner = wallet(1);
  UtxoState genesis;
  std::vector<OutPoint> funds;
  // One genesis output per block, with distinct amounts 1,000,000 + i, so funds[h - 1] is
  // available for the spend at height h.
  for (std::uint64_t i = 0; i < length; ++i) funds.push_back(fund(genesis, owner.address, 1'000'000 + i));
  chain.states.push_back(genesis);

  Hash512 parent = Hash512::zero();
  for (std::uint64_t h = 1; h <= length; ++h) {
    // Each height starts from a copy of the previous state, leaving the stored earlier states
    // untouched.
    UtxoState state = chain.states.back();
    std::vector<Transaction> txs{coinbase(h, 1'000 + h, address_of(static_cast<std::uint8_t>(h)))};
    if (with_spends && h % 2 == 0)
      txs.push_back(build(state, {{funds[h - 1], &owner}}, {pay(address_of(static_cast<std::uint8_t>(0x100 - h)), 900'000), fee(5)}));
    // apply_block takes the coinbase separately from the remaining transactions.
    std::vector<Transaction> others(txs.begin() + 1, txs.end());
    state.apply_block(txs.front(), others, h, kEmissionHorizon).value();
    // The root is taken after applying the block, so the header commits to the post-block state.
    Block block = make_block(h, parent, std::move(txs), state.state_root());
    // The next block's parent is this block's hash.
    parent = block.hash();
    chain.blocks.push_back(std::move(block));
    chain.states.push_back(std::move(state));
  }
  return chain;
}

}  // namespace veko::testing
