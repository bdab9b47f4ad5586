/*
 * Derives the two staking addresses once each, as tagged hashes cached in function-local statics,
 * and reads a transaction's outputs to find those that move stake. stake_payments takes the owner
 * key from a transparent first input and collects, in output order, deposits (transparent,
 * non-zero outputs to the reserve) and unbond signals (transparent outputs to the unbond address).
 * pays_staking_from_unbound_key picks out the other case: a first input carrying a nullifier that
 * pays either address, whose key nothing ties to the spender.
 */
#include "ledger/staking_addresses.hpp"

#include <algorithm>

namespace veko {

namespace {

// Transparent: no commitment, and not a shielded note (KEM ciphertext and PQC commitment together).
bool is_transparent(const TxOutput& o) { return !o.commitment() && !(o.kem_ciphertext() && o.pqc_commitment()); }

}  // namespace

Hash512 staking_reserve_address() {
  // A function-local static is built on first call only, and that initialisation is thread-safe,
  // so later calls return the cached hash.
  static const Hash512 address = hash512_tagged("VEKO-STAKING-RESERVE-V1", as_bytes("staking_reserve_vault"));
  return address;
}

Hash512 staking_unbond_address() {
  static const Hash512 address = hash512_tagged("VEKO-STAKING-UNBOND-V1", as_bytes("staking_unbond_signal"));
  return address;
}

bool pays_staking_from_unbound_key(const Transaction& tx) {
  // A nullifier marks a confidential input; only then can its key be unbound.
  if (!tx.inputs().front().nullifier) return false;
  const Hash512 reserve = staking_reserve_address();
  const Hash512 unbond = staking_unbond_address();
  return std::ranges::any_of(tx.outputs(),
                             [&](const TxOutput& o) { return o.recipient == reserve || o.recipient == unbond; });
}

bool StakePayments::unbonds() const {
  return std::ranges::any_of(payments, [](const StakePayment& p) { return p.kind == StakePayment::Kind::kUnbond; });
}

std::optional<StakePayments> stake_payments(const Transaction& tx) {
  if (tx.is_coinbase()) return std::nullopt;
  const TxInput& first = tx.inputs().front();
  // The owner is the first input's key, which only a transparent input binds.
  if (first.nullifier || first.public_key.empty()) return std::nullopt;
  const Hash512 reserve = staking_reserve_address();
  const Hash512 unbond = staking_unbond_address();
  // public_key is a span into tx, so the result must not outlive the transaction.
  StakePayments found{first.public_key.span(), {}};
  for (const TxOutput& out : tx.outputs()) {
    if (out.recipient == reserve) {
      // Zero-amount deposits are dropped, while an unbond signal is kept whatever its amount, zero
      // included.
      if (out.amount.brenmar != 0 && is_transparent(out)) {
        found.payments.push_back({StakePayment::Kind::kDeposit, out.amount.brenmar});
      }
    } else if (out.recipient == unbond) {
      if (is_transparent(out)) found.payments.push_back({StakePayment::Kind::kUnbond, out.amount.brenmar});
    }
  }
  // Returning nothing instead of an empty list lets callers tell "no staking" from "staking with
  // no payments".
  if (found.payments.empty()) return std::nullopt;
  return found;
}

}  // namespace veko
