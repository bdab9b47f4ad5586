#pragma once
// The fixed world of the semantic fuzz targets and of the corpus generator: a ledger state with
// spendable outputs of the three test wallets (ML-DSA-87, Falcon-1024, hybrid), a committed output
// with its range proof, shielded leaves and a spent nullifier; and a three-member committee of the
// same keys. Both are built the same way in every process, so seeds signed by the generator stay
// valid for the targets.

#include <cstdint>

#include "consensus-types/validator.hpp"
#include "ledger/utxo_state.hpp"
#include "testing/ledger_fixtures.hpp"

namespace veko::fuzz {

// The height at which hostile transactions and blocks are judged; every funded output is mature.
inline constexpr std::uint64_t kLedgerHeight = 1000;

struct FuzzLedger {
  UtxoState state;
  OutPoint mldsa_a, mldsa_b;    // wallet(1), 1,000,000 and 2,500 Brenmar
  OutPoint falcon;              // falcon_wallet(2), 3,000,000
  OutPoint hybrid;              // hybrid_wallet(3), 4,000,000
  OutPoint matured_coinbase;    // wallet(1), a coinbase output of height 5, 50,000
  OutPoint committed;           // wallet(1), commitment to 7 with its range proof
  std::uint64_t shielded_leaf;  // a leaf whose nullifier is not spent
};

const FuzzLedger& fuzz_ledger();

// wallet(1) weight 3, falcon_wallet(2) weight 2, hybrid_wallet(3) weight 2: quorum 5.
const ValidatorSet& fuzz_committee();

}  // namespace veko::fuzz
