// Validation of a regular transaction against the ledger state. Read-only: every refusal leaves the
// state as it was.

#include <algorithm>
#include <unordered_set>

#include "common/parallel.hpp"
#include "crypto-zk/range/proof.hpp"
#include "ledger/staking_addresses.hpp"
#include "ledger/utxo_state.hpp"

namespace veko {

namespace {

// Stake goes to the key of the first input, so that key must be one the chain binds.
constexpr std::string_view kStakingFromUnboundKey =
    "Un pago a la dirección de reserva o de retiro de stake requiere una primera entrada transparente";

constexpr std::string_view kBalanceProofWithoutHiddenAmounts =
    "Prueba de balance (excess_signature) en una transacción sin montos ocultos";

bool checked_add(u128& total, u128 more) {
  if (total > kU128Max - more) return false;
  total += more;
  return true;
}

}  // namespace

std::expected<void, LedgerError> UtxoState::check_transparent_input(const Hash512& key_hash, const StoredUtxo& spent,
                                                                    std::uint64_t height) const {
  if (!spent.mature_at(height)) {
    return std::unexpected(LedgerError::immature_coinbase(spent.height(), height, kCoinbaseMaturity));
  }
  if (key_hash != spent.recipient()) return std::unexpected(LedgerError::public_key_mismatch());
  return {};
}

std::expected<void, LedgerError> UtxoState::check_confidential_input(const TxInput& input) const {
  if (!input.nullifier) return std::unexpected(LedgerError::zk_failure("Entrada confidencial carece de Nullifier"));
  if (spent_nullifiers.contains(*input.nullifier)) {
    return std::unexpected(LedgerError::nullifier_spent(*input.nullifier));
  }
  if (!input.merkle_branch) {
    return std::unexpected(LedgerError::zk_failure("Entrada confidencial carece de MerkleBranch"));
  }
  const MerkleBranch& branch = *input.merkle_branch;
  if (spent_leaf_indices.contains(branch.leaf_index)) {
    return std::unexpected(
        LedgerError::zk_failure(fmt::format("La hoja #{} en el acumulador ya fue gastada", branch.leaf_index)));
  }
  if (!input.anchor_root) return std::unexpected(LedgerError::zk_failure("Entrada confidencial carece de anchor_root"));
  if (!accumulator_has_root(accumulator, *input.anchor_root)) {
    return std::unexpected(LedgerError::unknown_anchor(*input.anchor_root));
  }
  if (branch.auth_path.size() != kAccumulatorDepth) {
    return std::unexpected(LedgerError::invalid_membership_proof("Profundidad de auth_path incorrecta"));
  }
  if (branch.leaf_index >= accumulator.leaf_count()) {
    return std::unexpected(LedgerError::invalid_membership_proof(
        fmt::format("leaf_index {} fuera de rango en árbol acumulador", branch.leaf_index)));
  }
  if (!branch.verify(accumulator.leaves()[branch.leaf_index], *input.anchor_root)) {
    return std::unexpected(
        LedgerError::invalid_membership_proof("La prueba de autenticación Merkle no coincide con el ancla declarada"));
  }
  return {};
}

std::expected<void, LedgerError> UtxoState::check_input_signatures(const Transaction& tx,
                                                                   std::span<const std::uint8_t> signature_checked) const {
  const auto& inputs = tx.inputs();
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    if (j < signature_checked.size() && signature_checked[j] != 0) continue;
    const TxInput& in = inputs[j];
    const TxInputDigests d = tx.signature_digest(j);
    if (auto ok = verify_input_signature(signature_cache.get(), in.public_key, in.signature, d.sighash, d.check_key);
        !ok) {
      return std::unexpected(LedgerError::signature_failure(ok.error().message()));
    }
  }
  return {};
}

namespace {

struct InputTotals {
  u128 transparent_in = 0;
  bool confidential_input_seen = false;
};

// Everything validation asks of a transaction before its first signature hash, in validation's
// order: shape, outputs, lock time, repeats inside it, then input by input what the state holds for
// it (unspent output or nullifier, membership proof, maturity, key) and a signature of a length its
// key's scheme can produce. A transaction that names outputs nobody has, or carries no signatures,
// is refused here for the price of a look-up per input, whatever its size.
std::expected<InputTotals, LedgerError> check_before_signatures(const UtxoState& state, const Transaction& tx,
                                                                std::uint64_t height) {
  const auto& inputs = tx.inputs();
  const auto& outputs = tx.outputs();
  if (inputs.empty()) return std::unexpected(LedgerError::invalid_fee());
  if (TxInput::is_coinbase_input(inputs.front(), inputs.size())) return std::unexpected(LedgerError::coinbase_rule());
  if (outputs.empty()) return std::unexpected(LedgerError::invalid_fee());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (!output_is_well_formed(outputs[i])) {
      return std::unexpected(LedgerError::zk_failure(
          fmt::format("Salida #{} viola las invariantes estructurales de monto o confidencialidad", i)));
    }
  }
  if (pays_staking_from_unbound_key(tx)) return std::unexpected(LedgerError::zk_failure(std::string(kStakingFromUnboundKey)));
  if (tx.lock_time() > height) return std::unexpected(LedgerError::time_locked(tx.lock_time(), height));

