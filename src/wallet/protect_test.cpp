/*
 * Tests the wallet's key protection against fixed expectations: the Argon2id wallet key against a
 * golden value computed elsewhere, the key stream and MAC against golden bytes, a round trip over
 * several secret lengths, refusal of every single-bit change to anything the MAC covers, and a
 * hand-sealed keystore that must open only under the exact password. Every key, nonce and salt is
 * a filled or counting byte pattern, so each run sees the same inputs.
 */
#include "wallet/protect.hpp"

#include <gtest/gtest.h>

#include "common/hex.hpp"

namespace veko {
namespace {

// All 32 bytes set to v; distinct values keep a test's keys, nonces and salts apart.
ByteArray<32> filled(std::uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

// Salt bytes 00, 01, ..., 1F, the salt the golden wallet key below was computed with.
ByteArray<32> counting_salt() {
  ByteArray<32> s;
  for (int i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// Computed by testdata/wallet/argon2id_ref.py, an Argon2id written apart from libargon2 and checked
// there against the RFC 9106 Argon2id vector and libargon2's own t=2 vector.
constexpr std::string_view kWalletKeyGolden = "42743e83c70064c64a6cbce05789083269d513a125b229b43104206c3290d4c3"
    "5409d4ab8ddd42b044fdc3a8637a19b61fd48706b658f5f82b3f072037f729b6";

TEST(DeriveWalletKey, MatchesAnIndependentArgon2idAtTheWalletParameters) {
  auto key = derive_wallet_key(as_bytes("contraseña segura"), counting_salt());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(hex_encode(key->span()), kWalletKeyGolden);

  // The bytes are used as handed over: a trailing space, or another salt, is another key.
  auto spaced = derive_wallet_key(as_bytes("contraseña segura "), counting_salt());
  auto salted = derive_wallet_key(as_bytes("contraseña segura"), filled(7));
  ASSERT_TRUE(spaced.has_value() && salted.has_value());
  EXPECT_NE(hex_encode(spaced->span()), kWalletKeyGolden);
  EXPECT_NE(hex_encode(salted->span()), kWalletKeyGolden);
}

struct Material {
  // Fixed, pairwise distinct inputs shared by the cipher tests; scheme 3 is neither 1 nor 2, which
  // wallet.hpp treats as hybrid.
  ByteArray<32> stream_key = filled(1), mac_key = filled(2), nonce = filled(3);
  std::uint8_t scheme = 3;
  Bytes public_key = to_bytes("clave-publica");
};

TEST(WalletCipher, MatchesIndependentKeyStreamAndMac) {
  // From testdata/wallet/make_golden.py (b3sum keyed mode).
  Material m;
  // Secret bytes 0, 1, ..., 39: 40 bytes, so the ciphertext golden below is 80 hex characters.
  Bytes secret(40);
  for (int i = 0; i < 40; ++i) secret[i] = static_cast<std::uint8_t>(i);
  EncryptedSecret enc = wallet_encrypt_secret(secret, m.stream_key, m.mac_key, m.nonce, m.scheme, m.public_key);
  EXPECT_EQ(hex_encode(enc.ciphertext),
            "a64754bc914a1d169a26ea711c7f501f5197b889f4af38e4d147de280c971a61dd51c8a9b19b7a0f");
  // 64-byte MAC, 128 hex characters.
  EXPECT_EQ(hex_encode(enc.mac),
            "0b9b21ba575eeaee6f2a2cc28b56d753bb75981092896bfc158920297ab162d44ab328c491d902f6423bb27abe4bb163a78803bc"
            "654da9d68e7ff664a113d914");
}

TEST(WalletCipher, RoundTripsEveryLength) {
  Material m;
  // Lengths on each side of 32, plus 0 and 7201, the hybrid secret key size in wallet_test's
  // table; the ciphertext must keep the secret's exact length.
  for (std::size_t len : {0u, 1u, 31u, 32u, 33u, 7201u}) {
    SCOPED_TRACE(len);
    Bytes secret(len);
    for (std::size_t i = 0; i < len; ++i) secret[i] = static_cast<std::uint8_t>(i * 31 + 5);
    EncryptedSecret enc = wallet_encrypt_secret(secret, m.stream_key, m.mac_key, m.nonce, m.scheme, m.public_key);
    ASSERT_EQ(enc.ciphertext.size(), len);
    // At length 0 ciphertext and secret are equal by necessity, so the change is only asserted for
    // longer secrets.
    if (len > 16) {
      EXPECT_NE(enc.ciphertext, secret);
    }
    auto back = wallet_decrypt_secret(enc.ciphertext, enc.mac, m.stream_key, m.mac_key, m.nonce, m.scheme,
                                      m.public_key);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(to_bytes(back->span()), secret);
  }
}

TEST(WalletCipher, AnyFlippedBitIsAWrongPassword) {
  Material m;
  Bytes secret(48, 0x5A);
  const EncryptedSecret enc = wallet_encrypt_secret(secret, m.stream_key, m.mac_key, m.nonce, m.scheme, m.public_key);
  // Refusal means exactly the wrong_password error; WalletError's defaulted == also compares its
  // text, header and number, all empty for that kind.
  auto refused = [&](const Bytes& ct, const ByteArray<64>& mac, const ByteArray<32>& nonce, std::uint8_t scheme,
                     const Bytes& pk) {
    auto got = wallet_decrypt_secret(ct, mac, m.stream_key, m.mac_key, nonce, scheme, pk);
    return !got.has_value() && got.error() == WalletError::wrong_password();
  };
  // Each of the 384 bits of the 48-byte ciphertext is flipped alone while every other input stays
  // as sealed.
  for (std::size_t bit = 0; bit < enc.ciphertext.size() * 8; ++bit) {
    Bytes ct = enc.ciphertext;
    ct[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    ASSERT_TRUE(refused(ct, enc.mac, m.nonce, m.scheme, m.public_key)) << "ciphertext bit " << bit;
  }
  for (std::size_t bit = 0; bit < 512; ++bit) {
    ByteArray<64> mac = enc.mac;
    mac[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    ASSERT_TRUE(refused(enc.ciphertext, mac, m.nonce, m.scheme, m.public_key)) << "mac bit " << bit;
  }
  for (std::size_t bit = 0; bit < 256; ++bit) {
    ByteArray<32> nonce = m.nonce;
    nonce[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    ASSERT_TRUE(refused(enc.ciphertext, enc.mac, nonce, m.scheme, m.public_key)) << "nonce bit " << bit;
  }
  // All 8 bits of the scheme byte: 3 becomes 2, 1, 7, 11 and so on, and each must be refused.
  for (std::size_t bit = 0; bit < 8; ++bit)
    ASSERT_TRUE(refused(enc.ciphertext, enc.mac, m.nonce, static_cast<std::uint8_t>(m.scheme ^ (1u << bit)),
                        m.public_key))
        << "scheme bit " << bit;
  // "clave-publica" is 13 bytes, so 104 flips.
  for (std::size_t bit = 0; bit < m.public_key.size() * 8; ++bit) {
    Bytes pk = m.public_key;
    pk[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    ASSERT_TRUE(refused(enc.ciphertext, enc.mac, m.nonce, m.scheme, pk)) << "public key bit " << bit;
  }
  // The right stream key is not enough: the MAC decides before anything is decrypted.
  auto got = wallet_decrypt_secret(enc.ciphertext, enc.mac, m.stream_key, filled(9), m.nonce, m.scheme, m.public_key);
  EXPECT_FALSE(got.has_value());
}

TEST(WalletUnlock, OpensWithTheExactPasswordOnly) {
  // One keystore sealed under a known wallet key; each unlock below is one Argon2id run.
  auto key = derive_wallet_key(as_bytes(" clave "), filled(4));
  ASSERT_TRUE(key.has_value());
  Keystore ks;
  ks.scheme = 2;
  // The salt the key above was derived under, stored as a wallet would store it.
  ks.salt = filled(4);
  ks.nonce = filled(5);
  ks.public_key = to_bytes("pk");
  ks.address = hash512(ks.public_key);
  Bytes secret = to_bytes("secreto de prueba");
  EncryptedSecret enc =
      wallet_encrypt_secret(secret, key->span().first(32), key->span().subspan(32), ks.nonce, ks.scheme, ks.public_key);
  ks.ciphertext = enc.ciphertext;
  ks.mac = enc.mac;

  auto ok = wallet_unlock(ks, as_bytes(" clave "));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(to_bytes(ok->secret_key.span()), secret);
  EXPECT_EQ(ok->public_key, ks.public_key);
  EXPECT_EQ(ok->address, ks.address);
  EXPECT_EQ(ok->scheme, 2);

  // The same password with its spaces trimmed; nothing is normalised, so it is refused with the
  // wrong-password text.
  auto trimmed = wallet_unlock(ks, as_bytes("clave"));
  ASSERT_FALSE(trimmed.has_value());
  EXPECT_EQ(trimmed.error().message(), "Contraseña incorrecta o firma de integridad MAC no válida");
}

}  // namespace
}  // namespace veko
