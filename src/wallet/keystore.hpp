#pragma once
// The wallet file: one key pair, its secret half encrypted, inside the checksummed file envelope
// (64-byte hash512 of the payload, then the payload).

#include <cstdint>
#include <expected>
#include <string_view>

#include "common/bytes.hpp"
#include "crypto-hash/hash512.hpp"
#include "storage/storage_error.hpp"
#include "wallet/wallet_error.hpp"

namespace veko {

// Scheme tags stored in the wallet; the same numbers as the signature schemes.
inline constexpr std::uint8_t kWalletSchemeMlDsa87 = 1;
inline constexpr std::uint8_t kWalletSchemeFalcon1024 = 2;
inline constexpr std::uint8_t kWalletSchemeHybrid = 3;

struct Keystore {
  static constexpr std::uint32_t kVersion = 1;
  static constexpr std::size_t kFixedSize = 217;  // payload bytes around the two variable fields

  std::uint32_t version = kVersion;
  std::uint8_t scheme = kWalletSchemeHybrid;
  std::uint64_t created_at = 0;  // Unix seconds; 0 when the clock read earlier than 1970
  ByteArray<32> salt{};          // Argon2id salt
  ByteArray<32> nonce{};         // mixed into the key stream and the MAC
  Hash512 address;               // hash512(public_key)
  Bytes public_key;
  ByteArray<64> mac{};
  Bytes ciphertext;  // as long as the secret key

  bool operator==(const Keystore&) const = default;
};

// Payload layout, little-endian: "VEKW", version u32, scheme u8, created_at u64, salt, nonce,
// address, u32 P, public key, MAC, u32 C, ciphertext.
Bytes encode_keystore(const Keystore& ks);

// Checks in a fixed order (length, magic, version, scheme, lengths, address); never reads the MAC,
// which only unlocking can judge.
[[nodiscard]] std::expected<Keystore, WalletError> decode_keystore(ByteSpan payload);

// A path that cannot be queried is NotFound with the path as given; the envelope's failures become
// wallet errors through the same mapping as the storage layer's.
[[nodiscard]] std::expected<Keystore, WalletError> load_keystore(std::string_view path);

// Io keeps the system's wording; a checksum mismatch names both values; anything else keeps the
// storage text.
WalletError wallet_error_from_storage(const StorageError& e);

// Replaces whatever is at the path, atomically (temporary file 0600, fsync, rename). Whether a file
// may be replaced is the caller's decision.
[[nodiscard]] std::expected<void, WalletError> save_keystore(std::string_view path, const Keystore& ks);

}  // namespace veko
