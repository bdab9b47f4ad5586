/*
 * Turns a recovery phrase into a wallet: the phrase gives a master seed, the seed gives a key pair
 * of the chosen scheme, and the secret key is sealed under the password into a keystore while an
 * unlocked copy is returned beside it. Signing picks parser and signer by the wallet's scheme
 * byte, reading a hybrid secret as the ML-DSA-87 key followed by the Falcon-1024 key, the order
 * keys_from_seed appends them in.
 */
#include "wallet/wallet.hpp"

#include <chrono>

#include "crypto-pqc/falcon_keys.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "crypto-pqc/signature.hpp"

namespace veko {
namespace {

struct KeyMaterial {
  Bytes public_key;
  SecureBuffer secret_key;
};

// Schemes 1 and 2 have their own key pairs; any other byte, not only the hybrid tag, falls to the
// hybrid default, so no scheme byte is rejected here.
[[nodiscard]] std::expected<KeyMaterial, WalletError> keys_from_seed(std::uint8_t scheme, const MasterSeed& seed) {
  KeyMaterial out;
  switch (scheme) {
    case kWalletSchemeMlDsa87: {
      VEKO_TRY_MAP(MlDsa87KeyPair pair, MlDsa87KeyPair::from_seed(seed.span()), wallet_error_from_pqc);
      out.public_key = pair.public_key().to_bytes();
      out.secret_key = SecureBuffer(pair.secret_key().bytes());
      return out;
    }
    case kWalletSchemeFalcon1024: {
      VEKO_TRY_MAP(Falcon1024KeyPair pair, Falcon1024KeyPair::from_seed(seed.span()), wallet_error_from_pqc);
      out.public_key = pair.public_key().to_bytes();
      out.secret_key = SecureBuffer(pair.secret_key().bytes());
      return out;
    }
    default: {
      VEKO_TRY_MAP(HybridKeyPair pair, HybridKeyPair::from_seed(seed.span()), wallet_error_from_pqc);
      out.public_key = pair.public_key().to_bytes();
      // Hybrid secret: the 4896-byte ML-DSA-87 key, then the 2305-byte Falcon-1024 key, 7201 bytes
      // in all, which wallet_sign splits at kMlDsa87SecretKeyBytes.
      out.secret_key = SecureBuffer(pair.mldsa87().secret_key().bytes());
      out.secret_key.append(pair.falcon1024().secret_key().bytes());
      return out;
    }
  }
}

std::uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch gives a negative count, stored as 0 rather than wrapped to a huge
  // unsigned value.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

// Only the PQC error's message text is kept, inside a kPqc WalletError.
WalletError wallet_error_from_pqc(const PqcError& e) { return WalletError::pqc(e.message()); }

std::expected<NewWallet, WalletError> wallet_from_phrase(std::uint8_t scheme, const PhraseWords& words,
                                                         std::string_view passphrase, ByteSpan password,
                                                         const ByteArray<32>& salt, const ByteArray<32>& nonce) {
  KeyMaterial keys;
  {
    MasterSeed seed = phrase_to_seed(words, passphrase);
    VEKO_TRY(keys, keys_from_seed(scheme, seed));
  }  // the seed is wiped here, once the key pair exists
  NewWallet out;
  Keystore& ks = out.keystore;
  ks.scheme = scheme;
  // The address hashes the public key exactly as stored, both hybrid halves included, so it
  // depends on phrase, passphrase and scheme but not on salt or nonce.
  ks.address = hash512(keys.public_key);
  ks.salt = salt;
  ks.nonce = nonce;
  {
    VEKO_TRY(WalletKey key, derive_wallet_key(password, salt));
    // The first 32 key bytes key the stream, the last 32 the MAC; scheme and public key go into
    // the MAC, so changing either in the file makes unlocking fail.
    EncryptedSecret enc = wallet_encrypt_secret(keys.secret_key, key.span().first(32), key.span().subspan(32), nonce,
                                                scheme, keys.public_key);
    ks.ciphertext = std::move(enc.ciphertext);
    ks.mac = enc.mac;
  }
  ks.created_at = unix_seconds_now();
  // Copied here because the move below empties keys.public_key.
  ks.public_key = keys.public_key;
  out.unlocked.public_key = std::move(keys.public_key);
  out.unlocked.secret_key = std::move(keys.secret_key);
  out.unlocked.address = ks.address;
  out.unlocked.scheme = scheme;
  return out;
}

std::expected<Bytes, WalletError> wallet_sign(const UnlockedWallet& wallet, ByteSpan message) {
  switch (wallet.scheme) {
    case kWalletSchemeMlDsa87: {
      VEKO_TRY_MAP(MlDsa87SecretKey sk, MlDsa87SecretKey::from_bytes(wallet.secret_key), wallet_error_from_pqc);
      VEKO_TRY_MAP(Bytes sig, sk.sign(message), wallet_error_from_pqc);
      return sig;
    }
    case kWalletSchemeFalcon1024: {
      VEKO_TRY_MAP(Falcon1024SecretKey sk, Falcon1024SecretKey::from_bytes(wallet.secret_key), wallet_error_from_pqc);
      VEKO_TRY_MAP(Bytes sig, sk.sign(message), wallet_error_from_pqc);
      return sig;
    }
    default: {
      ByteSpan secret = wallet.secret_key.span();
      if (secret.size() < kMlDsa87SecretKeyBytes)
        return std::unexpected(WalletError::corrupt("Clave privada híbrida truncada"));
      VEKO_TRY_MAP(MlDsa87SecretKey mldsa, MlDsa87SecretKey::from_bytes(secret.first(kMlDsa87SecretKeyBytes)),
                   wallet_error_from_pqc);
      VEKO_TRY_MAP(Falcon1024SecretKey falcon, Falcon1024SecretKey::from_bytes(secret.subspan(kMlDsa87SecretKeyBytes)),
                   wallet_error_from_pqc);
      VEKO_TRY_MAP(Bytes first, mldsa.sign(message), wallet_error_from_pqc);
      VEKO_TRY_MAP(Bytes second, falcon.sign(message), wallet_error_from_pqc);
      return HybridSignature(first, second).to_bytes();
    }
  }
}

}  // namespace veko
