#pragma once
// Key protection: a password stretched by Argon2id into a 64-byte wallet key whose first half keys
// a BLAKE3 key stream (XORed with the secret key) and whose second half keys a BLAKE3 MAC over
// everything that describes the key. The MAC is checked in constant time before anything is
// decrypted, so a wrong password and a tampered file look the same.

#include <cstdint>
#include <expected>
#include <string_view>

#include "common/bytes.hpp"
#include "common/secure.hpp"
#include "crypto-hash/hash512.hpp"
#include "wallet/keystore.hpp"
#include "wallet/wallet_error.hpp"

namespace veko {

// Argon2id, version 0x13: 64 MiB, 3 passes, 1 lane, 64-byte output, no secret, no associated data.
inline constexpr std::uint32_t kWalletArgon2MemoryKiB = 65536;
inline constexpr std::uint32_t kWalletArgon2Passes = 3;
inline constexpr std::uint32_t kWalletArgon2Lanes = 1;

using WalletKey = SecretArray<64>;  // bytes 0-31 stream key, 32-63 MAC key

// The password's bytes exactly as handed over (no trimming, no normalisation).
[[nodiscard]] std::expected<WalletKey, WalletError> derive_wallet_key(ByteSpan password, const ByteArray<32>& salt);

struct EncryptedSecret {
  Bytes ciphertext;
  ByteArray<64> mac{};
};

EncryptedSecret wallet_encrypt_secret(ByteSpan secret_key, ByteSpan stream_key, ByteSpan mac_key,
                                      const ByteArray<32>& nonce, std::uint8_t scheme, ByteSpan public_key);

// WrongPassword on any MAC difference; nothing is decrypted then.
[[nodiscard]] std::expected<SecureBuffer, WalletError> wallet_decrypt_secret(ByteSpan ciphertext, const ByteArray<64>& mac,
                                                                             ByteSpan stream_key, ByteSpan mac_key,
                                                                             const ByteArray<32>& nonce, std::uint8_t scheme,
                                                                             ByteSpan public_key);

// A wallet after the password test. The secret key's memory is zeroed when it is released.
struct UnlockedWallet {
  Bytes public_key;
  SecureBuffer secret_key;
  Hash512 address;
  std::uint8_t scheme = kWalletSchemeHybrid;
};

[[nodiscard]] std::expected<UnlockedWallet, WalletError> wallet_unlock(const Keystore& ks, ByteSpan password);

}  // namespace veko
