/*
 * Builds the ledger state's hashes and transaction application on top of the output set. Leaf
 * hashes and commitments are derived from each output here, and state_root combines the output
 * root with the nullifier set and accumulator roots. apply_transaction validates, checks
 * accumulator room, then spends inputs and records outputs; apply_coinbase records outputs without
 * validation. Every output that enters the set goes through insert_utxo, which derives its leaf
 * hash and whether it joins the owner index.
 */
#include "ledger/utxo_state.hpp"

#include "common/le_codec.hpp"
#include "common/secure.hpp"
#include "crypto-hash/merkle.hpp"

namespace veko {

std::uint64_t& StateCopyTally::count() {
  // Each thread counts only the copies it makes.
  thread_local std::uint64_t copies = 0;
  return copies;
}

Hash512 hash_commitment(u128 amount, const ByteArray<32>& blinding) {
  ByteArray<48> preimage;
  // The amount is written little-endian into bytes 0..15. For example, amount 258 gives byte 0 =
  // 2, byte 1 = 1 and the rest zero; the blinding fills bytes 16..47.
  for (std::size_t i = 0; i < 16; ++i) preimage[i] = static_cast<std::uint8_t>(amount >> (8 * i));
  std::copy(blinding.begin(), blinding.end(), preimage.begin() + 16);
  const Hash512 h = hash512_tagged(kHashCommitmentTag, preimage);
  // The preimage holds the blinding, so it is wiped before return.
  secure_wipe(preimage.data(), preimage.size());
  return h;
}

Hash512 public_amount_commitment(u128 amount) { return hash_commitment(amount, ByteArray<32>{}); }

// Both parts are required: an output with a PQC commitment but no ciphertext is still stored as a
// UTXO.
bool is_shielded_output(const TxOutput& o) { return o.kem_ciphertext().has_value() && o.pqc_commitment().has_value(); }

bool is_fee_output(const TxOutput& o) {
  return o.recipient.is_zero() && !o.commitment().has_value() && !is_shielded_output(o);
}

bool is_recorded_output(const TxOutput& o) { return !is_fee_output(o); }

bool is_key_spendable(const TxOutput& o) { return !o.pqc_commitment().has_value(); }

Bytes utxo_leaf_preimage(const OutPoint& outpoint, const UtxoEntry& entry) {
  const TxOutput& o = entry.output;
  // Sized for the larger case: 64 + 4 + 16 + 64 + 8 + 1 + 1 = 158 bytes, plus 64 for a commitment.
  // Range proofs, ciphertexts and payloads never enter the leaf.
  ByteWriter w(222);
  w.raw(outpoint.tx_id).u32(outpoint.index).u128v(o.amount.brenmar).raw(o.recipient).u64(entry.height);
  w.u8(entry.is_coinbase ? 1 : 0).u8(o.commitment() ? 1 : 0);
  if (o.commitment()) w.raw(o.commitment()->span());
  return w.take();
}

Hash512 utxo_leaf_hash(const OutPoint& outpoint, const UtxoEntry& entry) {
  return hash512_tagged(kStateCommitmentTag, utxo_leaf_preimage(outpoint, entry));
}

// ---------------------------------------------------------------------------------------------
// Queries

std::optional<UtxoEntry> UtxoState::get_utxo(const OutPoint& outpoint) const {
  const UtxoRef found = utxos.find(outpoint);
  if (!found) return std::nullopt;
  // entry() copies the whole output when it is not plain; find_utxo avoids this copy.
  return found->entry();
}

u128 UtxoState::balance_of(const Hash512& address) const { return utxos.balance_of(address); }

std::vector<UtxoRecord> UtxoState::utxos_of(const Hash512& address, std::size_t limit,
                                            std::optional<std::uint64_t> height) const {
  std::vector<UtxoRecord> out;
  std::vector<UtxoRecord> immature;
  // Reserves only for the mature list, capped by the owner's indexed count.
  out.reserve(std::min(utxos.owned_count(address), limit));
  utxos.for_each_owned(address, [&](const OutPoint& outpoint, const StoredUtxo& e) {
    // The walk ends once out holds limit records, or when one more immature record would exceed
    // limit. For example, with limit 2 and outputs [immature A, mature B, mature C], it returns
    // [B, C] and A is never appended.
    if (out.size() == limit) return false;
    if (height && !e.mature_at(*height)) {
      if (immature.size() == limit) return false;
      immature.push_back({outpoint, e.amount().brenmar});
    } else {
      out.push_back({outpoint, e.amount().brenmar});
    }
    return true;
  });
  // Immature outputs only fill whatever room the mature ones left, in the index order they were
  // met.
  for (std::size_t i = 0; i < immature.size() && out.size() < limit; ++i) out.push_back(immature[i]);
  return out;
}

Hash512 UtxoState::utxo_root() const {
  // An empty set roots to all zero bytes rather than a tree over nothing.
  if (utxos.empty()) return Hash512::zero();
  // Streamed: this runs several times a block over a set that only grows, and a copy of it per call
  // would leave the heap a little more fragmented each time.
  MerkleRootStream root(utxos.size());
  utxos.for_each_leaf([&](const Hash512& h) { root.add(h); });
  return root.root();
}

Hash512 UtxoState::state_root() const {
  const Hash512 utxo = utxo_root();
  // With no shielded activity, the state root is the output root alone.
  if (accumulator.leaf_count() == 0 && spent_nullifiers.empty()) return utxo;
  const Hash512 nullifiers = nullifier_set_root(spent_nullifiers);
  return hash512_begin_tagged(kStateCommitmentTag)
      .update(utxo.span())
      .update(nullifiers.span())
      .update(accumulator.root().span())
      .finalize();
}

// ---------------------------------------------------------------------------------------------
// Small mutators

void UtxoState::insert_utxo(const OutPoint& outpoint, UtxoEntry entry) {
  // Derived before the entry is moved into the set.
  const Hash512 leaf = utxo_leaf_hash(outpoint, entry);
  const bool indexed = is_key_spendable(entry.output);
  utxos.insert(outpoint, std::move(entry), leaf, indexed);
}

std::optional<UtxoEntry> UtxoState::remove_utxo(const OutPoint& outpoint) { return utxos.remove(outpoint); }

// ---------------------------------------------------------------------------------------------
// Transactions

namespace {

Hash512 leaf_commitment_of(const TxOutput& o) {
  return o.commitment() ? o.commitment()->to_hash() : public_amount_commitment(o.amount.brenmar);
}

}  // namespace

std::expected<u128, LedgerError> UtxoState::apply_transaction(const Transaction& tx, std::uint64_t height,
                                                              std::span<const std::uint8_t> signature_checked) {
  VEKO_TRY(const u128 fee, validate_transaction(tx, height, signature_checked));

  std::uint64_t appended = 0;
  for (const TxOutput& o : tx.outputs()) {
    if (is_recorded_output(o) && o.pqc_commitment()) ++appended;
  }
  const std::uint64_t count = accumulator.leaf_count();
  // A saturating sum, so a count near UINT64_MAX still fails the capacity test instead of wrapping
  // past it.
  const std::uint64_t after = count > UINT64_MAX - appended ? UINT64_MAX : count + appended;
  // This is checked before any input is spent, so a full accumulator leaves the state unchanged.
  if (after > accumulator.capacity()) {
    return std::unexpected(LedgerError::zk_failure("Capacidad máxima del árbol acumulador alcanzada"));
  }

  for (const TxInput& in : tx.inputs()) {
    // A nullifier input marks its nullifier and, when it carries a branch, its leaf index as
    // spent; a transparent input removes its output.
    if (in.nullifier) {
      spent_nullifiers.insert(*in.nullifier);
      if (in.merkle_branch) spent_leaf_indices.insert(in.merkle_branch->leaf_index);
    } else {
      remove_utxo(in.outpoint());
    }
  }

  const Hash512 id = tx_id(tx);
  const auto& outputs = tx.outputs();
  for (std::uint32_t i = 0; i < outputs.size(); ++i) {
    const TxOutput& o = outputs[i];
    if (!is_recorded_output(o)) continue;
    if (o.pqc_commitment()) {
      // Room was checked above, so the append cannot be refused.
      (void)accumulator_append(accumulator, Commitment::from_hash(*o.pqc_commitment()));
      // Pushed alongside each accumulator append, so leaf_commitments grows with the accumulator.
      leaf_commitments.push_back(leaf_commitment_of(o));
    }
    // A PQC-committed output that is not shielded enters both the accumulator and the set, outside
    // the owner index.
    if (!is_shielded_output(o)) insert_utxo(OutPoint{id, i}, UtxoEntry{o, height, false});
  }
  return fee;
}

void UtxoState::apply_coinbase(const Transaction& coinbase, std::uint64_t height) {
  const Hash512 id = tx_id(coinbase);
  const auto& outputs = coinbase.outputs();
  for (std::uint32_t i = 0; i < outputs.size(); ++i) {
    const TxOutput& o = outputs[i];
    // Unlike apply_transaction, there is no room check; a leaf commitment is pushed only when the
    // append succeeds.
    if (o.pqc_commitment() && accumulator_append(accumulator, Commitment::from_hash(*o.pqc_commitment()))) {
      leaf_commitments.push_back(leaf_commitment_of(o));
    }
    // Fee-shaped outputs are not skipped here: every non-shielded coinbase output becomes a
    // coinbase-flagged UTXO.
    if (!is_shielded_output(o)) insert_utxo(OutPoint{id, i}, UtxoEntry{o, height, true});
  }
}

}  // namespace veko
