#pragma once
// Test helpers: ML-DSA-87 wallets, signed transactions, balance proofs made with the system's own
// boundary prover, and a state seeded with spendable outputs.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "crypto-pqc/pqc_keys.hpp"
#include "ledger/utxo_state.hpp"

namespace veko::testing {

struct Wallet {
  std::function<Bytes(ByteSpan)> sign;
  Bytes public_key;
  Hash512 address;
};

// Deterministic from the seed byte; keys are cached per process (keygen is the slow part).
const Wallet& wallet(std::uint8_t seed);         // ML-DSA-87
const Wallet& falcon_wallet(std::uint8_t seed);  // Falcon-1024
const Wallet& hybrid_wallet(std::uint8_t seed);  // both, both signatures checked

Hash512 address_of(std::uint8_t byte);  // an address no test key owns: 64 copies of `byte`
TxOutput pay(const Hash512& to, u128 amount);
TxOutput fee(u128 amount);  // to the all-zero address
// A committed output (amount 0) with a valid 64-bit range proof over `value`.
TxOutput hidden(const Hash512& to, const Commitment& commitment, u128 value);

// A transparent input spending `outpoint`, to be signed by `signer`.
struct Spend {
  OutPoint outpoint;
  const Wallet* signer;
};
// A confidential input: nullifier, branch of `leaf` against the current root, signed by `signer`.
struct ShieldedSpend {
  PqcNullifier nullifier;
  std::uint64_t leaf;
  const Wallet* signer;
};

// Builds the inputs, signs each with its signer's key over its signature hash and assembles the
// transaction. Confidential inputs come after the transparent ones.
Transaction build(const UtxoState& state, const std::vector<Spend>& spends, std::vector<TxOutput> outputs,
                  std::uint64_t lock_time = 0, const std::vector<ShieldedSpend>& shielded = {},
                  bool with_excess = false);

// A balance proof over exactly what validation will present: the input and output commitments and
// the fee-output total v, bound to input 0's signature hash. Anyone can make one.
ExcessSignature forge_excess(const UtxoState& state, const Transaction& tx);

// Puts a UTXO owned by `owner` into the state under a fresh outpoint and returns that outpoint.
OutPoint fund(UtxoState& state, const Hash512& owner, u128 amount, std::uint64_t height = 0,
              bool is_coinbase = false, std::optional<Commitment> commitment = std::nullopt);
// Appends a shielded leaf (and its leaf commitment) to the pool; its index.
std::uint64_t add_shielded_leaf(UtxoState& state, const Hash512& pqc_commitment, const Hash512& leaf_commitment);

PqcNullifier nullifier(std::uint8_t byte);
Commitment commitment_of(std::uint8_t byte);

// The coinbase of a block at `height` paying `amount` to `to`.
Transaction coinbase(std::uint64_t height, u128 amount, const Hash512& to);

// Every container and the accumulator's leaves, root and window.
bool same_state(const UtxoState& a, const UtxoState& b);

}  // namespace veko::testing
