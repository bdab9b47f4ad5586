/*
 * Gives tests direct access to a Mempool's private admission steps and indexes, and builds inputs
 * and transactions for them. admit_with_fee runs the reservation check and then admission under a
 * caller-chosen fee, and add_encrypted forwards to the pool's own encrypted insertion.
 * inconsistency walks the plain and encrypted entry lists against their indexes, deadline maps,
 * reservation-owner maps, stake holds and total weight, and reports the first mismatch as text.
 * The remaining functions make distinct outpoints, spend and note inputs, and transactions padded
 * to an exact encoded size.
 */
#include "testing/mempool_fixtures.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace veko::testing {

std::expected<Hash512, MempoolError> MempoolTestAccess::admit_with_fee(Mempool& pool, Transaction tx, u128 fee,
                                                                       std::uint64_t now) {
  // The identifier is computed once and passed to both the check and admit, so both work under the
  // same key.
  const Hash512 txid = tx_id(tx);
  // A reservation conflict is returned unchanged, and admit is then never reached.
  if (auto ok = pool.check_unreserved(tx, txid); !ok) return std::unexpected(ok.error());
  // Extracted here because admit takes the stake payments as an argument; it is empty for a
  // transaction that pays no stake.
  const std::optional<StakePayments> stake = stake_payments(tx);
  return pool.admit(std::move(tx), txid, fee, now, stake);
}

std::expected<void, MempoolError> MempoolTestAccess::add_encrypted(Mempool& pool, const Hash512& id,
                                                                   EncryptedEntry entry) {
  return pool.add_encrypted(id, std::move(entry));
}

// Accumulates reservation counts over all entries so the owner maps' sizes can be compared at the
// end; returns the empty string when every check passes.
std::string MempoolTestAccess::inconsistency(const Mempool& pool) {
  std::uint64_t weight = 0;
  std::size_t outpoints = 0, nullifiers = 0, leaves = 0, staking = 0, unbonds = 0;
  // Sizes are checked first, so the loops below only have to find each entry's slot and need not
  // also look for extra slots.
  if (pool.plain_index_.size() != pool.plain_.size() || pool.plain_deadlines_.size() != pool.plain_.size()) {
    return "plain index size";
  }
  if (pool.encrypted_index_.size() != pool.encrypted_.size() ||
      pool.encrypted_deadlines_.size() != pool.encrypted_.size()) {
    return "encrypted index size";
  }
  // True only when the key is reserved and its owner is exactly `id`; a key reserved by another
  // entry counts as not held.
  auto held = [](const auto& owners, const auto& key, const Hash512& id) {
    auto it = owners.find(key);
    return it != owners.end() && it->second == id;
  };
  for (const MempoolEntry& e : pool.plain_) {
    auto slot = pool.plain_index_.find(e.txid);
    // Compares addresses, so the index must point at this very list element and not at an equal
    // copy.
    if (slot == pool.plain_index_.end() || &*slot->second.entry != &e) return "plain entry not indexed";
    if (slot->second.deadline->second != e.txid) return "plain deadline";
    // The stored txid must equal the identifier recomputed from the transaction.
    if (e.txid != tx_id(*e.tx)) return "plain identifier";
    for (const auto& o : e.spent_outpoints) {
      if (!held(pool.outpoint_owners_, o, e.txid)) return fmt::format("outpoint {} not held", o);
    }
    for (const auto& n : e.nullifiers) {
      if (!held(pool.nullifier_owners_, n, e.txid)) return "nullifier not held";
    }
    for (auto leaf : e.leaf_indices) {
      if (!held(pool.leaf_owners_, leaf, e.txid)) return fmt::format("leaf {} not held", leaf);
    }
    const std::optional<StakePayments> stake = stake_payments(*e.tx);
    // The entry's pays_stake flag must agree with whether stake_payments finds a payment in its
    // transaction.
    if (e.pays_stake != stake.has_value()) return "stake mark";
    if (stake) {
      // Holds are keyed by the hash of the stake public key, and one key may be held by several
      // txids.
      auto holds = pool.stake_holds_.find(hash512(stake->public_key));
      if (holds == pool.stake_holds_.end() || !holds->second.txids.contains(e.txid)) return "stake not held";
      staking += 1;
      unbonds += stake->unbonds() ? 1 : 0;
    }
    outpoints += e.spent_outpoints.size();
    nullifiers += e.nullifiers.size();
    leaves += e.leaf_indices.size();
    weight += e.weight;
  }
  for (const auto& [id, e] : pool.encrypted_) {
    auto slot = pool.encrypted_index_.find(id);
    if (slot == pool.encrypted_index_.end() || slot->second.entry->first != id) return "encrypted entry not indexed";
    if (slot->second.deadline->second != id) return "encrypted deadline";
    // Encrypted entries reserve only their declared outpoints; they add nothing to the nullifier
    // or leaf totals.
    for (const auto& o : e.declared_outpoints) {
      if (!held(pool.outpoint_owners_, o, id)) return fmt::format("declared outpoint {} not held", o);
    }
    outpoints += e.declared_outpoints.size();
    weight += e.weight;
  }
  // Entries hold distinct keys, so the maps hold exactly the entries' reservations.
  if (pool.outpoint_owners_.size() != outpoints) return "stray outpoint reservation";
  if (pool.nullifier_owners_.size() != nullifiers) return "stray nullifier reservation";
  if (pool.leaf_owners_.size() != leaves) return "stray leaf reservation";
  std::size_t held_stakes = 0, held_unbonds = 0;
  for (const auto& [key, holds] : pool.stake_holds_) {
    // A key left with no txids counts as a disagreement, so a hold must not remain once its last
    // txid is gone.
    if (holds.txids.empty()) return "empty stake holds";
    held_stakes += holds.txids.size();
    held_unbonds += holds.unbonds;
  }
  // Example: two plain entries staking the same key, one of them unbonding, give one hold with 2
  // txids and unbonds 1, which matches staking 2 and unbonds 1.
  if (held_stakes != staking || held_unbonds != unbonds) return "stray stake hold";
  if (pool.total_weight_ != weight) return fmt::format("total weight {} != {}", pool.total_weight_, weight);
  return {};
}

