#pragma once
// Test support: a ledger state with spendable outputs and two shielded notes, and signed
// transactions over it with a chosen fee or fee rate, for admission through full validation.

#include <cstdint>

#include "ledger/ledger_testutil.hpp"
#include "ledger/utxo_state.hpp"

namespace veko::testing {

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

  // Spends a fresh output of 1 + fee into one output of 1 to Bob.
  Transaction transfer(u128 fee) {
    const OutPoint coins = fund(state, owner.address, 1 + fee);
    return spend(coins, 1);
  }
  // Fee rate exactly `rate` (the fee is rate * weight + extra, extra below the weight).
  Transaction at_rate(u128 rate, u128 extra = 0) { return transfer(rate * transfer_weight + extra); }
  // Spends `coins` (funded or not) into one output of `amount` to Bob.
  Transaction spend(const OutPoint& coins, u128 amount) { return build(state, {{coins, &owner}}, {pay(bob, amount)}); }
  // The same into an output of the owner's, which the owner can spend in turn.
  Transaction pay_owner(const OutPoint& coins, u128 amount) {
    return build(state, {{coins, &owner}}, {pay(owner.address, amount)});
  }

  // A confidential transaction: a transparent output of the owner's and the shielded note at
  // `leaf` under `nullifier`, paying a hidden amount to Bob and `fee_amount` in the clear.
  Transaction shielded(const PqcNullifier& note, std::uint64_t leaf, u128 fee_amount) {
    const OutPoint coins = fund(state, owner.address, 10 * fee_amount);
    return build(state, {{coins, &owner}}, {hidden(bob, commitment_of(0xD5), 3), fee(fee_amount)}, 0,
                 {{note, leaf, &owner}}, true);
  }
};

}  // namespace veko::testing
