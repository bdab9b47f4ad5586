/*
 * Builds the shared fuzz ledger and committee once per process and hands out references to them.
 * Each of `fuzz_ledger` and `fuzz_committee` keeps its value in a function-local static built on
 * first call. `build` fills the UTXO state through `put`, whose outpoints come only from fixed
 * names, so every run yields the same ledger.
 */
#include "fixtures.hpp"

#include "testing/range_prover.hpp"

namespace veko::fuzz {

namespace {

// Keys the output at index 1 of the hash of `name`, so the same name always gives the same
// outpoint.
OutPoint put(UtxoState& s, std::string_view name, const Hash512& owner, u128 amount, std::uint64_t height,
             bool coinbase = false) {
  const OutPoint o{hash512(name), 1};
  s.insert_utxo(o, UtxoEntry{testing::pay(owner, amount), height, coinbase});
  return o;
}

FuzzLedger build() {
  FuzzLedger l;
  UtxoState& s = l.state;
  const Hash512& a = testing::wallet(1).address;
  l.mldsa_a = put(s, "fuzz-mldsa-a", a, 1'000'000, 10);
  l.mldsa_b = put(s, "fuzz-mldsa-b", a, 2'500, 11);
  l.falcon = put(s, "fuzz-falcon", testing::falcon_wallet(2).address, 3'000'000, 12);
  l.hybrid = put(s, "fuzz-hybrid", testing::hybrid_wallet(3).address, 4'000'000, 13);
  l.matured_coinbase = put(s, "fuzz-coinbase", a, 50'000, 5, /*coinbase=*/true);

  l.committed = OutPoint{hash512("fuzz-committed"), 0};
  UtxoEntry hidden{testing::pay(a, 0), 14, false};
  hidden.output.set_commitment(Commitment::from_hash(public_amount_commitment(7)));
  hidden.output.set_range_proof(testing::make_range_proof(*hidden.output.commitment(), 64, 7).value());
  s.insert_utxo(l.committed, std::move(hidden));

  for (std::uint8_t i = 0; i < 4; ++i) {
    testing::add_shielded_leaf(s, testing::address_of(static_cast<std::uint8_t>(0x80 + i)),
                               public_amount_commitment(100 + i));
  }
  // Leaf 0 is the one added to `spent_leaf_indices` below; leaf 2 is not.
  l.shielded_leaf = 2;
  s.mark_nullifier_spent(testing::nullifier(0x01));
  s.spent_leaf_indices.insert(0);
  return l;
}

}  // namespace

const FuzzLedger& fuzz_ledger() {
  // A function-local static is initialised once, on the first call, and later calls reuse it.
  static const FuzzLedger ledger = build();
  return ledger;
}

const ValidatorSet& fuzz_committee() {
  static const ValidatorSet set = validator_set_new({Validator::from_key(testing::wallet(1).public_key, 3),
                                                     Validator::from_key(testing::falcon_wallet(2).public_key, 2),
                                                     Validator::from_key(testing::hybrid_wallet(3).public_key, 2)})
                                      .value();
  return set;
}

}  // namespace veko::fuzz
