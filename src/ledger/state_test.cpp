// Ledger state: error texts, indexes, copies, transaction and coinbase application, state root.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

#include "common/hex.hpp"
#include "ledger/utxo_state.hpp"
#include "testing/ledger_fixtures.hpp"
#include "testing/range_prover.hpp"

namespace veko {
namespace {

using namespace veko::testing;

// value() throws when the text does not parse, so a mistyped golden fails the test loudly.
Hash512 hex512(std::string_view hex) { return Hash512::from_hex(hex).value(); }

// Rows are listed in the order of the error kinds, so the running counter checks each kind's
// number as well as its text.
TEST(LedgerError, DisplayTexts) {
  const OutPoint o{address_of(0x01), 7};
  const std::string ones = o.tx_id.to_hex();
  std::string ab;
  // 64 repetitions of "ab" make the 128 hex digits expected in the display of nullifier(0xAB).
  for (int i = 0; i < 64; ++i) ab += "ab";
  const struct {
    LedgerError error;
    std::string text;
  } rows[] = {
      {LedgerError::utxo_not_found(o), "UTXO no encontrado o ya consumido: " + ones + ":7"},
      {LedgerError::double_spend(o), "Intento de doble gasto detectado para el outpoint: " + ones + ":7"},
      {LedgerError::insufficient_funds(100, kU128Max),
       "Fondos insuficientes: entradas (100) < salidas (340282366920938463463374607431768211455)"},
      {LedgerError::invalid_fee(), "Cálculo de comisiones inválido"},
      {LedgerError::excessive_subsidy(11, 10), "Subsidio de bloque no permitido: reclamado (11) > permitido (10)"},
      {LedgerError::public_key_mismatch(), "La clave pública no coincide con el hash del destinatario del UTXO"},
      {LedgerError::signature_failure("x"), "Fallo de firma criptográfica post-cuántica: x"},
      {LedgerError::immature_coinbase(5, 50, 100), "Coinbase inmaduro: creado en #5, actual #50, madurez requerida: 100"},
      {LedgerError::coinbase_rule(),
       "Regla de coinbase de bloque violada (debe haber exactamente un coinbase al inicio)"},
      {LedgerError::zk_failure("y"), "Fallo de verificación Zero-Knowledge confidencial: y"},
      {LedgerError::monetary("z"), "Error monetario en subsidio o emisión: z"},
      {LedgerError::nullifier_spent(nullifier(0xAB)),
       "Doble gasto post-cuántico detectado: el Nullifier PqcNullifier(" + ab + ") ya fue gastado"},
      {LedgerError::invalid_membership_proof("w"), "Prueba de pertenencia en acumulador post-cuántico inválida: w"},
      {LedgerError::unknown_anchor(address_of(0x01)),
       "Raíz ancla del acumulador " + ones + " desconocida o expirada en el historial de consenso"},
      {LedgerError::privacy_policy(),
       "Rechazo de política: la transacción viola la privacidad estricta forzosa (100% confidencial)"},
      {LedgerError::account_not_found(address_of(0x01)), "Cuenta no encontrada en el estado consolidado: " + ones},
      {LedgerError::insufficient_balance(3, 4), "Saldo insuficiente en cuenta: disponible 3, requerido 4"},
      {LedgerError::invalid_nonce(1, 2), "Nonce de transacción en cuenta inválido: esperado 1, recibido 2"},
      {LedgerError::balance_overflow(), "Desbordamiento aritmético en saldo de cuenta consolidada"},
      {LedgerError::account_serialization("v"), "Error de serialización de cuenta: v"},
      {LedgerError::time_locked(9, 8), "Transacción bloqueada por tiempo: lock_time #9 > altura actual #8"},
  };
  int expected_kind = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(static_cast<int>(row.error.kind()), expected_kind++);
    EXPECT_EQ(row.error.message(), row.text);
  }
  // 21 rows cover kinds 0 to 20; adding a kind without a row fails here.
  EXPECT_EQ(expected_kind, 21);
}

// Keys that share any prefix still spread: the hash covers every byte under a secret key.
TEST(ProcessKeyedHash, CoversTheWholeKey) {
  ProcessKeyedHash h;
  std::unordered_set<std::size_t> seen;
  // Only the last byte of the address and nullifier varies, and only the top byte of the outpoint
  // index, so equal prefixes must still spread.
  for (int i = 0; i < 256; ++i) {
    Hash512 a = address_of(0x5A);
    a.bytes[63] = static_cast<std::uint8_t>(i);
    seen.insert(h(a));
    PqcNullifier n = nullifier(0x5A);
    n.bytes[63] = static_cast<std::uint8_t>(i);
    seen.insert(h(n));
    seen.insert(h(OutPoint{address_of(0x5A), static_cast<std::uint32_t>(i) << 24}));
  }
  // Same bytes, same hash whatever the type; different bytes spread over distinct values.
  EXPECT_EQ(h(address_of(0x5A)), h(nullifier(0x5A)));
  // 3 × 256 inserts give 512 values, not 768: each address hashes like the nullifier with the same
  // bytes, so those pairs collapse to 256 and the outpoints add 256 more, with no collisions
  // allowed.
  EXPECT_EQ(seen.size(), 2 * 256u);
}

// ---------------------------------------------------------------------------------------------
// Indexes

// The invariants every mutator keeps; returns what is broken, empty when all hold. Every output is
// found by its outpoint and listed once, in outpoint order, with its leaf hash; exactly those its
// owner's key can spend are in the owner's index, most valuable first, then oldest, then by
// outpoint, with their sum as the owner's balance; no owner is kept without such an output.
std::string broken_invariant(const UtxoState& s) {
  // Collects each owner's (amount, height, outpoint) triples so the expected owner index can be
  // rebuilt and sorted independently of the state.
  struct Owned {
    std::vector<std::tuple<u128, std::uint64_t, OutPoint>> outputs;
    u128 sum = 0;
    // Set once the running sum would pass 2^128 - 1, because balance_of saturates rather than
    // wrapping.
    bool saturated = false;
  };
  std::map<Hash512, Owned> owners;
  std::optional<OutPoint> previous;
  std::size_t listed = 0;
  for (const auto& [o, stored] : s.utxos) {
    ++listed;
    // A strict comparison, so a repeated outpoint also counts as out of order.
    if (previous && !(*previous < o)) return "outputs out of outpoint order at " + o.to_string();
    previous = o;
    const UtxoEntry e = stored.entry();
    if (s.get_utxo(o) != e) return "look-up disagrees with the walk: " + o.to_string();
    // The stored leaf hash is cached; it must equal a fresh hash of the outpoint and entry after
    // every replace.
    if (stored.leaf_hash() != utxo_leaf_hash(o, e)) return "stale leaf hash: " + o.to_string();
    // Outputs that is_key_spendable rejects stay in the outpoint walk and state root but never in
    // an owner index or balance.
    if (!is_key_spendable(e.output)) continue;
    Owned& owned = owners[e.output.recipient];
    owned.outputs.emplace_back(e.output.amount.brenmar, e.height, o);
    // Checked before the addition: with sum kU128Max - 1 and amount 5, 5 > 1 marks saturation, and
    // the wrapped sum is then ignored.
    if (e.output.amount.brenmar > kU128Max - owned.sum) owned.saturated = true;
    owned.sum += e.output.amount.brenmar;
  }
  if (listed != s.utxos.size()) return "size is not the number of outputs";
  // Owners whose last spendable output is removed or moved must be dropped, not kept with an empty
  // list.
  if (s.utxos.owner_count() != owners.size()) return "owner records are not the owners of spendable outputs";
  for (auto& [address, owned] : owners) {
    // Descending amount, then ascending height, then outpoint: 5 at height 3, 5 at height 1 and 9
    // at height 7 sort as 9@7, 5@1, 5@3.
    std::sort(owned.outputs.begin(), owned.outputs.end(), [](const auto& a, const auto& b) {
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
      return std::tie(std::get<1>(a), std::get<2>(a)) < std::tie(std::get<1>(b), std::get<2>(b));
    });
    std::vector<UtxoRecord> expected;
    for (const auto& [amount, height, o] : owned.outputs) expected.push_back({o, amount});
    if (s.utxos_of(address) != expected) return "owner index of " + address.to_hex() + " is not its outputs in order";
    if (s.balance_of(address) != (owned.saturated ? kU128Max : owned.sum)) return "owner balance is not the sum";
  }
  return {};
}

// Plain outputs and outputs with more fields are held in two forms; replacing one with the other
// and reading either back must give exactly what went in.
TEST(UtxoState, IndexesHoldAfterMixedInsertReplaceRemove) {
  // Small enough to check after every step; large enough to split and join the indexes' runs, grow
  // their tables and reuse records many times over.
  const struct {
    const char* name;
    std::uint32_t transactions, indexes, owners;
    int steps, check_every;
  } sizes[] = {{"18 outpoints, 4 owners", 6, 3, 4, 600, 1}, {"6,000 outpoints, 40 owners", 600, 10, 40, 40'000, 4'000}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.name);
    UtxoState s;
    // A fixed seed keeps the step sequence, and any failure, reproducible.
    std::mt19937 rng(7);
    std::vector<OutPoint> keys;
    for (std::uint32_t t = 0; t < size.transactions; ++t) {
      for (std::uint32_t i = 0; i < size.indexes; ++i) keys.push_back({hash512(fmt::format("tx {}", t)), i});
    }
    auto owner = [](std::uint32_t k) { return address_of(static_cast<std::uint8_t>(0x80 + k)); };
    std::map<OutPoint, UtxoEntry> model;
    for (int step = 0; step < size.steps; ++step) {
      const OutPoint& o = keys[rng() % keys.size()];
      // Grow for the first half, shrink in the second.
      if (rng() % 6 < (step < size.steps / 2 ? 2u : 4u)) {
        auto removed = s.remove_utxo(o);
        auto it = model.find(o);
        // remove_utxo must return an entry exactly when the model holds one, and that same entry.
        ASSERT_EQ(removed.has_value(), it != model.end());
        if (removed) {
          EXPECT_EQ(*removed, it->second);
          model.erase(it);
        }
      } else {
        // Amounts 1 to 50, heights 0 to 8 and a random coinbase flag; the owner may differ from
        // the one the outpoint had before.
        UtxoEntry e{pay(owner(rng() % size.owners), 1 + rng() % 50), rng() % 9, rng() % 2 == 0};
        // The optional fields below switch entries between plain and richer forms, so a replace
        // can cross between the two.
        if (rng() % 3 == 0) e.output.set_commitment(Commitment::from_hash(hash512(fmt::format("c{}", step))));
        if (rng() % 4 == 0) e.output.set_encrypted_payload(Bytes{std::uint8_t(step), 2, 3});
        if (rng() % 4 == 0) e.output.set_pqc_commitment(hash512(fmt::format("p{}", step)));
        model[o] = e;
        s.insert_utxo(o, e);  // replaces when present, possibly with another owner
      }
      if (step % size.check_every == 0) {
        ASSERT_EQ(broken_invariant(s), "") << "after step " << step;
      }
    }
    ASSERT_EQ(broken_invariant(s), "");
    ASSERT_EQ(s.utxos.size(), model.size());
    for (const auto& [o, e] : model) EXPECT_EQ(*s.get_utxo(o), e);
    for (std::uint32_t k = 0; k < size.owners; ++k) {
      u128 expected = 0;
      std::size_t count = 0;
      for (const auto& [o, e] : model) {
        // The model counts an output toward its owner unless it has a pqc_commitment, mirroring
        // which outputs the state indexes.
        if (e.output.recipient == owner(k) && !e.output.pqc_commitment()) expected += e.output.amount.brenmar, ++count;
      }
      EXPECT_EQ(s.balance_of(owner(k)), expected);
      EXPECT_EQ(s.utxos_of(owner(k)).size(), count);
    }
    // Emptying everything leaves no owner behind.
    for (const OutPoint& o : keys) s.remove_utxo(o);
    EXPECT_EQ(s.utxos.owner_count(), 0u);
    EXPECT_TRUE(s.utxos.empty());
    // An empty state's root is the all-zero hash.
    EXPECT_EQ(s.state_root(), Hash512::zero());
  }
}

