#pragma once
// Mempool test support: admission without ledger validation (to fill pools with many entries
// without signing each one), the only way to add an encrypted entry, a consistency check of the
// pool's indexes, transactions of an exact encoded size, and signed transactions over a funded
// state for admission through full validation.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ledger/utxo_state.hpp"
#include "mempool/dust.hpp"
#include "mempool/mempool.hpp"
#include "testing/ledger_fixtures.hpp"

namespace veko::testing {

struct MempoolTestAccess {
  // Admission steps after ledger validation, with `fee` standing in for what validation returns;
  // no expiry runs first.
  static std::expected<Hash512, MempoolError> admit_with_fee(Mempool& pool, Transaction tx, u128 fee,
                                                             std::uint64_t now);
  static std::expected<void, MempoolError> add_encrypted(Mempool& pool, const Hash512& id, EncryptedEntry entry);
  // Empty when every reservation points at an entry that holds it, every entry's reservations are
  // present, the indexes match the lists and the total weight is the sum of both pools; else the
  // first disagreement.
  static std::string inconsistency(const Mempool& pool);
};

OutPoint fake_outpoint(std::uint64_t n, std::uint32_t index = 0);
TxInput spend_input(const OutPoint& o);
PqcNullifier note_nullifier(std::uint8_t byte);
// A shielded-note input: nullifier and a branch naming `leaf` (no path; nothing checks it here).
TxInput note_input(const PqcNullifier& nullifier, std::uint64_t leaf);
// An unsigned transaction over `inputs` whose encoding is exactly `size` bytes (at least the
// unpadded size), padded in input 0's signature; `tag` makes otherwise equal ones distinct.
Transaction sized_tx(std::vector<TxInput> inputs, std::uint64_t size, std::uint64_t tag = 0);

// A ledger state with spendable outputs and two shielded notes, and signed transactions over it
// with a chosen fee or fee rate.
struct SignedChain {
  UtxoState state;
  const Wallet& owner = wallet(1);
  const Hash512 bob = address_of(0xB1);
  std::uint64_t transfer_weight = 0;  // of every one-input, one-output transfer below

  SignedChain() {
    add_shielded_leaf(state, address_of(0x60), commitment_of(0xD0).to_hash());
    add_shielded_leaf(state, address_of(0x61), commitment_of(0xD1).to_hash());
    transfer_weight = transfer(0).encoded_len();
  }

  // A fresh output of the owner's.
  OutPoint coins(u128 amount) { return fund(state, owner.address, amount); }

  // What the transfers below pay Bob: the least the pool's dust policy lets through.
  static inline const u128 kPaid = dust_threshold(MempoolConfig{}.min_fee_rate);

  // Spends a fresh output of kPaid + fee into one output of kPaid to Bob.
  Transaction transfer(u128 fee) { return spend(coins(kPaid + fee), kPaid); }
  // Fee rate exactly `rate` (the fee is rate * weight + extra, extra below the weight).
  Transaction at_rate(u128 rate, u128 extra = 0) { return transfer(rate * transfer_weight + extra); }
  // Spends `coins` (funded or not) into one output of `amount` to Bob.
  Transaction spend(const OutPoint& coins, u128 amount) { return build(state, {{coins, &owner}}, {pay(bob, amount)}); }
  // The same into an output of the owner's, which the owner can spend in turn.
  Transaction pay_owner(const OutPoint& coins, u128 amount) {
    return build(state, {{coins, &owner}}, {pay(owner.address, amount)});
  }

  // A confidential transaction: a transparent output of the owner's and the shielded note at
  // `leaf` under `note`, paying a hidden amount to Bob and `fee_amount` in the clear.
  Transaction shielded(const PqcNullifier& note, std::uint64_t leaf, u128 fee_amount) {
    return build(state, {{coins(10 * fee_amount), &owner}}, {hidden(bob, commitment_of(0xD5), 3), fee(fee_amount)}, 0,
                 {{note, leaf, &owner}}, true);
  }
};

}  // namespace veko::testing