  // Repeats inside the transaction, before anything is looked up in the state; and no membership
  // proof on an input that spends no note. The identifier covers an input's branch, which no
  // signature of a transparent input covers: were one allowed there, anyone relaying a transfer
  // could attach a branch and have the same payment final under another identifier, leaving the
  // one its owner was given forever pending. A branch proves nothing there, nor does an anchor.
  {
    std::unordered_set<PqcNullifier, ProcessKeyedHash> nullifiers;
    std::unordered_set<std::uint64_t, ProcessKeyedHash> leaves;
    std::unordered_set<OutPoint, ProcessKeyedHash> outpoints;
    for (std::size_t j = 0; j < inputs.size(); ++j) {
      const TxInput& in = inputs[j];
      if (!in.nullifier && in.merkle_branch) {
        return std::unexpected(LedgerError::zk_failure(fmt::format("Entrada transparente #{} lleva MerkleBranch", j)));
      }
      if (!in.nullifier && in.anchor_root) {
        return std::unexpected(LedgerError::zk_failure(fmt::format("Entrada transparente #{} lleva anchor_root", j)));
      }
      if (in.nullifier) {
        if (!nullifiers.insert(*in.nullifier).second) {
          return std::unexpected(LedgerError::nullifier_spent(*in.nullifier));
        }
        if (!in.merkle_branch) {
          return std::unexpected(LedgerError::zk_failure("Entrada confidencial carece de MerkleBranch"));
        }
        const std::uint64_t leaf = in.merkle_branch->leaf_index;
        if (!leaves.insert(leaf).second) {
          return std::unexpected(LedgerError::zk_failure(
              fmt::format("Doble gasto de la hoja #{} dentro de la misma transacción", leaf)));
        }
      } else if (!outpoints.insert(in.outpoint()).second) {
        return std::unexpected(LedgerError::double_spend(in.outpoint()));
      }
    }
  }

  // Each key's address is a hash over kilobytes: taken from the input digests once the transaction
  // holds them (a transaction checked before, at the proposal, the simulation and the commit).
  const std::span<const TxInputDigests> digests =
      tx.input_digests_ready() ? tx.input_digests() : std::span<const TxInputDigests>();
  InputTotals totals;
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    const TxInput& in = inputs[j];
    if (in.nullifier) {
      VEKO_CHECK(state.check_confidential_input(in));
      totals.confidential_input_seen = true;
    } else {
      // Read in place: a confidential output's entry holds its range proof, which nothing here needs.
      const UtxoRef spent = state.find_utxo(in.outpoint());
      if (spent == nullptr) return std::unexpected(LedgerError::utxo_not_found(in.outpoint()));
      if (spent->has_pqc_commitment()) {
        return std::unexpected(LedgerError::zk_failure(
            "Una salida confidencial PQC solo puede gastarse con nullifier y prueba Merkle en el acumulador"));
      }
      if (spent->commitment() != nullptr) totals.confidential_input_seen = true;
      VEKO_CHECK(state.check_transparent_input(digests.empty() ? hash512(in.public_key) : digests[j].key_hash, *spent,
                                               height));
      if (!checked_add(totals.transparent_in, spent->amount().brenmar)) {
        return std::unexpected(LedgerError::invalid_fee());
      }
    }
    if (auto form = check_signature_form(in.public_key, in.signature); !form) {
      return std::unexpected(LedgerError::signature_failure(form.error().message()));
    }
  }
  // A balance proof is asked of a transaction that hides amounts and refused on any other. On one
  // that hides nothing it proves nothing, and since no signature covers it anyone could attach one
  // to another's transfer: copies of one identifier with and without it would differ in size (and
  // in the fee counted), and nodes holding different copies would weigh one block differently.
  if (tx.excess_signature() && !totals.confidential_input_seen &&
      std::none_of(outputs.begin(), outputs.end(), output_hides_amount)) {
    return std::unexpected(LedgerError::zk_failure(std::string(kBalanceProofWithoutHiddenAmounts)));
  }
  return totals;
}

}  // namespace

std::expected<void, LedgerError> UtxoState::check_before_signatures(const Transaction& tx, std::uint64_t height) const {
  if (auto totals = veko::check_before_signatures(*this, tx, height); !totals) return std::unexpected(totals.error());
  return {};
}

