// A block is applied as one step: every transaction and the coinbase, or nothing.

#include <algorithm>

#include "ledger/utxo_state.hpp"
#include "monetary/emission.hpp"

namespace veko {

namespace {

// Reports whether any output of the coinbase or of the other transactions carries a pqc
// commitment. apply_block takes an accumulator mark only in that case, so undo_block rewinds only
// when a mark was kept.
bool appends_leaves(const Transaction& coinbase, std::span<const Transaction> others) {
  auto any = [](const Transaction& tx) {
    return std::ranges::any_of(tx.outputs(), [](const TxOutput& o) { return o.pqc_commitment().has_value(); });
  };
  return any(coinbase) || std::ranges::any_of(others, any);
}

}  // namespace

// Applies the other transactions in order, recording each one's undo data, then checks fees
// against the subsidy ceiling and applies the coinbase last. Every failure goes through fail,
// which rolls back what was recorded so far; the coinbase is applied only after all checks pass.
// The return value is the sum of the fees.
std::expected<u128, LedgerError> UtxoState::apply_block(const Transaction& coinbase, std::span<const Transaction> others,
                                                        std::uint64_t height, std::uint64_t emission_horizon,
                                                        BlockUndo* keep) {
  // This returns before anything is recorded or changed, so no rollback is needed here.
  if (coinbase.is_confidential()) return std::unexpected(LedgerError::zk_failure("Coinbase no puede ser confidencial"));
  BlockUndo done;
  // rollback truncates the accumulator and leaf_commitments back to this count.
  done.starting_leaf_count = accumulator.leaf_count();
  if (appends_leaves(coinbase, others)) done.accumulator = accumulator.mark();
  std::vector<TxUndo>& undo = done.records;
  auto fail = [&](LedgerError e) -> std::expected<u128, LedgerError> {
    undo_block(done);
    return std::unexpected(std::move(e));
  };

  if (!TxInput::is_coinbase_input(coinbase.inputs().front(), coinbase.inputs().size())) {
    return fail(LedgerError::coinbase_rule());
  }
  // The coinbase's lock time must equal the block height; for example, height - 1 is refused.
  if (coinbase.lock_time() != height) return fail(LedgerError::coinbase_rule());

  // The signatures, the bulk of the cost, are verified first on the pool; the application below
  // still runs in block order and verifies itself whatever the pre-check did not pass, so the
  // first failure it reports is the one a purely sequential check gives.
  const std::vector<std::vector<std::uint8_t>> verified = preverify_input_signatures(others, true);
  undo.reserve(others.size() + 1);
  u128 total_fees = 0;
  for (std::size_t t = 0; t < others.size(); ++t) {
    const Transaction& tx = others[t];
    // A coinbase-shaped transaction anywhere after the first position breaks the single-coinbase
    // rule.
    if (TxInput::is_coinbase_input(tx.inputs().front(), tx.inputs().size())) return fail(LedgerError::coinbase_rule());
    TxUndo record;
    // Spent transparent entries are copied before apply_transaction consumes them, so rollback can
    // reinsert them. For nullifier inputs, the nullifier and any leaf index are kept so rollback
    // can erase them. An outpoint that is not found records nothing.
    for (const TxInput& in : tx.inputs()) {
      if (in.nullifier) {
        record.nullifiers.push_back(*in.nullifier);
        if (in.merkle_branch) record.leaf_indices.push_back(in.merkle_branch->leaf_index);
      } else if (std::optional<UtxoEntry> e = get_utxo(in.outpoint())) {
        record.spent.emplace_back(in.outpoint(), std::move(*e));
      }
    }
    auto fee = apply_transaction(tx, height, verified[t]);
    if (!fee) return fail(std::move(fee).error());
    const Hash512 id = tx_id(tx);
    const auto& outputs = tx.outputs();
    for (std::uint32_t i = 0; i < outputs.size(); ++i) {
      if (is_recorded_output(outputs[i])) record.created.push_back(OutPoint{id, i});
    }
    undo.push_back(std::move(record));
    // The fees are checked for overflow before they are added. Two fees of 2^127 each fail here
    // even though the second transaction has already applied; fail undoes both.
    if (total_fees > kU128Max - *fee) return fail(LedgerError::invalid_fee());
    total_fees += *fee;
  }

  auto subsidy = max_coinbase_amount(height, emission_horizon, Amount(0));
  if (!subsidy) return fail(LedgerError::monetary(subsidy.error().message()));
  const u128 base = subsidy->brenmar;
  // allowed is subsidy plus fees. For example, with fees of 7, a claim of subsidy + 8 is refused.
  // At height 0 the allowance is 0, so claiming 1 fails.
  if (base > kU128Max - total_fees) return fail(LedgerError::invalid_fee());
  const u128 allowed = base + total_fees;
  u128 claimed = 0;
  for (const TxOutput& o : coinbase.outputs()) {
    if (claimed > kU128Max - o.amount.brenmar) return fail(LedgerError::invalid_fee());
    claimed += o.amount.brenmar;
  }
  if (claimed > allowed) return fail(LedgerError::excessive_subsidy(claimed, allowed));

  // The undo record for the coinbase is built only when the caller keeps undo data. Shielded
  // outputs are skipped.
  if (keep != nullptr) {
    // Two coinbases only share an identifier at the same height, so nothing is replaced in
    // practice; the record keeps whatever was, so that undo_block is exact regardless.
    TxUndo minted;
    const Hash512 id = tx_id(coinbase);
    const auto& outputs = coinbase.outputs();
    for (std::uint32_t i = 0; i < outputs.size(); ++i) {
      if (is_shielded_output(outputs[i])) continue;
      const OutPoint o{id, i};
      if (std::optional<UtxoEntry> e = get_utxo(o)) minted.spent.emplace_back(o, std::move(*e));
      minted.created.push_back(o);
    }
    undo.push_back(std::move(minted));
  }
  // Nothing after this point can fail, so the undo data is handed over only on success.
  apply_coinbase(coinbase, height);
  if (keep != nullptr) *keep = std::move(done);
  return total_fees;
}

void UtxoState::undo_block(const BlockUndo& undo) {
  rollback(undo.records, undo.starting_leaf_count);
  if (undo.accumulator) accumulator.rewind(*undo.accumulator);
}

void UtxoState::rollback(std::span<const TxUndo> undo, std::uint64_t starting_leaf_count) {
  // Records are undone newest first. An output created by one record and spent by a later one is
  // first reinserted by the later record's undo, then removed by its creator's. Within a record,
  // created outpoints are removed before spent entries are reinserted, so a coinbase record that
  // replaced an entry restores the old one.
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    for (const OutPoint& o : it->created) remove_utxo(o);
    for (const auto& [outpoint, entry] : it->spent) insert_utxo(outpoint, entry);
    for (const PqcNullifier& n : it->nullifiers) spent_nullifiers.erase(n);
    for (std::uint64_t leaf : it->leaf_indices) spent_leaf_indices.erase(leaf);
  }
  accumulator_truncate(accumulator, starting_leaf_count);
  // leaf_commitments is only ever shrunk back to the starting count, never grown.
  if (leaf_commitments.size() > starting_leaf_count) leaf_commitments.resize(starting_leaf_count);
}

}  // namespace veko
