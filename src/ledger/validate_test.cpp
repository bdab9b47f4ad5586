// Validation of regular transactions: one row per rejection rule, the funds test on the confidential
// path, and the accepted cases around each boundary.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "common/le_codec.hpp"
#include "common/testing/mutate.hpp"
#include "crypto-pqc/signature.hpp"
#include "ledger/staking_addresses.hpp"
#include "ledger/utxo_state.hpp"
#include "testing/ledger_fixtures.hpp"
#include "testing/range_prover.hpp"

namespace veko {
namespace {

using namespace veko::testing;

// What `edited` redoes after the change: signatures and balance proof, signatures only, or nothing.
enum class Redo { kAll, kSignaturesOnly, kNothing };

// Re-assembles a transaction after `edit` changed its parts. Every input is signed by wallet 1 in
// these tests, so re-signing needs no other key.
Transaction edited(const UtxoState& state, const Transaction& tx,
                   const std::function<void(std::vector<TxInput>&, std::vector<TxOutput>&)>& edit,
                   Redo redo = Redo::kAll) {
  // The parts are copied out because a Transaction hands back its inputs and outputs read-only;
  // `edit` works on these copies, and the transaction is assembled anew from them below.
  std::vector<TxInput> ins = tx.inputs();
  std::vector<TxOutput> outs = tx.outputs();
  edit(ins, outs);
  if (redo != Redo::kNothing) {
    // Each input's digest is taken over the edited vectors as a whole, so a change to any part
    // moves every input's digest. Under Redo::kNothing the old signatures stay, and the change
    // then shows as a signature refusal unless an earlier check refuses it first.
    for (std::size_t j = 0; j < ins.size(); ++j) {
      const Hash512 digest = tx_sighash(tx.version(), ins, outs, tx.lock_time(), j).value();
      ins[j].signature = wallet(1).sign(digest.span());
    }
  }
  // The first assembly keeps the old balance proof. tx_sighash takes no proof, so the signatures
  // made above stay valid when the proof is swapped out.
  Transaction out =
      Transaction::create(tx.version(), std::move(ins), std::move(outs), tx.lock_time(), tx.excess_signature()).value();
  // Under kAll a proof is forged only when the transaction already carried one. forge_excess needs
  // the assembled transaction, which is why it is built twice; the second build keeps the first
  // one's inputs and signatures.
  if (redo != Redo::kAll || !tx.excess_signature()) return out;
  return Transaction::create(out.version(), out.inputs(), out.outputs(), out.lock_time(), forge_excess(state, out))
      .value();
}

// The output has the KEM ciphertext and PQC commitment that make validation treat it as a note,
// but it is given no Pedersen commitment. The confidential path refuses it with the
// missing-commitment text for its index, before any payload check, since that check runs only for
// outputs that carry a commitment.
TxOutput note_without_commitment(const Hash512& to) {
  TxOutput o = pay(to, 0);
  o.set_kem_ciphertext(Bytes(8, 1));
  o.set_pqc_commitment(address_of(0x71));
  o.set_encrypted_payload(Bytes(8, 2));
  return o;
}

// Errors compare by message, so this copy must match the validator's own text byte for byte; any
// change to that text shows up here as a failed row.
const std::string kNeedlessExcessText = "Prueba de balance (excess_signature) en una transacción sin montos ocultos";

// NoExcessTextIs179Bytes pins this string's length. std::string::size counts UTF-8 bytes, so each
// accented letter counts as two.
const std::string kNoExcessText =
    "Transacción confidencial rechazada: requiere obligatoriamente una firma de exceso Schnorr (excess_signature) "
    "para certificar la conservación homomórfica de saldo sin inflación";

// A state with two shielded leaves (hidden values behind commitments 0xD0 and 0xD1) and one
// transparent UTXO of 100 owned by wallet 1.
struct Pool {
  // Each row gets a fresh Pool, so whatever a row's `make` does to the state stays within that
  // row.
  UtxoState s;
  // This is wallet 1's transparent output of 100. The rows spend it as input 0, and shielded
  // spends add their notes after it.
  OutPoint coins;
  Pool() {
    // The two leaves go in first, so notes can name leaf indices 0 and 1 and the branches the rows
    // take refer to them.
    add_shielded_leaf(s, address_of(0x60), commitment_of(0xD0).to_hash());
    add_shielded_leaf(s, address_of(0x61), commitment_of(0xD1).to_hash());
    coins = fund(s, wallet(1).address, 100);
  }
};

// `make` may change the pool's state before it builds the transaction; `height` is passed to
// validation as is. A kUnknownAnchor error paired with an empty `text` means both are filled in
// while the loop runs.
struct Row {
  const char* rule;
  std::function<Transaction(Pool&)> make;
  std::uint64_t height;
  LedgerError error;
  std::string text;
};

// Every row must be refused with exactly its error and message, and must leave the state as it was
// before validation.
TEST(ValidateTransaction, RejectionTable) {
  const Wallet& w1 = wallet(1);
  const Wallet& w2 = wallet(2);
  const Hash512 bob = address_of(0xB1);
  const OutPoint missing{address_of(0x99), 4};
  const PqcError bad_signature = PqcError::verification_failed();

  // Input 0 is pointed at an outpoint the state lacks and then duplicated. The in-transaction
  // repeat check runs before any look-up, so the refusal is double_spend and not utxo_not_found.
  auto spend_missing_twice = [&](Pool& p) {
    return edited(p.s, build(p.s, {{p.coins, &w1}}, {pay(bob, 1)}), [&](auto& ins, auto&) {
      ins[0].prev_tx_id = missing.tx_id;
      ins[0].output_index = missing.index;
      ins.push_back(ins[0]);
    });
  };
  // build puts the wallet's 100 at input 0 and the notes after it, so ins[1] is the first note.
  // The trailing `true` asks for a balance proof.
  auto shielded_spend = [&](Pool& p, std::vector<ShieldedSpend> notes, std::vector<TxOutput> outs) {
    return build(p.s, {{p.coins, &w1}}, std::move(outs), 0, notes, true);
  };

  const std::vector<Row> rows = {
      {"coinbase shape", [&](Pool&) { return coinbase(5, 10, bob); }, 10, LedgerError::coinbase_rule(),
       "Regla de coinbase de bloque violada (debe haber exactamente un coinbase al inicio)"},
      {"lock time above the height",
       [&](Pool& p) { return build(p.s, {{p.coins, &w1}}, {pay(bob, 1)}, 11); }, 10, LedgerError::time_locked(11, 10),
       "Transacción bloqueada por tiempo: lock_time #11 > altura actual #10"},
      {"same nullifier twice in the transaction",
       [&](Pool& p) {
         p.s.mark_nullifier_spent(nullifier(0xE1));  // the in-transaction check comes first either way
         // Both inputs name nullifier 0xE1 on different leaves (0 and 1), so the leaf-repeat check
         // cannot fire. The nullifier set refuses the second input before its branch is examined.
         return shielded_spend(p, {{nullifier(0xE1), 0, &w1}, {nullifier(0xE1), 1, &w1}}, {fee(1)});
       },
       10, LedgerError::nullifier_spent(nullifier(0xE1)),
       "Doble gasto post-cuántico detectado: el Nullifier PqcNullifier(" + address_of(0xE1).to_hex() +
           ") ya fue gastado"},
      {"confidential input without branch",
       [&](Pool& p) {
         // The note loses its branch. The in-transaction loop refuses a nullifier without a branch
         // before the state is consulted.
         return edited(p.s, shielded_spend(p, {{nullifier(0xE1), 0, &w1}}, {fee(1)}),
                       [](auto& ins, auto&) { ins[1].merkle_branch.reset(); });
       },
       10, LedgerError::zk_failure("Entrada confidencial carece de MerkleBranch"),
       "Fallo de verificación Zero-Knowledge confidencial: Entrada confidencial carece de MerkleBranch"},
      {"same leaf twice in the transaction",
       [&](Pool& p) { return shielded_spend(p, {{nullifier(0xE1), 1, &w1}, {nullifier(0xE2), 1, &w1}}, {fee(1)}); },
       10, LedgerError::zk_failure("Doble gasto de la hoja #1 dentro de la misma transacción"),
       "Fallo de verificación Zero-Knowledge confidencial: Doble gasto de la hoja #1 dentro de la misma transacción"},
      {"same outpoint twice, before any lookup", spend_missing_twice, 10, LedgerError::double_spend(missing),
       "Intento de doble gasto detectado para el outpoint: " + missing.to_string()},
      {"unknown outpoint",
       [&](Pool& p) {
         // The re-signed input names an outpoint that is absent, so find_utxo returns null and the
         // refusal comes before any maturity or key check.
         return edited(p.s, build(p.s, {{p.coins, &w1}}, {pay(bob, 1)}), [&](auto& ins, auto&) {
           ins[0].prev_tx_id = missing.tx_id;
           ins[0].output_index = missing.index;
         });
       },
       10, LedgerError::utxo_not_found(missing), "UTXO no encontrado o ya consumido: " + missing.to_string()},
      {"transparent spend of a pqc_commitment output",
       [&](Pool& p) {
         // A 5-unit output is funded and its entry copied out so it can be given a PQC commitment.
         const OutPoint o = fund(p.s, w1.address, 5);
         UtxoEntry e = *p.s.get_utxo(o);
         e.output.set_pqc_commitment(address_of(0x72));
         // Re-inserting the entry makes find_utxo see has_pqc_commitment, which refuses a
         // transparent spend before maturity and key are checked.
         p.s.insert_utxo(o, e);
         return build(p.s, {{o, &w1}}, {pay(bob, 1)});
       },
       10,
       LedgerError::zk_failure(
           "Una salida confidencial PQC solo puede gastarse con nullifier y prueba Merkle en el acumulador"),
       "Fallo de verificación Zero-Knowledge confidencial: Una salida confidencial PQC solo puede gastarse con "
       "nullifier y prueba Merkle en el acumulador"},
      {"immature coinbase, 99 blocks old",
       [&](Pool& p) { return build(p.s, {{fund(p.s, w1.address, 5, 10, true), &w1}}, {pay(bob, 1)}); }, 109,
       LedgerError::immature_coinbase(10, 109, 100), "Coinbase inmaduro: creado en #10, actual #109, madurez requerida: 100"},
      {"coinbase from a later height counts as 0 blocks old",
       [&](Pool& p) { return build(p.s, {{fund(p.s, w1.address, 5, 50, true), &w1}}, {pay(bob, 1)}); }, 40,
       LedgerError::immature_coinbase(50, 40, 100), "Coinbase inmaduro: creado en #50, actual #40, madurez requerida: 100"},
      {"key does not hash to the owner",
       [&](Pool& p) { return build(p.s, {{p.coins, &w2}}, {pay(bob, 1)}); }, 10, LedgerError::public_key_mismatch(),
       "La clave pública no coincide con el hash del destinatario del UTXO"},
      {"transparent signature does not verify",
       [&](Pool& p) {
         // Flipping one byte keeps the length, so check_signature_form passes and the verifier
         // itself refuses with verification_failed. Redo::kNothing keeps the damaged signature.
         return edited(p.s, build(p.s, {{p.coins, &w1}}, {pay(bob, 1)}), [](auto& ins, auto&) { ins[0].signature[9] ^= 1; }, Redo::kNothing);
       },
       10, LedgerError::signature_failure(bad_signature.message()),
       "Fallo de firma criptográfica post-cuántica: " + bad_signature.message()},
      {"input total beyond 128 bits",
       [&](Pool& p) {
         // half is 2^127. Two inputs of 2^127 sum to 2^128, one past kU128Max: checked_add sees
         // half > kU128Max - half (2^127 - 1) and refuses with invalid_fee.
         const u128 half = kU128Max / 2 + 1;
         return build(p.s, {{fund(p.s, w1.address, half), &w1}, {fund(p.s, w1.address, half), &w1}}, {pay(bob, 1)});
       },
       10, LedgerError::invalid_fee(), "Cálculo de comisiones inválido"},
      {"nullifier already spent",
       [&](Pool& p) {
         // The nullifier is already in the spent set, so check_confidential_input refuses at its
         // first look-up.
         p.s.mark_nullifier_spent(nullifier(0xE1));
         return shielded_spend(p, {{nullifier(0xE1), 0, &w1}}, {fee(1)});
       },
       10, LedgerError::nullifier_spent(nullifier(0xE1)),
       "Doble gasto post-cuántico detectado: el Nullifier PqcNullifier(" + address_of(0xE1).to_hex() +
           ") ya fue gastado"},
      {"leaf already spent, before the anchor is looked at",
       [&](Pool& p) {
         // The leaf is marked spent and the anchor is made unknown as well.
         // check_confidential_input looks at spent leaves before the anchor, so the leaf error
         // wins.
         p.s.spent_leaf_indices.insert(0);
         return edited(p.s, shielded_spend(p, {{nullifier(0xE1), 0, &w1}}, {fee(1)}),
                       [](auto& ins, auto&) { ins[1].anchor_root = address_of(0x13); });
       },
       10, LedgerError::zk_failure("La hoja #0 en el acumulador ya fue gastada"),
       "Fallo de verificación Zero-Knowledge confidencial: La hoja #0 en el acumulador ya fue gastada"},
      {"no anchor root",
       [&](Pool& p) {
         // The repeat loop only refuses an anchor on an input without a nullifier. A note's
         // missing anchor is caught in check_confidential_input, after the nullifier, branch and
         // spent-leaf checks.
         return edited(p.s, shielded_spend(p, {{nullifier(0xE1), 0, &w1}}, {fee(1)}),
                       [](auto& ins, auto&) { ins[1].anchor_root.reset(); });
       },
       10, LedgerError::zk_failure("Entrada confidencial carece de anchor_root"),
       "Fallo de verificación Zero-Knowledge confidencial: Entrada confidencial carece de anchor_root"},
      {"anchor never a root",
       [&](Pool& p) {
         // 0x13's address has never been an accumulator root, so accumulator_has_root refuses it.
         return edited(p.s, shielded_spend(p, {{nullifier(0xE1), 0, &w1}}, {fee(1)}),
                       [](auto& ins, auto&) { ins[1].anchor_root = address_of(0x13); });
       },
       10, LedgerError::unknown_anchor(address_of(0x13)),
       "Raíz ancla del acumulador " + address_of(0x13).to_hex() +
           " desconocida o expirada en el historial de consenso"},
      {"anchor older than the window of 2048 roots",
       [&](Pool& p) {
         // The transaction is built against the current root, before any leaves are added.
         const Transaction tx = shielded_spend(p, {{nullifier(0xE1), 0, &w1}}, {fee(1)});
         // Appending 2048 leaves moves the root that many times, past the window of roots named in
         // this row.
         for (int i = 0; i < 2048; ++i) add_shielded_leaf(p.s, hash512(fmt::format("w{}", i)), hash512("c"));
         // The expected error names the root read before `make` ran; the loop fills it in.
         return tx;
       },
       10, LedgerError::unknown_anchor(Hash512{}), ""},  // anchor filled in below
      {"branch of 31 steps",
       [&](Pool& p) {
         // Dropping one sibling leaves auth_path one step short of kAccumulatorDepth.
         return edited(p.s, shielded_spend(p, {{nullifier(0xE1), 0, &w1}}, {fee(1)}),
                       [](auto& ins, auto&) { ins[1].merkle_branch->auth_path.pop_back(); });
       },
       10, LedgerError::invalid_membership_proof("Profundidad de auth_path incorrecta"),
       "Prueba de pertenencia en acumulador post-cuántico inválida: Profundidad de auth_path incorrecta"},
      {"leaf index past the accumulator",
       [&](Pool& p) {
         // Index 5 is past the two leaves Pool adds, so the range check refuses it before the
         // branch is hashed.
         return edited(p.s, shielded_spend(p, {{nullifier(0xE1), 0, &w1}}, {fee(1)}),
                       [](auto& ins, auto&) { ins[1].merkle_branch->leaf_index = 5; });
       },
       10, LedgerError::invalid_membership_proof("leaf_index 5 fuera de rango en árbol acumulador"),
       "Prueba de pertenencia en acumulador post-cuántico inválida: leaf_index 5 fuera de rango en árbol acumulador"},
      {"branch of another leaf",
       [&](Pool& p) {
         // Index 1 is in range, but the path was made for leaf 0, so hashing leaf 1 up it does not
         // reach the declared anchor.
         return edited(p.s, shielded_spend(p, {{nullifier(0xE1), 0, &w1}}, {fee(1)}),
                       [](auto& ins, auto&) { ins[1].merkle_branch->leaf_index = 1; });
       },
       10,
       LedgerError::invalid_membership_proof("La prueba de autenticación Merkle no coincide con el ancla declarada"),
       "Prueba de pertenencia en acumulador post-cuántico inválida: La prueba de autenticación Merkle no coincide "
       "con el ancla declarada"},
      // Anyone can attach one: with it, the transfer would be valid too (its fee counted as its fee
      // outputs alone, here the same), and a longer copy of the same identifier.
      {"balance proof on a transaction that hides nothing",
       [&](Pool& p) { return build(p.s, {{p.coins, &w1}}, {pay(bob, 60), fee(40)}, 0, {}, true); }, 10,
       LedgerError::zk_failure(kNeedlessExcessText), "Fallo de verificación Zero-Knowledge confidencial: " + kNeedlessExcessText},
      {"confidential signature does not verify",
       [&](Pool& p) {
         // Signatures are checked on every input, notes included; the flip keeps the length, so
         // the verifier refuses.
         return edited(p.s, shielded_spend(p, {{nullifier(0xE1), 0, &w1}}, {fee(1)}),
                       [](auto& ins, auto&) { ins[1].signature[9] ^= 1; }, Redo::kNothing);
       },
       10, LedgerError::signature_failure(bad_signature.message()),
       "Fallo de firma criptográfica post-cuántica: " + bad_signature.message()},
      {"note without a binding commitment",
       [&](Pool& p) { return build(p.s, {{p.coins, &w1}}, {note_without_commitment(bob), fee(1)}, 0, {}, true); }, 10,
       LedgerError::zk_failure("Salida confidencial #0 carece de compromiso Pedersen vinculante"),
       "Fallo de verificación Zero-Knowledge confidencial: Salida confidencial #0 carece de compromiso Pedersen "
       "vinculante"},
      {"range proof for another commitment",
       [&](Pool& p) {
         // The output commits to 0xD5 but carries a range proof made for 0xD6.
         TxOutput o = hidden(bob, commitment_of(0xD5), 3);
         o.set_range_proof(make_range_proof(commitment_of(0xD6), 64, 3).value());
         // The batch check reports no output index, so the text is the same whatever position the
         // output has.
         return build(p.s, {{p.coins, &w1}}, {fee(1), o}, 0, {}, true);
       },
       10,
       LedgerError::zk_failure("Verificación por lotes de Range Proofs falló: Prueba de rango inválida: Vinculación "
                               "de compromiso no coincide con RangeProof STARK"),
       "Fallo de verificación Zero-Knowledge confidencial: Verificación por lotes de Range Proofs falló: Prueba de "
       "rango inválida: Vinculación de compromiso no coincide con RangeProof STARK"},
      {"no excess signature",
       [&](Pool& p) { return build(p.s, {{p.coins, &w1}}, {hidden(bob, commitment_of(0xD5), 3), fee(5)}); }, 10,
       LedgerError::zk_failure(kNoExcessText), "Fallo de verificación Zero-Knowledge confidencial: " + kNoExcessText},
      {"leaf without a leaf commitment",
       [&](Pool& p) {
         // Leaf 2 goes into the accumulator with no leaf commitment. Its membership proof holds,
         // but the confidential path finds leaf >= leaf_commitments.size().
         accumulator_append(p.s.accumulator, commitment_of(0x62)).value();  // leaf 2, no leaf commitment
         return shielded_spend(p, {{nullifier(0xE1), 2, &w1}}, {fee(1)});
       },
       10, LedgerError::zk_failure("No se encontró compromiso homomórfico para la hoja #2 en el acumulador"),
       "Fallo de verificación Zero-Knowledge confidencial: No se encontró compromiso homomórfico para la hoja #2 en "
       "el acumulador"},
      {"fee outputs beyond 128 bits on the confidential path",
       [&](Pool& p) {
         // The fee output is set to 2^127 and a second fee of 2^127 is appended. The hidden output
         // has a commitment and is skipped by the visible sum, and the second fee overflows
         // `visible`.
         const u128 half = kU128Max / 2 + 1;
         return edited(p.s, build(p.s, {{p.coins, &w1}}, {hidden(bob, commitment_of(0xD5), 3), fee(5)}, 0, {}, true),
                       [&](auto&, auto& outs) {
                         outs[1].amount = Amount(half);
                         outs.push_back(fee(half));
                       });
       },
       10, LedgerError::invalid_fee(), "Cálculo de comisiones inválido"},
      {"balance proof for another fee value",
       [&](Pool& p) {
         // The proof is made for a fee of 5.
         const Transaction tx = build(p.s, {{p.coins, &w1}}, {hidden(bob, commitment_of(0xD5), 3), fee(5)}, 0, {}, true);
         // The fee becomes 6 and only the signatures are redone, so signatures pass and the old
         // proof is checked against v = 6, which it does not balance.
         return edited(p.s, tx, [](auto&, auto& outs) { outs[1].amount = Amount(6); }, Redo::kSignaturesOnly);
       },
       10,
       LedgerError::zk_failure("Conservación de balance ZK fallida: Discrepancia en la suma de compromisos de balance: "
                               "entradas != salidas + comisión"),
       "Fallo de verificación Zero-Knowledge confidencial: Conservación de balance ZK fallida: Discrepancia en la "
       "suma de compromisos de balance: entradas != salidas + comisión"},
      {"visible outputs above the transparent inputs (confidential path)",
       [&](Pool& p) { return build(p.s, {{p.coins, &w1}}, {hidden(bob, commitment_of(0xD5), 3), pay(bob, 90), fee(11)}, 0, {}, true); },
       10, LedgerError::insufficient_funds(100, 101), "Fondos insuficientes: entradas (100) < salidas (101)"},
      {"output total beyond 128 bits (transparent path)",
       [&](Pool& p) {
         // The transparent path adds outputs with checked_add: the second 2^127 overflows, so
         // invalid_fee comes before any comparison with the inputs.
         const u128 half = kU128Max / 2 + 1;
         return build(p.s, {{p.coins, &w1}}, {pay(bob, half), pay(bob, half)});
       },
       10, LedgerError::invalid_fee(), "Cálculo de comisiones inválido"},
      {"outputs above the inputs (transparent path)",
       [&](Pool& p) { return build(p.s, {{p.coins, &w1}}, {pay(bob, 60), pay(address_of(0xB2), 41)}); }, 10,
       LedgerError::insufficient_funds(100, 101), "Fondos insuficientes: entradas (100) < salidas (101)"},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    Pool p;
    // The root before `make` runs; the anchor-window row expects the transaction's anchor to be
    // this one.
    const Hash512 first_anchor = p.s.accumulator.root();
    const Transaction tx = row.make(p);
    // A copy of the state taken before validation, compared after it to show that a refusal
    // changes nothing.
    const UtxoState before = p.s;
    auto r = p.s.validate_transaction(tx, row.height);
    ASSERT_FALSE(r.has_value());
    LedgerError expected = row.error;
    std::string text = row.text;
    // The anchor-window row's expected error names a root known only at run time, so it is built
    // here.
    if (expected.kind() == LedgerError::Kind::kUnknownAnchor && text.empty()) {
      expected = LedgerError::unknown_anchor(first_anchor);
      text = "Raíz ancla del acumulador " + first_anchor.to_hex() +
             " desconocida o expirada en el historial de consenso";
    }
    EXPECT_EQ(r.error(), expected);
    EXPECT_EQ(r.error().message(), text);
    EXPECT_TRUE(same_state(p.s, before));
  }
}

TEST(ValidateTransaction, NoExcessTextIs179Bytes) { EXPECT_EQ(kNoExcessText.size(), 179u); }

TEST(ValidateTransaction, AcceptedCases) {
  const Wallet& w1 = wallet(1);
  const Hash512 bob = address_of(0xB1);
  {
    SCOPED_TRACE("transparent fee counts fee outputs and what is left unspent");
    Pool p;
    // 100 in, 60 to bob and 30 to the fee output. The transparent path subtracts only outputs with
    // a non-zero recipient, so the fee is 100 - 60 = 40: the fee output plus the 10 left unspent.
    EXPECT_EQ(p.s.validate_transaction(build(p.s, {{p.coins, &w1}}, {pay(bob, 60), fee(30)}), 10), 40u);
  }
  {
    SCOPED_TRACE("lock time equal to the height");
    Pool p;
    // The refusal needs lock_time > height, so 10 at height 10 passes; all 100 go to bob, so the
    // fee is 0.
    EXPECT_EQ(p.s.validate_transaction(build(p.s, {{p.coins, &w1}}, {pay(bob, 100)}, 10), 10), 0u);
  }
  {
    SCOPED_TRACE("coinbase output 100 blocks old");
    Pool p;
    // A coinbase output from height 10 checked at 110 is exactly 100 blocks old, one more than the
    // refused row at 109.
    const Transaction tx = build(p.s, {{fund(p.s, w1.address, 5, 10, true), &w1}}, {pay(bob, 5)});
    EXPECT_TRUE(p.s.validate_transaction(tx, 110).has_value());
  }
  {
    SCOPED_TRACE("confidential: hidden input to hidden output, the fee paid in the clear");
    Pool p;
    // The note of leaf 0 and the wallet's 100 pay a hidden 3 and a fee of 5. The fee output is the
    // only visible one, so visible is 5, which is at most 100, and the result is v.
    const Transaction tx =
        build(p.s, {{p.coins, &w1}}, {hidden(bob, commitment_of(0xD5), 3), fee(5)}, 0, {{nullifier(0xE1), 0, &w1}}, true);
    auto r = p.s.validate_transaction(tx, 10);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, 5u);
  }
  {
    SCOPED_TRACE("confidential: visible change back to the sender within the transparent total");
    Pool p;
    // Visible outputs total 90 + 10 = 100, equal to the transparent inputs, so the funds check
    // passes; the result is v, the fee output alone.
    const Transaction tx = build(p.s, {{p.coins, &w1}}, {hidden(bob, commitment_of(0xD5), 3), pay(w1.address, 90), fee(10)},
                                 0, {}, true);
    EXPECT_EQ(p.s.validate_transaction(tx, 10), 10u);
  }
}

// Stake goes to the first input's key. A transparent first input binds it (its hash must be the
// address of the output it spends); a confidential one binds nothing, so a relayer could swap in
// its own key, re-sign that input and forge the balance proof anew under the same identifier.
TEST(ValidateTransaction, StakingPaymentsNeedATransparentFirstInput) {
  const Wallet& w1 = wallet(1);
  // It must match the validator's kStakingFromUnboundKey text.
  const std::string refused =
      "Un pago a la dirección de reserva o de retiro de stake requiere una primera entrada transparente";
  // The note of leaf 0 beside the wallet's 100, paying `to`; `note_first` puts the note at input 0.
  auto payment = [&](Pool& p, const Hash512& to, bool note_first) {
    // The wallet's 100 and the note of leaf 0 pay 60 to `to`, 30 back and a fee of 10, so the
    // visible total equals the transparent 100.
    const Transaction tx = build(p.s, {{p.coins, &w1}}, {pay(to, 60), pay(w1.address, 30), fee(10)}, 0,
                                 {{nullifier(0xE1), 0, &w1}}, true);
    if (!note_first) return tx;
    // Rotating by one moves the wallet's input to the end, putting the note first. The default
    // redo re-signs and forges a new proof, so only the order differs.
    return edited(p.s, tx, [](auto& ins, auto&) { std::rotate(ins.begin(), ins.begin() + 1, ins.end()); });
  };
  struct Case {
    const char* name;
    Hash512 to;
    bool note_first;
    bool accepted;
  };
  // The refusal depends on the staking address and the note leading together: either alone is
  // accepted.
  const Case cases[] = {
      {"deposit led by the note", staking_reserve_address(), true, false},
      {"unbond signal led by the note", staking_unbond_address(), true, false},
      {"deposit led by the wallet's own output", staking_reserve_address(), false, true},
      {"ordinary payment led by the note", address_of(0xB1), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool p;
    const Transaction tx = payment(p, c.to, c.note_first);
    // Guards the premise: the first input is a note exactly when the case says so.
    ASSERT_EQ(tx.inputs().front().nullifier.has_value(), c.note_first);
    auto r = p.s.validate_transaction(tx, 10);
    if (c.accepted) {
      // An accepted case returns v, the single fee output of 10.
      EXPECT_EQ(r, 10u) << (r ? "" : r.error().message());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), LedgerError::zk_failure(refused));
    // Refused before any signature hash: the check the pool runs first says the same.
    EXPECT_EQ(p.s.check_before_signatures(tx, 10).error(), LedgerError::zk_failure(refused));
  }
}

// The balance proof alone cannot stop inflation: it only shows that some trace ends in the fee
// value, and the system's own prover makes one for any transaction.
TEST(ValidateTransaction, InflationAttemptsAreRefused) {
  const Wallet& w1 = wallet(1);
  const Hash512 mallory = address_of(0xBB);
  {
    SCOPED_TRACE("transparent spend of 1 paying 1,000,000 with a balance proof attached");
    // A state holding one output of 1 and no notes or leaves.
    UtxoState s;
    const OutPoint one = fund(s, w1.address, 1);
    const Transaction tx = build(s, {{one, &w1}}, {pay(mallory, 1000000)}, 0, {}, true);
    ASSERT_TRUE(tx.excess_signature().has_value());
    // The proof itself is valid for what validation presents to it.
    const std::vector<Commitment> ins{Commitment::from_hash(public_amount_commitment(1))};
    const std::vector<Commitment> outs{Commitment::from_hash(public_amount_commitment(1000000))};
    ASSERT_TRUE(tx.excess_signature()->verify(ins, outs, 0, tx.sighash(0)->span()).has_value());
    // No input or output hides an amount, so check_before_signatures refuses the attached proof
    // before the balance check is reached.
    EXPECT_EQ(s.validate_transaction(tx, 1), std::unexpected(LedgerError::zk_failure(kNeedlessExcessText)));
    const UtxoState before = s;
    // Applying the transaction is refused too, and the state compares equal to its copy
    // afterwards.
    EXPECT_FALSE(s.apply_transaction(tx, 1).has_value());
    EXPECT_TRUE(same_state(s, before));
  }
  {
    SCOPED_TRACE("shielded note spent into a visible output");
    Pool p;
    const Transaction tx =
        build(p.s, {{p.coins, &w1}}, {pay(mallory, 500), fee(1)}, 0, {{nullifier(0xE1), 0, &w1}}, true);
    // The note may feed only hidden outputs. Visible outputs total 500 + 1 = 501 against 100 of
    // transparent input.
    EXPECT_EQ(p.s.validate_transaction(tx, 10), std::unexpected(LedgerError::insufficient_funds(100, 501)));
  }
  {
    SCOPED_TRACE("committed UTXO spent transparently into a visible output");
    UtxoState s;
    // The output of 700 carries commitment 0xD7, so spending it marks the transaction as
    // confidential.
    const OutPoint secret = fund(s, w1.address, 700, 0, false, commitment_of(0xD7));
    const Transaction tx = build(s, {{secret, &w1}}, {pay(mallory, 700)}, 0, {}, true);
    // The expected 0 shows the committed output adds nothing to the transparent total, so its
    // value cannot pay the visible 700.
    EXPECT_EQ(s.validate_transaction(tx, 10), std::unexpected(LedgerError::insufficient_funds(0, 700)));
  }
}

TEST(ValidateTransaction, InputsOfEveryKeyScheme) {
  const Hash512 bob = address_of(0xB1);
  const struct {
    const char* scheme;
    const Wallet& owner;
  } rows[] = {{"ML-DSA-87", wallet(1)}, {"Falcon-1024", falcon_wallet(1)}, {"hybrid", hybrid_wallet(1)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scheme);
    UtxoState s;
    // 30 + 20 = 50 in and 45 out, so the fee is 5.
    const OutPoint a = fund(s, row.owner.address, 30);
    const OutPoint b = fund(s, row.owner.address, 20);
    const Transaction tx = build(s, {{a, &row.owner}, {b, &row.owner}}, {pay(bob, 45)});
    auto r = s.validate_transaction(tx, 1);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, 5u);
    // A signature of the second input cut short or altered is refused with the verifier's text.
    const Transaction bad = edited(s, tx, [](auto& ins, auto&) { ins[1].signature.back() ^= 0x40; }, Redo::kNothing);
    auto refused = s.validate_transaction(bad, 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), LedgerError::Kind::kSignatureFailure);
    // The expected text is the verifier's own error for that signature and digest, so the row
    // holds whether the form check or the verifier refuses it.
    const PqcError inner = verify_pqc_signature(bad.inputs()[1].public_key, bad.inputs()[1].signature,
                                                bad.sighash(1)->span())
                               .error();
    EXPECT_EQ(refused.error().message(), "Fallo de firma criptográfica post-cuántica: " + inner.message());
  }
}

