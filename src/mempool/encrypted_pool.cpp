/*
 * Handles the threshold-encrypted side of the pool. An encrypted entry counts as ready once it
 * holds at least the key set's threshold of decryption shares. decrypt_entry combines those shares
 * and decodes exactly one transaction from the plaintext. Mempool::decrypt_and_promote looks an
 * entry up by id, decrypts it, drops the encrypted entry and sends the transaction through the
 * ordinary insert path with the caller's height, time and stake rules. Threshold failures reach
 * the pool's error type only as their message text.
 */
#include "mempool/encrypted_pool.hpp"

#include <fmt/format.h>

#include "mempool/mempool.hpp"

namespace veko {

// At least the threshold of shares: exactly the threshold is enough.
bool is_ready(const EncryptedEntry& entry, const ThresholdKeySet& key_set) {
  return entry.shares.size() >= key_set.threshold;
}

std::expected<Transaction, ThresholdError> decrypt_entry(const EncryptedEntry& entry, const ThresholdKeySet& key_set) {
  // Checked first, so too few shares give a share-count error rather than a decryption failure.
  if (entry.shares.size() < key_set.threshold) {
    return std::unexpected(ThresholdError::insufficient_shares(entry.shares.size(), key_set.threshold));
  }
  std::vector<DecryptionShare> shares;
  shares.reserve(entry.shares.size());
  // Only the shares go to threshold_decrypt, in the container's order; their index keys are not
  // passed.
  for (const auto& [index, share] : entry.shares) shares.push_back(share);
  VEKO_TRY(const Bytes plaintext, threshold_decrypt(key_set, entry.ciphertext, shares));
  // from_bytes returns the transaction and the number of bytes it consumed.
  auto decoded = Transaction::from_bytes(plaintext);
  if (!decoded) {
    return std::unexpected(ThresholdError::serialization(
        fmt::format("Error al deserializar transacción descifrada: {}", decoded.error())));
  }
  // A payload is exactly one transaction: bytes after it are refused, never silently dropped.
  if (decoded->second != plaintext.size()) {
    return std::unexpected(ThresholdError::serialization("Bytes residuales espurios tras la transacción descifrada"));
  }
  return std::move(decoded->first);
}

MempoolError threshold_error_to_mempool(const ThresholdError& error) {
  return MempoolError::threshold(error.message());
}

std::expected<Hash512, MempoolError> Mempool::decrypt_and_promote(const Hash512& id, const UtxoState& utxo,
                                                                  std::uint64_t height, std::uint64_t now,
                                                                  const ThresholdKeySet& key_set,
                                                                  const StakeRules& stake_rules) {
  // Looked up in the encrypted index. An unknown id is reported as a threshold error.
  auto slot = encrypted_index_.find(id);
  if (slot == encrypted_index_.end()) {
    return std::unexpected(MempoolError::threshold(fmt::format("Transacción cifrada {} no encontrada", id)));
  }
  // Decryption reads the entry without changing it, so a failure leaves it waiting in the pool.
  auto tx = decrypt_entry(slot->second.entry->second, key_set);
  if (!tx) return std::unexpected(threshold_error_to_mempool(tx.error()));
  // Released before admission, so the transaction does not conflict with its own declaration.
  remove_encrypted(id);
  // Goes through the ordinary insert with all its checks. The encrypted entry is already removed,
  // so a refusal here leaves neither it nor the transaction in the pool.
  return insert(std::move(*tx), utxo, height, now, {}, stake_rules);
}

}  // namespace veko