TEST(UtxoState, ReplaceMovesOutpointToNewOwner) {
  UtxoState s;
  const OutPoint o{address_of(1), 0};
  s.insert_utxo(o, {pay(address_of(0xA1), 5), 1, false});
  // Kept to show that the leaf follows the entry when the outpoint is replaced.
  const Hash512 first_leaf = s.find_utxo(o)->leaf_hash();
  s.insert_utxo(o, {pay(address_of(0xA2), 5), 1, false});
  // The old owner loses its only output and its record with it, leaving one owner.
  EXPECT_TRUE(s.utxos_of(address_of(0xA1)).empty());
  EXPECT_EQ(s.utxos.owner_count(), 1u);
  EXPECT_EQ(s.utxos_of(address_of(0xA2)), (std::vector<UtxoRecord>{{o, 5}}));
  // The recipient is part of the leaf, so a new owner gives a new leaf hash.
  EXPECT_NE(s.find_utxo(o)->leaf_hash(), first_leaf);
  // Removing an unknown outpoint returns nothing and leaves the size at 1.
  EXPECT_EQ(s.remove_utxo({address_of(9), 0}), std::nullopt);
  EXPECT_EQ(s.utxos.size(), 1u);
}

// An owner's outputs are listed most valuable first, so that no number of small outputs a stranger
// pays the address stands before its money; at a height, the coinbase outputs not yet mature there
// come after every mature one; and the walk passes over at most `limit` immature outputs.
TEST(UtxoState, ListsTheMostValuableSpendableOutputsFirst) {
  constexpr std::uint64_t kTip = 10'000;
  const Hash512 owner = address_of(0xA1);
  UtxoState s;
  auto add = [&](std::uint8_t tag, std::uint32_t index, u128 amount, std::uint64_t height, bool coinbase) {
    const OutPoint o{address_of(tag), index};
    s.insert_utxo(o, {pay(owner, amount), height, coinbase});
    return UtxoRecord{o, amount};
  };
  // A stranger's 5,000 outputs of one unit, all older than the owner's money.
  for (std::uint32_t i = 0; i < 5'000; ++i) add(0x01, i, 1, 1 + i % 7, false);
  const UtxoRecord two = add(0x02, 0, 2 * kBrenmarPerVeko, 9'000, false);
  const UtxoRecord old_two = add(0x03, 0, 2 * kBrenmarPerVeko, 8'000, false);  // same amount, older: first
  // At kTip a coinbase 99 blocks old is still immature, while the one 100 blocks old is mature.
  const UtxoRecord fresh = add(0x04, 0, 50 * kBrenmarPerVeko, kTip - 99, true);  // a coinbase 99 blocks old
  const UtxoRecord ripe = add(0x05, 0, 3 * kBrenmarPerVeko, kTip - 100, true);   // one 100 blocks old

  // With 4,096 of 5,004 slots, the mature 3-VEKO coinbase leads, the immature 50-VEKO one is left
  // out, the older 2-VEKO output precedes the newer, and one-unit outputs fill the rest.
  const std::vector<UtxoRecord> at_tip = s.utxos_of(owner, 4'096, kTip);
  ASSERT_EQ(at_tip.size(), 4'096u);
  EXPECT_EQ((std::vector<UtxoRecord>(at_tip.begin(), at_tip.begin() + 3)), (std::vector<UtxoRecord>{ripe, old_two, two}));
  EXPECT_EQ(at_tip[3].amount, 1u);
  // With room for every output, the immature one closes the list.
  const std::vector<UtxoRecord> all = s.utxos_of(owner, SIZE_MAX, kTip);
  ASSERT_EQ(all.size(), 5'004u);
  EXPECT_EQ(all.back(), fresh);
  // Without a height, by value alone.
  EXPECT_EQ(s.utxos_of(owner, 2), (std::vector<UtxoRecord>{fresh, ripe}));

  // Three immature outputs ahead of the mature ones: with a limit of 3 the walk passes over them;
  // with 2 it stops after two of them, and lists those.
  const UtxoRecord young_a = add(0x06, 0, 60 * kBrenmarPerVeko, kTip, true);
  const UtxoRecord young_b = add(0x07, 0, 70 * kBrenmarPerVeko, kTip - 1, true);
  // A limit of 3 passes over all three immature outputs and then fills three slots with the mature
  // ones.
  EXPECT_EQ(s.utxos_of(owner, 3, kTip), (std::vector<UtxoRecord>{ripe, old_two, two}));
  // A limit of 2 stops the walk after two immature outputs, which are then listed by value: 70
  // before 60.
  EXPECT_EQ(s.utxos_of(owner, 2, kTip), (std::vector<UtxoRecord>{young_b, young_a}));
}

TEST(UtxoState, NewStateAndSmallQueries) {
  UtxoState s;
  EXPECT_EQ(s.balance_of(address_of(1)), 0u);
  EXPECT_TRUE(s.utxos_of(address_of(1)).empty());
  EXPECT_EQ(s.accumulator.leaf_count(), 0u);
  EXPECT_FALSE(s.is_nullifier_spent(nullifier(1)));
  s.mark_nullifier_spent(nullifier(1));
  // Marking the same nullifier twice keeps a single entry.
  s.mark_nullifier_spent(nullifier(1));
  EXPECT_EQ(s.spent_nullifiers.size(), 1u);
  EXPECT_TRUE(s.is_nullifier_spent(nullifier(1)));

  // Amounts past 2^128 - 1 saturate.
  s.insert_utxo({address_of(2), 0}, {pay(address_of(0xA1), kU128Max - 1), 0, false});
  s.insert_utxo({address_of(2), 1}, {pay(address_of(0xA1), 5), 0, false});
  EXPECT_EQ(s.balance_of(address_of(0xA1)), kU128Max);
}

TEST(UtxoState, CopyIsIndependent) {
  UtxoState s;
  const OutPoint kept = fund(s, address_of(0xA1), 10);
  // An output with a range proof: its fields are shared by the copies until one of them changes.
  const OutPoint proved{address_of(0xB1), 0};
  UtxoEntry with_proof{pay(address_of(0xA3), 4), 1, false};
  with_proof.output.set_commitment(Commitment::from_hash(hash512("proved")));
  with_proof.output.set_range_proof(RangeProof{});
  s.insert_utxo(proved, with_proof);
  add_shielded_leaf(s, hash512("p"), hash512("c"));
  s.mark_nullifier_spent(nullifier(1));
  s.spent_leaf_indices.insert(0);

  // The copy starts equal in every part: outputs, proofs, leaves, nullifiers and spent leaf
  // indices.
  UtxoState copy = s;
  ASSERT_TRUE(same_state(copy, s));
  const Hash512 root = s.state_root();

  copy.remove_utxo(kept);
  fund(copy, address_of(0xA2), 3);
  add_shielded_leaf(copy, hash512("q"), hash512("d"));
  copy.mark_nullifier_spent(nullifier(2));
  copy.spent_leaf_indices.insert(9);
  // Stripping the copy's range proofs must leave the original's proof in place, though the two
  // shared it.
  copy.strip_range_proofs();
  ASSERT_FALSE(copy.get_utxo(proved)->output.range_proof().has_value());

  // Every change made to the copy above is checked here to have left the original unchanged.
  EXPECT_EQ(*s.get_utxo(proved), with_proof);
  EXPECT_EQ(s.utxos.size(), 2u);
  EXPECT_TRUE(s.get_utxo(kept));
  EXPECT_EQ(s.balance_of(address_of(0xA1)), 10u);
  EXPECT_EQ(s.utxos.owned_count(address_of(0xA2)), 0u);
  EXPECT_EQ(s.accumulator.leaf_count(), 1u);
  EXPECT_EQ(s.leaf_commitments.size(), 1u);
  EXPECT_EQ(s.spent_nullifiers.size(), 1u);
  EXPECT_EQ(s.spent_leaf_indices.size(), 1u);
  EXPECT_EQ(s.state_root(), root);
  EXPECT_FALSE(same_state(copy, s));
}

// ---------------------------------------------------------------------------------------------
// State root (goldens from testdata/ledger/state_root_golden.py, computed with b3sum)

struct GoldenUtxo {
  OutPoint outpoint;
  UtxoEntry entry;
};

std::vector<GoldenUtxo> golden_utxos() {
  // A zero-amount output with a commitment, so the third golden exercises the commitment part of
  // the leaf.
  UtxoEntry with_commitment{pay(address_of(0xA1), 0), 3, false};
  with_commitment.output.set_commitment(commitment_of(0xC0));
  // Listed out of outpoint order so the root's independence from insertion order is tested.
  return {
      {{address_of(0x22), 1}, {pay(address_of(0xA1), 500), 7, false}},
      {{address_of(0x11), 9}, {pay(address_of(0xA2), 1), 0, true}},
      {{address_of(0x22), 0}, with_commitment},
  };
}

constexpr std::string_view kLeaf11_9 =
    "20dc6be06f1806e9b7e5290232792580f0c441096163a1f383c4285aa8c5d351714d7f643457c1396ed939223ab9f2487b9937132bc33af5dc06"
    "c49a27ce1ff3";
constexpr std::string_view kLeaf22_0 =
    "5e9ee880f8fdea95527d8b4b8a837d1895914a365e39ee6e38295a0e4c554547bf716ed4f0284d8f7c7d5a1a05970e8dfb6e56eaec3bae187de8"
    "0f83e883d410";
constexpr std::string_view kRootOfThree =
    "e3a6750cef25cf5465caf3e39ef32c145e0fb64e807e92698c05fd06762db3f7b10830035185d3a0cfba655c560a113bf05e40e696e8eab3a905"
    "3c670c100864";
constexpr std::string_view kNullifierRoot03_05 =
    "bda62122411ccfb916d1c796399a3662e0ca099fce152edff69ca9905b28758155cd1ef49571f24b203d187979ab48f85d9ef4f2cd13447e6655"
    "ec3f82826d60";
// Indices 1, 2 and 256 of one transaction: numeric order, not the order of the index bytes or of
// the leaf hashes; the amount of 33:1 is 2^64 + 7.
constexpr std::string_view kLeaf33_1 =
    "cf382b1e709a349778eef6345f683a4b555fbad4c05e23d1835af41c1fc9733a614aaee49587a4055a86f421a1d34ff0d05c712601e6a6ba"
    "2849da2c03dd284a";
// Root over the three outputs of transaction 0x33, taken in index order 1, 2, 256.
constexpr std::string_view kRootOf33 =
    "7026e0bde5903846ff349f93593283a3ff3f8de5129835b8e8941a0a5382135b4bf9450420991f705f77e446009a0a6aa0d44161860a5c9a"
    "a628dac2b41bf8aa";
constexpr std::string_view kHashCommitment1000 =
    "8372a2fd6812611b9c7e95fe01e34901b9f454dc2dbb4911eec229f77ce2e85a7f57a28cb6bf638dd13e2d7d28646881b7f8032767249c16b110"
    "ab7e1af08ccf";

TEST(StateRoot, LeafPreimagesAndCommitments) {
  const auto u = golden_utxos();
  // The entry with a commitment has a preimage 64 bytes longer than the one without: 222 against
  // 158.
  EXPECT_EQ(utxo_leaf_preimage(u[1].outpoint, u[1].entry).size(), 158u);
  EXPECT_EQ(utxo_leaf_preimage(u[2].outpoint, u[2].entry).size(), 222u);
  EXPECT_EQ(utxo_leaf_hash(u[1].outpoint, u[1].entry), hex512(kLeaf11_9));
  EXPECT_EQ(utxo_leaf_hash(u[2].outpoint, u[2].entry), hex512(kLeaf22_0));
  EXPECT_EQ(public_amount_commitment(1000), hex512(kHashCommitment1000));
  ByteArray<32> blinding{};
  blinding[0] = 1;
  // A non-zero blinding must give a commitment different from the public one for the same amount.
  EXPECT_NE(hash_commitment(1000, blinding), hex512(kHashCommitment1000));
}

TEST(StateRoot, NullifierSetRoot) {
  std::unordered_set<PqcNullifier, ProcessKeyedHash> a{nullifier(5), nullifier(3)}, b{nullifier(3), nullifier(5)};
  EXPECT_EQ(nullifier_set_root(a), hex512(kNullifierRoot03_05));
  // The root does not depend on the set's insertion order, and an empty set's root is zero.
  EXPECT_EQ(nullifier_set_root(b), hex512(kNullifierRoot03_05));
  EXPECT_EQ(nullifier_set_root(std::unordered_set<PqcNullifier, ProcessKeyedHash>{}), Hash512::zero());
}

TEST(StateRoot, Table) {
  const auto u = golden_utxos();
  auto state_of = [&](std::vector<int> order) {
    UtxoState s;
    for (int i : order) s.insert_utxo(u[i].outpoint, u[i].entry);
    return s;
  };
  UtxoState one = state_of({1});
  UtxoState forward = state_of({0, 1, 2});
  // Inserting backward must reach the same root: the root follows outpoint order, not insertion
  // order.
  UtxoState backward = state_of({2, 1, 0});

  UtxoState shielded = forward;
  add_shielded_leaf(shielded, hash512("note"), public_amount_commitment(4));
  UtxoState spent_only = forward;
  spent_only.mark_nullifier_spent(nullifier(3));
  spent_only.mark_nullifier_spent(nullifier(5));
  // The full form hashes three 64-byte roots (outputs, spent nullifiers, accumulator), 192 bytes
  // in all; the table shows a state with neither leaves nor spent nullifiers takes the outputs'
  // root alone.
  auto combined = [](const UtxoState& s, const Hash512& nroot) {
    Bytes in;
    append(in, hex512(kRootOfThree).span());
    append(in, nroot.span());
    append(in, s.accumulator.root().span());
    EXPECT_EQ(in.size(), 192u);
    return hash512_tagged("VEKO-STATE-COMMITMENT-V1", in);
  };
  UtxoState indices;
  const u128 above_64_bits = (u128{1} << 64) + 7;
  // Inserted as 256, 2, 1 so the golden root checks numeric index order.
  indices.insert_utxo({address_of(0x33), 256}, {pay(address_of(0xA4), 266), 5, true});
  indices.insert_utxo({address_of(0x33), 2}, {pay(address_of(0xA3), 12), 4, false});
  indices.insert_utxo({address_of(0x33), 1}, {pay(address_of(0xA3), above_64_bits), 4, false});
  EXPECT_EQ(indices.find_utxo({address_of(0x33), 1})->leaf_hash(), hex512(kLeaf33_1));
  UtxoState stripped = forward;
  stripped.strip_range_proofs();
  ASSERT_FALSE(stripped.find_utxo(u[2].outpoint)->has_range_proof() &&
               forward.find_utxo(u[2].outpoint)->has_range_proof());

  const struct {
    const char* name;
    Hash512 root;
    Hash512 expected;
  } rows[] = {
      {"empty state", UtxoState().state_root(), Hash512::zero()},
      {"one utxo: its leaf hash", one.state_root(), hex512(kLeaf11_9)},
      {"three utxos, inserted forward", forward.state_root(), hex512(kRootOfThree)},
      {"three utxos, inserted backward", backward.state_root(), hex512(kRootOfThree)},
      {"one shielded leaf: 192-byte form", shielded.state_root(), combined(shielded, Hash512::zero())},
      {"spent nullifiers only: 192-byte form", spent_only.state_root(),
       combined(spent_only, hex512(kNullifierRoot03_05))},
      {"range proofs stripped", stripped.state_root(), hex512(kRootOfThree)},
      {"outputs 1, 2, 256 of one transaction, by index", indices.state_root(), hex512(kRootOf33)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.root, row.expected);
  }
  // One shielded leaf is enough to move the state off the plain outputs' root.
  EXPECT_NE(shielded.state_root(), hex512(kRootOfThree));
}

TEST(StateRoot, StripRangeProofsKeepsRootButFlagsHeightAndCommitmentMoveIt) {
  UtxoState s;
  // An output funded with a commitment carries a range proof, which is what stripping removes.
  const OutPoint o = fund(s, address_of(0xA1), 77, 4, false, commitment_of(0x44));
  ASSERT_TRUE(s.get_utxo(o)->output.range_proof().has_value());
  const Hash512 root = s.state_root();
  UtxoState stripped = s;
  stripped.strip_range_proofs();
  EXPECT_FALSE(stripped.get_utxo(o)->output.range_proof().has_value());
  // Range proofs are not part of the leaf, so stripping them leaves the root unchanged.
  EXPECT_EQ(stripped.state_root(), root);

  const UtxoEntry base = *s.get_utxo(o);
  // Each of these fields is hashed into the leaf, so changing any one of them alone must move the
  // root.
  const std::vector<std::pair<const char*, std::function<void(UtxoEntry&)>>> changes = {
      {"coinbase flag", [](UtxoEntry& e) { e.is_coinbase = true; }},
      {"height", [](UtxoEntry& e) { e.height = 5; }},
      {"commitment", [](UtxoEntry& e) { e.output.set_commitment(commitment_of(0x45)); }},
      {"no commitment", [](UtxoEntry& e) { e.output.set_commitment(std::nullopt); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    UtxoState t;
    UtxoEntry e = base;
    change(e);
    t.insert_utxo(o, e);
    EXPECT_NE(t.state_root(), root);
  }
}

// ---------------------------------------------------------------------------------------------
// Transaction and coinbase application

TxOutput shielded_out(const Hash512& to, std::uint8_t c, std::uint8_t pqc) {
  TxOutput o = hidden(to, commitment_of(c), 9);
  // A KEM ciphertext together with a pqc commitment makes the output a shielded note, stored as an
  // accumulator leaf and not as a UTXO.
  o.set_kem_ciphertext(Bytes(32, pqc));
  o.set_pqc_commitment(address_of(pqc));
  o.set_encrypted_payload(Bytes(16, pqc));
  return o;
}

TEST(ApplyTransaction, TransparentSpendWithFeeOutput) {
  UtxoState s;
  const Wallet& w = wallet(1);
  const OutPoint in = fund(s, w.address, 12);
  // 12 in against 10 out plus a 2 fee; the fee output takes index 1 but creates no UTXO.
  const Transaction tx = build(s, {{in, &w}}, {pay(address_of(0xB1), 10), fee(2)});
  auto fee_paid = s.apply_transaction(tx, 5);
  ASSERT_TRUE(fee_paid.has_value()) << fee_paid.error().message();
  EXPECT_EQ(*fee_paid, 2u);
  EXPECT_FALSE(s.get_utxo(in));
  EXPECT_EQ(s.utxos.size(), 1u);
  const std::optional<UtxoEntry> made = s.get_utxo({tx_id(tx), 0});
  ASSERT_TRUE(made);
  // The new output records the height it was applied at.
  EXPECT_EQ(made->height, 5u);
  EXPECT_FALSE(made->is_coinbase);
  EXPECT_FALSE(s.get_utxo({tx_id(tx), 1}));
  EXPECT_EQ(broken_invariant(s), "");
}

TEST(ApplyTransaction, ShieldedAndPqcOutputs) {
  UtxoState s;
  const Wallet& w = wallet(1);
  const OutPoint in = fund(s, w.address, 50);
  TxOutput pqc_only = pay(address_of(0xB2), 20);
  pqc_only.set_pqc_commitment(address_of(0x77));
  const Transaction tx = build(s, {{in, &w}}, {shielded_out(address_of(0xB1), 0xC1, 0x55), pqc_only, fee(30)}, 0, {},
                               /*with_excess=*/true);
  auto fee_paid = s.apply_transaction(tx, 3);
  ASSERT_TRUE(fee_paid.has_value()) << fee_paid.error().message();
  EXPECT_EQ(*fee_paid, 30u);
  // The shielded output is a leaf only; its index still counts, so the next output is index 1.
  ASSERT_EQ(s.accumulator.leaf_count(), 2u);
  // Each pqc commitment becomes a leaf in output order: the shielded note's first, then the
  // pqc-only output's.
  EXPECT_EQ(s.accumulator.leaves()[0], Commitment::from_hash(address_of(0x55)));
  EXPECT_EQ(s.accumulator.leaves()[1], Commitment::from_hash(address_of(0x77)));
  ASSERT_EQ(s.leaf_commitments.size(), 2u);
  EXPECT_EQ(s.leaf_commitments[0], commitment_of(0xC1).to_hash());
  // A pqc output with a visible amount gets the public commitment of that amount, here 20.
  EXPECT_EQ(s.leaf_commitments[1], public_amount_commitment(20));
  EXPECT_FALSE(s.get_utxo({tx_id(tx), 0}));
  ASSERT_TRUE(s.get_utxo({tx_id(tx), 1}));
  EXPECT_EQ(s.utxos.size(), 1u);
  // No transparent input may spend the pqc_commitment output: it is a UTXO under the state root but
  // not its owner's balance or listed outputs.
  EXPECT_EQ(s.find_utxo({tx_id(tx), 1})->leaf_hash(), utxo_leaf_hash({tx_id(tx), 1}, *s.get_utxo({tx_id(tx), 1})));
  EXPECT_EQ(s.balance_of(address_of(0xB2)), 0u);
  EXPECT_TRUE(s.utxos_of(address_of(0xB2)).empty());
  EXPECT_EQ(broken_invariant(s), "");
}

TEST(ApplyTransaction, AccumulatorCapacityIsCheckedBeforeAnyChange) {
  for (int outputs : {3, 2}) {
    SCOPED_TRACE(outputs);
    UtxoState s;
    // A capacity of 8 with 6 leaves already in leaves room for exactly two more.
    s.accumulator = CommitmentTree(8);
    for (int i = 0; i < 6; ++i) add_shielded_leaf(s, hash512(fmt::format("l{}", i)), hash512("c"));
    const Wallet& w = wallet(1);
    const OutPoint in = fund(s, w.address, 50);
    std::vector<TxOutput> outs;
    for (int i = 0; i < outputs; ++i) outs.push_back(shielded_out(address_of(0xB1), 0xC1 + i, 0x50 + i));
    outs.push_back(fee(1));
    const Transaction tx = build(s, {{in, &w}}, outs, 0, {}, true);
    const UtxoState before = s;
    auto r = s.apply_transaction(tx, 1);
    // Three shielded outputs would need 9 leaves, so the whole transaction fails and the input
    // stays unspent.
    if (outputs == 3) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), LedgerError::zk_failure("Capacidad máxima del árbol acumulador alcanzada"));
      EXPECT_TRUE(same_state(s, before));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // Two outputs fill the tree exactly to its capacity of 8.
      EXPECT_EQ(s.accumulator.leaf_count(), 8u);
      EXPECT_EQ(s.leaf_commitments.size(), 8u);
    }
  }
}

TEST(ApplyCoinbase, EveryOutputIncludingAllZeroRecipient) {
  UtxoState s;
  TxInput in;
  // This output index marks the input as a coinbase input.
  in.output_index = kCoinbaseOutputIndex;
  TxOutput note = pay(address_of(0xB3), 4);
  note.set_pqc_commitment(address_of(0x66));
  note.set_kem_ciphertext(Bytes(8, 1));
  const Transaction cb =
      Transaction::create_coinbase(1, in, {pay(address_of(0xB1), 10), fee(2), note, pay(address_of(0xB2), 1)}, 9)
          .value();
  s.apply_coinbase(cb, 9);
  const Hash512 id = tx_id(cb);
  ASSERT_TRUE(s.get_utxo({id, 0}));
  ASSERT_TRUE(s.get_utxo({id, 1}));
  // Unlike in an ordinary transaction, the coinbase fee output at index 1 is stored, flagged as
  // coinbase.
  EXPECT_EQ(s.get_utxo({id, 1})->output.recipient, Hash512::zero());
  EXPECT_TRUE(s.get_utxo({id, 1})->is_coinbase);
  EXPECT_FALSE(s.get_utxo({id, 2}));  // shielded: leaf only
  EXPECT_TRUE(s.get_utxo({id, 3}));
  // Only the note becomes a leaf, its public commitment taken from its amount of 4.
  EXPECT_EQ(s.accumulator.leaf_count(), 1u);
  EXPECT_EQ(s.leaf_commitments, std::vector<Hash512>{public_amount_commitment(4)});

  // A full accumulator skips the leaf silently and still creates the rest.
  UtxoState full;
  // A tree of capacity 1 that already holds one leaf.
  full.accumulator = CommitmentTree(1);
  add_shielded_leaf(full, hash512("x"), hash512("y"));
  full.apply_coinbase(cb, 9);
  EXPECT_EQ(full.accumulator.leaf_count(), 1u);
  EXPECT_EQ(full.leaf_commitments.size(), 1u);
  // Outputs 0, 1 and 3 are still created, though the note's leaf was skipped.
  EXPECT_EQ(full.utxos.size(), 3u);
}

}  // namespace
}  // namespace veko
