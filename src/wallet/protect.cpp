/*
 * Encrypts and decrypts a wallet's secret key under a password. derive_wallet_key stretches the
 * password and the keystore salt with Argon2id into 64 bytes, and wallet_unlock splits them into a
 * 32-byte stream key and a 32-byte MAC key. The secret is XORed with a keyed BLAKE3 output stream
 * bound to the nonce and scheme. A keyed BLAKE3 MAC covers the scheme, nonce, public key and
 * ciphertext, and decryption checks it before producing any plaintext.
 */
#include "wallet/protect.hpp"

#include <argon2.h>

#include "crypto-hash/blake3.hpp"

namespace veko {
namespace {

constexpr std::string_view kStreamLabel = "VEKO-WALLET-CIPHERSTREAM-V1";
constexpr std::string_view kMacLabel = "VEKO-WALLET-MAC-V1";

SecureBuffer key_stream(ByteSpan stream_key, const ByteArray<32>& nonce, std::uint8_t scheme, std::size_t len) {
  Blake3 h = Blake3::keyed(stream_key);
  h.update(kStreamLabel).update(ByteSpan(&scheme, 1)).update(nonce);
  SecureBuffer out(len);
  // The output is as long as the secret; len 0 skips finalize and yields an empty buffer.
  if (len != 0) h.finalize(out.mutable_span());
  return out;
}

ByteArray<64> compute_mac(ByteSpan mac_key, const ByteArray<32>& nonce, std::uint8_t scheme, ByteSpan public_key,
                          ByteSpan ciphertext) {
  Blake3 h = Blake3::keyed(mac_key);
  // Changing the scheme, the nonce, the public key or any ciphertext byte changes the MAC, so
  // unlocking then fails.
  h.update(kMacLabel).update(ByteSpan(&scheme, 1)).update(nonce).update(public_key).update(ciphertext);
  ByteArray<64> mac;
  h.finalize(mac);
  return mac;
}

}  // namespace

std::expected<WalletKey, WalletError> derive_wallet_key(ByteSpan password, const ByteArray<32>& salt) {
  // Checked before the length is narrowed into the uint32 pwdlen.
  if (password.size() > ARGON2_MAX_PWD_LENGTH)
    return std::unexpected(WalletError::argon2(argon2_error_message(ARGON2_PWD_TOO_LONG)));
  SecretArray<64> out;
  // libargon2 takes non-const pointers but only reads the inputs (no clear-password flag is set).
  static std::uint8_t empty = 0;
  // Copied because ctx.salt is a non-const pointer.
  ByteArray<32> salt_copy = salt;
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = password.empty() ? &empty : const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = salt_copy.data();
  ctx.saltlen = static_cast<std::uint32_t>(salt_copy.size());
  ctx.t_cost = kWalletArgon2Passes;
  ctx.m_cost = kWalletArgon2MemoryKiB;
  ctx.lanes = kWalletArgon2Lanes;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  // Any non-OK code from argon2_ctx becomes an Argon2 error carrying the library's own text.
  if (rc != ARGON2_OK) return std::unexpected(WalletError::argon2(argon2_error_message(rc)));
  return out;  // the local copy is wiped by its destructor
}

EncryptedSecret wallet_encrypt_secret(ByteSpan secret_key, ByteSpan stream_key, ByteSpan mac_key,
                                      const ByteArray<32>& nonce, std::uint8_t scheme, ByteSpan public_key) {
  EncryptedSecret out;
  {
    // The key stream lives in an inner scope, so it is released before the MAC is computed.
    SecureBuffer ks = key_stream(stream_key, nonce, scheme, secret_key.size());
    out.ciphertext.resize(secret_key.size());
    for (std::size_t i = 0; i < secret_key.size(); ++i) out.ciphertext[i] = secret_key[i] ^ ks[i];
  }
  out.mac = compute_mac(mac_key, nonce, scheme, public_key, out.ciphertext);
  return out;
}

std::expected<SecureBuffer, WalletError> wallet_decrypt_secret(ByteSpan ciphertext, const ByteArray<64>& mac,
                                                               ByteSpan stream_key, ByteSpan mac_key,
                                                               const ByteArray<32>& nonce, std::uint8_t scheme,
                                                               ByteSpan public_key) {
  ByteArray<64> want = compute_mac(mac_key, nonce, scheme, public_key, ciphertext);
  // A wrong password and altered data both end here with the same error, and no key stream is
  // generated in either case.
  if (!ct_equal(want, mac)) return std::unexpected(WalletError::wrong_password());
  SecureBuffer ks = key_stream(stream_key, nonce, scheme, ciphertext.size());
  SecureBuffer secret(ciphertext.size());
  for (std::size_t i = 0; i < ciphertext.size(); ++i) secret[i] = ciphertext[i] ^ ks[i];
  return secret;
}

std::expected<UnlockedWallet, WalletError> wallet_unlock(const Keystore& ks, ByteSpan password) {
  VEKO_TRY(WalletKey key, derive_wallet_key(password, ks.salt));
  ByteSpan all = key.span();
  // The first 32 bytes are the stream key and the last 32 the MAC key; encryption must use the
  // same split.
  auto secret = wallet_decrypt_secret(ks.ciphertext, ks.mac, all.first(32), all.subspan(32), ks.nonce, ks.scheme,
                                      ks.public_key);
  if (!secret) return std::unexpected(secret.error());
  UnlockedWallet w;
  w.public_key = ks.public_key;
  w.secret_key = std::move(*secret);
  w.address = ks.address;
  w.scheme = ks.scheme;
  return w;
}

}  // namespace veko