OutPoint fake_outpoint(std::uint64_t n, std::uint32_t index) {
  // Each distinct `n` hashes a distinct string, so the outpoints differ by transaction id; `index`
  // picks the output.
  return OutPoint{hash512(fmt::format("mempool-outpoint-{}", n)), index};
}

TxInput spend_input(const OutPoint& o) {
  TxInput in;
  in.prev_tx_id = o.tx_id;
  in.output_index = o.index;
  return in;
}

// Every byte equals `byte`, so distinct arguments give at most 256 distinct nullifiers.
PqcNullifier note_nullifier(std::uint8_t byte) {
  PqcNullifier n;
  n.bytes.fill(byte);
  return n;
}

TxInput note_input(const PqcNullifier& nullifier, std::uint64_t leaf) {
  TxInput in;
  // All note inputs share this prev_tx_id; they are told apart only by nullifier and leaf.
  in.prev_tx_id = hash512("note");
  in.nullifier = nullifier;
  MerkleBranch b;
  b.leaf_index = leaf;
  in.merkle_branch = b;
  return in;
}

// Builds the transaction twice: once to measure the encoding with input 0's signature empty, then
// with padding of size minus that length. Example: bare 300 and size 364 give 64 bytes of 0x5A.
Transaction sized_tx(std::vector<TxInput> inputs, std::uint64_t size, std::uint64_t tag) {
  TxOutput out;
  out.amount = Amount(1);
  out.recipient = hash512(fmt::format("recipient-{}", tag));
  // at(0) throws std::out_of_range on an empty input list; clearing first keeps any existing
  // signature out of the measured length.
  inputs.at(0).signature.clear();
  const std::uint64_t bare = Transaction::create(1, inputs, {out}, 0, std::nullopt).value().encoded_len();
  // A size below the unpadded length cannot be reached by padding, so it throws instead.
  if (size < bare) throw std::invalid_argument(fmt::format("sized_tx: {} < {} bytes", size, bare));
  inputs[0].signature.assign(size - bare, 0x5A);
  return Transaction::create(1, std::move(inputs), {out}, 0, std::nullopt).value();
}

}  // namespace veko::testing