std::expected<u128, LedgerError> UtxoState::validate_transaction(const Transaction& tx, std::uint64_t height,
                                                                  std::span<const std::uint8_t> signature_checked) const {
  const auto& inputs = tx.inputs();
  const auto& outputs = tx.outputs();
  VEKO_TRY(const InputTotals totals, veko::check_before_signatures(*this, tx, height));
  // Signatures input by input, each input's hash computed only when it is reached: the first bad
  // one ends the check.
  VEKO_CHECK(check_input_signatures(tx, signature_checked));
  const u128 transparent_in = totals.transparent_in;
  const bool confidential_input_seen = totals.confidential_input_seen;

  if (!tx.is_confidential() && !confidential_input_seen) {
    u128 total = 0;
    u128 to_recipients = 0;
    for (const TxOutput& o : outputs) {
      if (!checked_add(total, o.amount.brenmar)) return std::unexpected(LedgerError::invalid_fee());
      if (!o.recipient.is_zero()) to_recipients += o.amount.brenmar;  // bounded by total
    }
    if (transparent_in < total) return std::unexpected(LedgerError::insufficient_funds(transparent_in, total));
    return transparent_in - to_recipients;
  }

  // Confidential path.
  std::vector<RangeProofItem> batch;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const TxOutput& o = outputs[i];
    const bool pqc_note = o.kem_ciphertext() && o.pqc_commitment();
    if (o.commitment()) {
      if (!o.range_proof()) {
        return std::unexpected(
            LedgerError::zk_failure(fmt::format("Salida confidencial #{} carece de prueba de rango RangeProof", i)));
      }
      batch.push_back(RangeProofItem{*o.range_proof(), *o.commitment()});
      if (pqc_note && !o.encrypted_payload()) {
        return std::unexpected(
            LedgerError::zk_failure(fmt::format("Salida PQC confidencial #{} carece de payload cifrado", i)));
      }
    } else if (pqc_note) {
      return std::unexpected(LedgerError::zk_failure(
          fmt::format("Salida confidencial #{} carece de compromiso Pedersen vinculante", i)));
    }
  }
  if (!batch.empty()) {
    if (auto ok = verify_range_proofs(batch); !ok) {
      return std::unexpected(
          LedgerError::zk_failure(fmt::format("Verificación por lotes de Range Proofs falló: {}", ok.error())));
    }
  }
  if (!tx.excess_signature()) {
    return std::unexpected(LedgerError::zk_failure(
        "Transacción confidencial rechazada: requiere obligatoriamente una firma de exceso Schnorr "
        "(excess_signature) para certificar la conservación homomórfica de saldo sin inflación"));
  }

  std::vector<Commitment> input_commitments;
  input_commitments.reserve(inputs.size());
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    const TxInput& in = inputs[j];
    if (in.nullifier) {
      if (!in.merkle_branch) {
        return std::unexpected(LedgerError::zk_failure(fmt::format("Entrada confidencial #{} carece de MerkleBranch", j)));
      }
      const std::uint64_t leaf = in.merkle_branch->leaf_index;
      if (leaf >= leaf_commitments.size()) {
        return std::unexpected(LedgerError::zk_failure(
            fmt::format("No se encontró compromiso homomórfico para la hoja #{} en el acumulador", leaf)));
      }
      input_commitments.push_back(Commitment::from_hash(leaf_commitments[leaf]));
    } else {
      const UtxoRef spent = find_utxo(in.outpoint());
      if (spent == nullptr) return std::unexpected(LedgerError::utxo_not_found(in.outpoint()));
      input_commitments.push_back(spent->commitment() != nullptr
                                      ? *spent->commitment()
                                      : Commitment::from_hash(public_amount_commitment(spent->amount().brenmar)));
    }
  }

  // v: the fee outputs. visible: every output whose amount is in the clear, fee outputs included.
  std::vector<Commitment> output_commitments;
  output_commitments.reserve(outputs.size());
  u128 v = 0;
  u128 visible = 0;
  for (const TxOutput& o : outputs) {
    if (!o.commitment() && !checked_add(visible, o.amount.brenmar)) return std::unexpected(LedgerError::invalid_fee());
    if (is_fee_output(o)) {
      if (!checked_add(v, o.amount.brenmar)) return std::unexpected(LedgerError::invalid_fee());
      continue;
    }
    output_commitments.push_back(o.commitment() ? *o.commitment()
                                              : Commitment::from_hash(public_amount_commitment(o.amount.brenmar)));
  }

  if (auto ok = tx.excess_signature()->verify(input_commitments, output_commitments, v, tx.signature_digest(0).sighash.span()); !ok) {
    return std::unexpected(LedgerError::zk_failure(fmt::format("Conservación de balance ZK fallida: {}", ok.error())));
  }

  // The balance proof only shows that some trace ends in v; anyone can make one. What it cannot
  // vouch for is where visible value comes from, so every output in the clear must be paid by
  // visible inputs: hidden value may move only into other hidden outputs.
  if (transparent_in < visible) return std::unexpected(LedgerError::insufficient_funds(transparent_in, visible));
  return v;
}

