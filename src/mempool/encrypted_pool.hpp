#pragma once
// Entries of the encrypted pool: transactions hidden under the committee's threshold encryption
// until enough decryption shares have been gathered, and their opening.

#include <cstdint>
#include <expected>
#include <map>
#include <vector>

#include "common/bytes.hpp"
#include "common/u128.hpp"
#include "mempool/mempool_error.hpp"
#include "threshold/threshold.hpp"
#include "tx/transaction.hpp"

namespace veko {

// Carried with an entry for a future ownership check; nothing reads it yet.
struct OwnershipProof {
  OutPoint outpoint;
  Bytes first;
  Bytes second;
  bool operator==(const OwnershipProof&) const = default;
};

struct EncryptedEntry {
  ThresholdCiphertext ciphertext;  // of the transaction's encoding
  // Keyed by participant index, so one member counts once and the shares reach the decryption in
  // a fixed order.
  std::map<std::uint32_t, DecryptionShare> shares;
  u128 fee_rate = 0;  // base units per byte, compared with plain entries during eviction
  // Reserved in the pool under the entry's identifier; an encrypted entry reserves no nullifier
  // and no accumulator leaf.
  std::vector<OutPoint> declared_outpoints;
  std::vector<OwnershipProof> ownership_proofs;
  std::uint64_t weight = 0;   // counted in the pool's total weight
  std::uint64_t arrival = 0;  // Unix seconds, for expiry
};

// At least as many shares as the key set's threshold.
[[nodiscard]] bool is_ready(const EncryptedEntry& entry, const ThresholdKeySet& key_set);

// Opens the entry and decodes exactly one transaction from the plaintext: fewer shares than the
// threshold, a failed opening, an undecodable plaintext or bytes left after the transaction are
// ThresholdErrors.
[[nodiscard]] std::expected<Transaction, ThresholdError> decrypt_entry(const EncryptedEntry& entry,
                                                                       const ThresholdKeySet& key_set);

// The Threshold variant carrying the error's display text.
MempoolError threshold_error_to_mempool(const ThresholdError& error);

}  // namespace veko
