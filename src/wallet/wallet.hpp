#pragma once
// A wallet's keys come from its recovery phrase: phrase -> master seed -> key pair of the scheme.
// The same words and scheme always give the same key pair and address.

#include <cstdint>
#include <expected>
#include <string_view>

#include "common/bytes.hpp"
#include "wallet/keystore.hpp"
#include "wallet/phrase.hpp"
#include "wallet/protect.hpp"
#include "wallet/wallet_error.hpp"

namespace veko {

class PqcError;

struct NewWallet {
  Keystore keystore;
  UnlockedWallet unlocked;
};

// Scheme byte 1 ML-DSA-87, 2 Falcon-1024, anything else hybrid. The salt and nonce are the caller's
// fresh random bytes (salt, then nonce); the keystore is sealed under `password` exactly as given.
[[nodiscard]] std::expected<NewWallet, WalletError> wallet_from_phrase(std::uint8_t scheme, const PhraseWords& words,
                                                                       std::string_view passphrase, ByteSpan password,
                                                                       const ByteArray<32>& salt, const ByteArray<32>& nonce);

// Signs with the wallet's scheme; a hybrid signature is the two signatures, ML-DSA-87 first, each
// behind its u32 length.
[[nodiscard]] std::expected<Bytes, WalletError> wallet_sign(const UnlockedWallet& wallet, ByteSpan message);

WalletError wallet_error_from_pqc(const PqcError& e);

}  // namespace veko