std::vector<std::vector<std::uint8_t>> UtxoState::preverify_input_signatures(std::span<const Transaction> txs,
                                                                             bool stop_at_first_failure) const {
  return veko::preverify_input_signatures(signature_cache.get(), txs, stop_at_first_failure);
}

std::vector<std::vector<std::uint8_t>> preverify_input_signatures(SignatureCache* cache, std::span<const Transaction> txs,
                                                                  bool stop_at_first_failure) {
  struct Item {
    std::size_t tx;
    std::size_t input;
  };
  std::vector<std::vector<std::uint8_t>> verdicts(txs.size());
  std::vector<Item> items;
  std::vector<std::size_t> undigested;  // transactions whose input digests are still to compute
  for (std::size_t t = 0; t < txs.size(); ++t) {
    const auto& inputs = txs[t].inputs();
    verdicts[t].assign(inputs.size(), 0);
    if (inputs.empty() || TxInput::is_coinbase_input(inputs.front(), inputs.size())) continue;
    if (!txs[t].input_digests_ready()) undigested.push_back(t);
    for (std::size_t j = 0; j < inputs.size(); ++j) items.push_back(Item{t, j});
  }
  // The digests hash kilobytes per input: on the pool, one transaction per item, for a block that
  // arrived from a peer. Transactions made or checked here before carry them already.
  if (!undigested.empty()) {
    (void)check_all<bool>(undigested.size(), [&](std::size_t i) -> std::expected<void, bool> {
      (void)txs[undigested[i]].input_digests();
      return {};
    });
  }
  // Checks already made are found under one hold of the cache's lock, on this thread: handing each
  // look-up to the pool would make its threads queue on that lock for what takes nanoseconds.
  if (cache != nullptr && !items.empty()) {
    std::vector<Hash512> keys;
    keys.reserve(items.size());
    for (const Item& item : items) keys.push_back(txs[item.tx].input_digests()[item.input].check_key);
    std::vector<std::uint8_t> found(items.size(), 0);
    cache->mark_contained(keys, found);
    std::vector<Item> missing;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (found[i]) {
        verdicts[items[i].tx][items[i].input] = 1;
      } else {
        missing.push_back(items[i]);
      }
    }
    items = std::move(missing);
  }
  // Each item writes only its own slot; the caller reads them after the pool has finished.
  auto verify = [&](std::size_t i) -> std::expected<void, bool> {
    const Item& item = items[i];
    const TxInput& in = txs[item.tx].inputs()[item.input];
    const TxInputDigests& d = txs[item.tx].input_digests()[item.input];
    const bool ok = verify_input_signature(cache, in.public_key, in.signature, d.sighash, d.check_key).has_value();
    verdicts[item.tx][item.input] = ok ? 1 : 0;
    if (!ok && stop_at_first_failure) return std::unexpected(false);
    return {};
  };
  (void)check_all<bool>(items.size(), verify);
  return verdicts;
}

std::vector<std::vector<std::uint8_t>> preverify_in_input_order(SignatureCache* cache, std::span<const Transaction> txs,
                                                                std::span<const std::uint8_t> wanted) {
  std::vector<std::vector<std::uint8_t>> verdicts(txs.size());
  std::vector<std::size_t> items;
  for (std::size_t t = 0; t < txs.size(); ++t) {
    const auto& inputs = txs[t].inputs();
    verdicts[t].assign(inputs.size(), 0);
    if (inputs.empty() || TxInput::is_coinbase_input(inputs.front(), inputs.size())) continue;
    if (t < wanted.size() && wanted[t] == 0) continue;
    items.push_back(t);
  }
  // Each item writes only its own transaction's verdicts; the caller reads them after the pool has
  // finished.
  (void)check_all<bool>(items.size(), [&](std::size_t i) -> std::expected<void, bool> {
    const Transaction& tx = txs[items[i]];
    std::vector<std::uint8_t>& verdict = verdicts[items[i]];
    for (std::size_t j = 0; j < tx.inputs().size(); ++j) {
      const TxInput& in = tx.inputs()[j];
      if (!check_signature_form(in.public_key, in.signature)) break;
      const TxInputDigests d = tx.signature_digest(j);
      if (!verify_input_signature(cache, in.public_key, in.signature, d.sighash, d.check_key)) break;
      verdict[j] = 1;
    }
    return {};
  });
  return verdicts;
}

}  // namespace veko