// What a transaction costs before it is refused: every input is looked up and every signature's
// length checked before the first signature hash, and the signatures are then checked input by
// input up to the first that fails. Verifications are counted; whether a signature hash was computed
// for every input shows in the transaction's digests.
TEST(ValidateTransaction, LookupsAndSignatureFormsComeBeforeAnySignatureHash) {
  const Wallet& w1 = wallet(1);
  // Twelve inputs of 10 give 120; with 100 paid out, the good transaction's fee is 20.
  constexpr std::size_t kInputs = 12;
  UtxoState s;
  std::vector<Spend> spends;
  for (std::size_t j = 0; j < kInputs; ++j) spends.push_back({fund(s, w1.address, 10), &w1});
  const Transaction good = build(s, spends, {pay(address_of(0xB1), 100)});
  const OutPoint missing{address_of(0x99), 4};
  // The error the form check gives for an emptied signature of wallet 1's scheme.
  const PqcError short_signature = PqcError::invalid_signature_length(4627, 0);

  struct Case {
    const char* what;
    std::function<void(std::vector<TxInput>&)> edit;
    LedgerError error;
    std::uint64_t verifications;  // signatures verified before the refusal
  };
  // Look-ups and form checks run for every input before any verification, so the first two cases
  // end with no signature verified; in the third, input 0 verifies and input 1 fails.
  const std::vector<Case> cases = {
      {"a bad first signature, a missing output further on: the look-up decides",
       [&](auto& ins) {
         ins[0].signature.back() ^= 1;
         ins[9].prev_tx_id = missing.tx_id;
         ins[9].output_index = missing.index;
       },
       LedgerError::utxo_not_found(missing), 0},
      {"a bad first signature, no signature further on: the form decides",
       [](auto& ins) {
         ins[0].signature.back() ^= 1;
         ins[7].signature.clear();
       },
       LedgerError::signature_failure(short_signature.message()), 0},
      {"a bad second signature: checked up to it, no further",
       [](auto& ins) { ins[1].signature.back() ^= 1; },
       LedgerError::signature_failure(PqcError::verification_failed().message()), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Transaction tx = edited(s, good, [&](auto& ins, auto&) { c.edit(ins); }, Redo::kNothing);
    // A counter read before and after, giving the verifications this validation made.
    const std::uint64_t before = input_signature_verifications();
    auto r = s.validate_transaction(tx, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(input_signature_verifications() - before, c.verifications);
    // check_input_signatures computes each input's digest only when it reaches that input, and
    // stops at the first failure, so the full set is never ready.
    EXPECT_FALSE(tx.input_digests_ready());  // not every input's signature hash was computed
    // The pre-check passes only in the case refused by a signature, and that case is the one with
    // verifications.
    EXPECT_EQ(s.check_before_signatures(tx, 1).has_value(), c.verifications > 0);
  }
  // The admission's pre-check verifies the same way: the good inputs up to the first bad one.
  const Transaction second_bad = edited(s, good, [](auto& ins, auto&) { ins[1].signature.back() ^= 1; }, Redo::kNothing);
  const std::vector<Transaction> batch = {good, second_bad};
  // Each transaction's inputs are verified in order until one fails, so the damaged one gets a 1
  // for input 0 and 0 from input 1 on, even though later inputs are sound.
  const auto verdicts = preverify_in_input_order(nullptr, batch);
  EXPECT_EQ(verdicts[0], std::vector<std::uint8_t>(kInputs, 1));
  std::vector<std::uint8_t> expected(kInputs, 0);
  expected[0] = 1;
  EXPECT_EQ(verdicts[1], expected);
  // The good transaction is still valid, with 120 - 100 = 20 as its fee.
  EXPECT_EQ(s.validate_transaction(good, 1), 20u);
}

// The length check refuses exactly what the verifier would refuse for its form, with the verifier's
// error, and passes every length a signer of the key's scheme makes.
TEST(ValidateTransaction, SignatureFormsOfEveryScheme) {
  // The message only gives the verifier something to check when its error is compared with the
  // form check's.
  const Hash512 message = hash512("mensaje");
  for (const Wallet* w : {&wallet(1), &falcon_wallet(1), &hybrid_wallet(1)}) {
    SCOPED_TRACE(w->public_key.size());
    // Forty signatures per scheme, since a Falcon signer's signatures vary in length and each must
    // pass the form check.
    for (int n = 0; n < 40; ++n) {
      const Bytes sig = w->sign(hash512(fmt::format("m{}", n)).span());
      EXPECT_TRUE(check_signature_form(w->public_key, sig).has_value()) << sig.size();
    }
  }
  const Bytes mldsa_part(4627, 7);
  // The hybrid form built here is a little-endian length, the ML-DSA part, a declared Falcon
  // length, then `falcon` bytes. `declared` may differ from `falcon` so that mismatched forms can
  // be built.
  auto hybrid = [&](std::size_t falcon, std::uint32_t declared) {
    Bytes b;
    append_le32(b, 4627);
    b.insert(b.end(), mldsa_part.begin(), mldsa_part.end());
    append_le32(b, declared);
    b.insert(b.end(), falcon, 0x39);
    return b;
  };
  const struct {
    const Wallet& owner;
    Bytes signature;
  } refused[] = {
      {wallet(1), Bytes()},
      {wallet(1), Bytes(4626, 1)},
      {wallet(1), Bytes(4628, 1)},
      {falcon_wallet(1), Bytes()},
      {falcon_wallet(1), Bytes(1192, 0x3A)},
      {falcon_wallet(1), Bytes(2049, 0x3A)},
      {hybrid_wallet(1), Bytes(5, 0)},
      {hybrid_wallet(1), hybrid(1192, 1192)},
      {hybrid_wallet(1), hybrid(1300, 1299)},
      {hybrid_wallet(1), hybrid(0, 0)},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.signature.size());
    // Each form must be refused, and with exactly the error the verifier returns for it.
    auto form = check_signature_form(row.owner.public_key, row.signature);
    ASSERT_FALSE(form.has_value());
    EXPECT_EQ(form.error(), verify_pqc_signature(row.owner.public_key, row.signature, message.span()).error());
  }
  // A 100-byte key belongs to no scheme, so the form check refuses even a signature of ML-DSA
  // length.
  EXPECT_FALSE(check_signature_form(Bytes(100, 1), Bytes(4627, 1)).has_value());
}

TEST(ValidateTransaction, NullifierSetRootOfSpentSet) {
  // The same two nullifiers are marked in opposite orders.
  UtxoState a, b;
  a.mark_nullifier_spent(nullifier(1));
  a.mark_nullifier_spent(nullifier(2));
  b.mark_nullifier_spent(nullifier(2));
  b.mark_nullifier_spent(nullifier(1));
  // The root depends only on the set, not on the order of insertion, and a set that is not empty
  // has a root other than zero.
  EXPECT_EQ(nullifier_set_root(a.spent_nullifiers), nullifier_set_root(b.spent_nullifiers));
  EXPECT_NE(nullifier_set_root(a.spent_nullifiers), Hash512::zero());
}

// Whoever relays a transfer holds its bytes but none of its owner's keys. Whatever such a party
// changes in a signed transfer must leave a copy that validation refuses, or one with the same
// identifier: a valid copy under another identifier is the same payment under a name its owner was
// never given, and the one the owner was given never becomes final. A relayer can re-sign a note
// input with a key of its own (nothing binds that key) and make the balance proof anew (anyone
// can); the rows marked so do both after their change.
TEST(TransactionIdentity, ARelayersChangeToASignedTransferInvalidatesItOrKeepsItsIdentifier) {
  const Wallet& w1 = wallet(1);
  const Wallet& relayer = wallet(9);
  const Hash512 bob = address_of(0xB1);
  // Leaf 2 is a twin of leaf 0: a note paid to the same commitment, which anyone can make once they
  // have seen leaf 0's, since a commitment and its range proof are copied as they are.
  UtxoState s;
  add_shielded_leaf(s, address_of(0x60), commitment_of(0xD0).to_hash());
  add_shielded_leaf(s, address_of(0x61), commitment_of(0xD1).to_hash());
  // Leaf 2 is the twin of leaf 0.
  add_shielded_leaf(s, address_of(0x62), commitment_of(0xD0).to_hash());
  const OutPoint coins = fund(s, w1.address, 100);
  // A committed output of amount 0; spending it adds no transparent value.
  const OutPoint hidden_coins = fund(s, w1.address, 0, 0, false, commitment_of(0xD7));
  TxOutput note = hidden(bob, commitment_of(0xD6), 4);
  // The note output carries every note part, so dropping or changing any of them is a row of its
  // own.
  note.set_kem_ciphertext(Bytes(8, 1)).set_pqc_commitment(address_of(0x72)).set_encrypted_payload(Bytes(8, 2));
  // Input 0 plain, input 1 spends a committed output (both bound to the owner's key), input 2 a note.
  const Transaction signed_tx = build(s, {{coins, &w1}, {hidden_coins, &w1}},
                                      {pay(bob, 60), hidden(bob, commitment_of(0xD5), 3), note, fee(10)}, 0,
                                      {{nullifier(0xE1), 0, &w1}}, true);
  // Valid as signed, with v = 10 from the single fee output; every row starts from this
  // transaction.
  ASSERT_EQ(s.validate_transaction(signed_tx, 10), 10u);

  // Raw parts, so a change can yield something Transaction::create refuses; such rows are skipped.
  struct Parts {
    std::uint32_t version;
    std::vector<TxInput> ins;
    std::vector<TxOutput> outs;
    std::uint64_t lock_time;
  };
  struct Row {
    std::string name;
    std::function<void(Parts&)> change;
    bool resign_notes = false;
  };
  // Both branches are valid against the current root: leaf 1's and the twin leaf 2's.
  const MerkleBranch branch1 = s.accumulator.branch(1).value();
  const MerkleBranch twin = s.accumulator.branch(2).value();
  std::vector<Row> rows = {
      {"version", [](Parts& p) { ++p.version; }},
      {"lock time", [](Parts& p) { p.lock_time = 5; }},
      {"an input dropped", [](Parts& p) { p.ins.pop_back(); }},
      {"an input repeated", [](Parts& p) { p.ins.push_back(p.ins[0]); }},
      {"an output dropped", [](Parts& p) { p.outs.erase(p.outs.begin()); }},
      {"an output added", [&](Parts& p) { p.outs.push_back(pay(bob, 1)); }},
  };
  for (std::size_t j : {0u, 1u, 2u}) {
    const std::string at = fmt::format("input {} ", j);
    rows.push_back({at + "prev_tx_id", [j](Parts& p) { p.ins[j].prev_tx_id = address_of(0x31); }});
    rows.push_back({at + "output_index", [j](Parts& p) { ++p.ins[j].output_index; }});
    rows.push_back({at + "sequence", [j](Parts& p) { ++p.ins[j].sequence; }});
    rows.push_back({at + "nullifier", [j](Parts& p) { p.ins[j].nullifier = nullifier(0xE7); }});
    rows.push_back({at + "anchor root", [j](Parts& p) { p.ins[j].anchor_root = address_of(0x32); }});
    rows.push_back({at + "branch of leaf 1", [&, j](Parts& p) { p.ins[j].merkle_branch = branch1; }});
    // A twin branch is a true membership proof, so these rows also run re-signed with a forged
    // proof, as a relayer could.
    rows.push_back({at + "branch of the twin leaf", [&, j](Parts& p) { p.ins[j].merkle_branch = twin; }, true});
  }
  rows.push_back({"input 2 without nullifier", [](Parts& p) { p.ins[2].nullifier.reset(); }});
  rows.push_back({"input 2 without anchor root", [](Parts& p) { p.ins[2].anchor_root.reset(); }});
  rows.push_back({"input 2 without branch", [](Parts& p) { p.ins[2].merkle_branch.reset(); }});
  // One byte of one sibling in the note's path is changed.
  rows.push_back({"input 2 branch sibling", [](Parts& p) { p.ins[2].merkle_branch->auth_path[7].bytes[1] ^= 1; }, true});
  for (std::size_t i : {0u, 1u, 2u, 3u}) {
    const std::string at = fmt::format("output {} ", i);
    rows.push_back({at + "amount", [i](Parts& p) { p.outs[i].amount = Amount(p.outs[i].amount.brenmar + 1); }});
    rows.push_back({at + "recipient", [i](Parts& p) { p.outs[i].recipient = address_of(0x33); }});
    rows.push_back({at + "commitment", [i](Parts& p) { p.outs[i].set_commitment(commitment_of(0xD9)); }});
    rows.push_back({at + "kem ciphertext", [i](Parts& p) { p.outs[i].set_kem_ciphertext(Bytes(9, 3)); }});
    rows.push_back({at + "pqc commitment", [i](Parts& p) { p.outs[i].set_pqc_commitment(address_of(0x34)); }});
    rows.push_back({at + "encrypted payload", [i](Parts& p) { p.outs[i].set_encrypted_payload(Bytes(9, 4)); }});
  }
  rows.push_back({"output 2 without its note", [](Parts& p) {
                    p.outs[2].set_kem_ciphertext(std::nullopt).set_pqc_commitment(std::nullopt).set_encrypted_payload(
                        std::nullopt);
                  }});
  // Nothing is changed but the note input's key and signature, with the proof forged anew.
  rows.push_back({"note input re-signed by the relayer", [](Parts&) {}, true});

  for (const Row& row : rows) {
    for (bool resign : {false, true}) {
      // The re-signed pass runs only for rows marked for it.
      if (resign && !row.resign_notes) continue;
      SCOPED_TRACE(row.name + (resign ? ", note input re-signed and balance proof made anew" : ""));
      Parts p{signed_tx.version(), signed_tx.inputs(), signed_tx.outputs(), signed_tx.lock_time()};
      row.change(p);
      if (resign) {
        // The relayer's key replaces each note input's key, and its signature is made over the
        // changed parts.
        for (std::size_t j = 0; j < p.ins.size(); ++j) {
          if (!p.ins[j].nullifier) continue;
          p.ins[j].public_key = relayer.public_key;
          p.ins[j].signature = relayer.sign(tx_sighash(p.version, p.ins, p.outs, p.lock_time, j).value().span());
        }
      }
      // The original proof is kept first; rows that do not even form a transaction are skipped.
      auto copy = Transaction::create(p.version, p.ins, p.outs, p.lock_time, signed_tx.excess_signature());
      if (!copy) continue;  // not even a transaction
      if (resign) {
        // The forged proof replaces the original, and the signatures stay valid because the digest
        // does not cover the proof.
        copy = Transaction::create(p.version, p.ins, p.outs, p.lock_time, forge_excess(s, *copy));
        ASSERT_TRUE(copy.has_value());
      }
      // A copy with the owner's identifier is allowed; only a copy under another identifier must
      // be refused.
      if (tx_id(*copy) == tx_id(signed_tx)) continue;
      EXPECT_FALSE(s.validate_transaction(*copy, 10).has_value())
          << "a valid copy under another identifier, " << copy->encoded_len() << " bytes against "
          << signed_tx.encoded_len();
    }
  }
}

TEST(ValidateTransaction, DamagedWireFormsOfASignedTransactionAreRefused) {
  // A relayed transaction is decoded and then validated; whatever a peer changes in the bytes of a
  // valid one must either fail to decode or be refused here, never crash or pass as valid.
  UtxoState s;
  const Wallet& w1 = wallet(1);
  const Wallet& w2 = hybrid_wallet(2);
  const OutPoint a = fund(s, w1.address, 500);
  const OutPoint b = fund(s, w2.address, 700);
  // 500 + 700 = 1200 in, 900 out and a fee output of 300, so validation returns 300.
  const Transaction good = build(s, {{a, &w1}, {b, &w2}}, {pay(address_of(0xC1), 900), fee(300)});
  ASSERT_EQ(s.validate_transaction(good, 10), 300u);
  const Bytes bytes = good.to_bytes();
  // Bytes of another valid transaction from the same hybrid key give mutate material to splice in.
  const Bytes donor = build(s, {{b, &w2}}, {pay(address_of(0xC2), 700)}).to_bytes();
  // A fixed seed makes the 300 mutations the same on every run.
  std::mt19937_64 rng(31);
  for (int n = 0; n < 300; ++n) {
    const Bytes bad = test_support::mutate(bytes, rng, donor);
    auto decoded = Transaction::from_bytes(bad);
    // A mutation that fails to decode, or decodes back to the same transaction, is skipped; every
    // other result must be refused.
    if (!decoded || decoded->first == good) continue;
    EXPECT_FALSE(s.validate_transaction(decoded->first, 10).has_value()) << "mutation " << n;
  }
}

}  // namespace
}  // namespace veko
