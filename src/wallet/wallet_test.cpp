/*
 * Checks wallet creation and signing end to end: for each scheme the same phrase must give the
 * same keys and address under different salts and nonces, the keystore must open to the created
 * secret and sign what its public key verifies, the hybrid key and signature must have the
 * two-part layout, truncated hybrid keys must be refused, and a keystore saved to disk and loaded
 * back must still work. The phrase comes from fixed entropy, so every run builds the same keys.
 */
#include "wallet/wallet.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "crypto-pqc/falcon_keys.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "crypto-pqc/signature.hpp"

namespace veko {
namespace {

namespace fs = std::filesystem;

ByteArray<32> filled(std::uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

// Entropy bytes i*37+11 modulo 256: 11, 48, 85, ..., one fixed phrase for every test.
PhraseWords sample_phrase() {
  ByteArray<32> entropy;
  for (int i = 0; i < 32; ++i) entropy[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return entropy_to_phrase(entropy);
}

struct SchemeCase {
  std::string_view name;
  std::uint8_t scheme;
  // Expected public key, secret key and saved-file sizes, in bytes.
  std::size_t pk, sk, file;
};

// Hybrid sizes are the sums of the other two: 2592 + 1793 = 4385 public, 4896 + 2305 = 7201
// secret.
constexpr SchemeCase kSchemes[] = {
    {"ML-DSA-87", kWalletSchemeMlDsa87, 2592, 4896, 7769},
    {"Falcon-1024", kWalletSchemeFalcon1024, 1793, 2305, 4379},
    {"hybrid", kWalletSchemeHybrid, 4385, 7201, 11867},
};

TEST(WalletFromPhrase, SameWordsAndSchemeGiveTheSameKeysUnderFreshSalts) {
  const PhraseWords words = sample_phrase();
  const Bytes password = to_bytes("clave1");
  for (const auto& c : kSchemes) {
    SCOPED_TRACE(c.name);
    auto a = wallet_from_phrase(c.scheme, words, "", password, filled(1), filled(2));
    // Salt and nonce both differ from a's, so ciphertext and MAC must differ while keys and
    // address stay equal.
    auto b = wallet_from_phrase(c.scheme, words, "", password, filled(3), filled(4));
    ASSERT_TRUE(a.has_value()) << a.error().message();
    ASSERT_TRUE(b.has_value()) << b.error().message();
    EXPECT_EQ(a->keystore.public_key.size(), c.pk);
    EXPECT_EQ(a->unlocked.secret_key.size(), c.sk);
    EXPECT_EQ(a->keystore.scheme, c.scheme);
    EXPECT_EQ(a->keystore.address, hash512(a->keystore.public_key));
    EXPECT_EQ(a->keystore.public_key, b->keystore.public_key);
    EXPECT_EQ(a->keystore.address, b->keystore.address);
    EXPECT_EQ(a->unlocked.address, a->keystore.address);
    EXPECT_NE(a->keystore.ciphertext, b->keystore.ciphertext);
    EXPECT_NE(a->keystore.mac, b->keystore.mac);
    // The encoded keystore plus 64 bytes must equal the file size column.
    EXPECT_EQ(encode_keystore(a->keystore).size() + 64, c.file);

    // The keystore opens with the password and holds exactly the unlocked secret, which signs what
    // the stored public key verifies.
    auto opened = wallet_unlock(b->keystore, password);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(to_bytes(opened->secret_key.span()), to_bytes(a->unlocked.secret_key.span()));
    const Bytes digest(64, 0x42);
    auto sig = wallet_sign(*opened, digest);
    ASSERT_TRUE(sig.has_value()) << sig.error().message();
    EXPECT_TRUE(verify_pqc_signature(b->keystore.public_key, *sig, digest).has_value());
    // A different digest must fail, so the check above is not one that accepts anything.
    EXPECT_FALSE(verify_pqc_signature(b->keystore.public_key, *sig, Bytes(64, 0x43)).has_value());
  }
}

TEST(WalletFromPhrase, HybridKeyIsTheTwoHalvesInOrder) {
  const PhraseWords words = sample_phrase();
  auto made = wallet_from_phrase(kWalletSchemeHybrid, words, "", to_bytes("clave1"), filled(1), filled(2));
  ASSERT_TRUE(made.has_value());
  // Rebuilt straight from the seed, apart from keys_from_seed, to compare against.
  auto pair = HybridKeyPair::from_seed(phrase_to_seed(words, "").span());
  ASSERT_TRUE(pair.has_value());
  Bytes want_secret = to_bytes(pair->mldsa87().secret_key().bytes());
  append(want_secret, pair->falcon1024().secret_key().bytes());
  EXPECT_EQ(to_bytes(made->unlocked.secret_key.span()), want_secret);
  Bytes want_public = pair->mldsa87().public_key().to_bytes();
  append(want_public, pair->falcon1024().public_key().bytes());
  EXPECT_EQ(made->keystore.public_key, want_public);

  // A hybrid signature: u32 4627, the ML-DSA-87 signature, u32 F, the Falcon-1024 signature.
  const Bytes digest(64, 7);
  auto sig = wallet_sign(made->unlocked, digest);
  ASSERT_TRUE(sig.has_value());
  ASSERT_GT(sig->size(), 4u + 4627 + 4);
  // Reads a little-endian u32 at the given offset of the signature.
  auto le32 = [&](std::size_t at) {
    return std::uint32_t((*sig)[at]) | std::uint32_t((*sig)[at + 1]) << 8 | std::uint32_t((*sig)[at + 2]) << 16 |
           std::uint32_t((*sig)[at + 3]) << 24;
  };
  EXPECT_EQ(le32(0), 4627u);
  // The total must be exactly the two length prefixes and the two signatures, with nothing
  // trailing.
  EXPECT_EQ(sig->size(), 4u + 4627 + 4 + le32(4 + 4627));
  ByteSpan all(*sig);
  EXPECT_TRUE(pair->mldsa87().public_key().verify(digest, all.subspan(4, 4627)).has_value());
  EXPECT_TRUE(falcon1024_verify(pair->falcon1024().public_key().bytes(), all.subspan(4 + 4627 + 4), digest));
}

TEST(WalletSign, RefusesTruncatedHybridKeys) {
  auto made = wallet_from_phrase(kWalletSchemeMlDsa87, sample_phrase(), "", to_bytes("clave1"), filled(1), filled(2));
  ASSERT_TRUE(made.has_value());
  UnlockedWallet w;
  w.scheme = kWalletSchemeHybrid;
  // 4895 bytes, one short of the 4896-byte ML-DSA-87 key, so wallet_sign refuses it as corrupt
  // before any parse.
  w.secret_key = SecureBuffer(made->unlocked.secret_key.span().first(4895));
  auto got = wallet_sign(w, Bytes(64, 1));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Archivo de billetera corrupto: Clave privada híbrida truncada");

  // A whole ML-DSA-87 key and no Falcon-1024 key after it: the Falcon-1024 parse refuses.
  w.secret_key = SecureBuffer(made->unlocked.secret_key.span());
  got = wallet_sign(w, Bytes(64, 1));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), WalletError::Kind::kPqc);
  EXPECT_EQ(got.error().message(),
            "Fallo en criptografía post-cuántica: Longitud de clave privada inválida: se esperaban 2305 bytes, se "
            "encontraron 0");
}

TEST(WalletFromPhrase, ExportedHybridKeysMlDsaHalfSignsWhatTheStoredPublicKeyVerifies) {
  // The process id in the name keeps concurrent test runs from sharing one file.
  fs::path path = fs::temp_directory_path() / ("veko-wallet-sign-" + std::to_string(::getpid()));
  auto made = wallet_from_phrase(kWalletSchemeHybrid, sample_phrase(), "", to_bytes("clave1"), filled(5), filled(6));
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(save_keystore(path.string(), made->keystore).has_value());
  auto ks = load_keystore(path.string());
  // Removed before the load is asserted, so a failed load does not leave the file behind.
  fs::remove(path);
  ASSERT_TRUE(ks.has_value());
  auto unlocked = wallet_unlock(*ks, to_bytes("clave1"));
  ASSERT_TRUE(unlocked.has_value());

  const Bytes message = to_bytes("transferencia de prueba");
  // Only the first kMlDsa87SecretKeyBytes of the hybrid secret, used as a stand-alone ML-DSA-87
  // key.
  auto sk = MlDsa87SecretKey::from_bytes(unlocked->secret_key.span().first(kMlDsa87SecretKeyBytes));
  ASSERT_TRUE(sk.has_value());
  auto sig = sk->sign(message);
  ASSERT_TRUE(sig.has_value());
  // Its matching public key is the front of the stored hybrid public key.
  ByteSpan stored_pk = ByteSpan(ks->public_key).first(kMlDsa87PublicKeyBytes);
  EXPECT_TRUE(verify_pqc_signature(stored_pk, *sig, message).has_value());
  EXPECT_FALSE(verify_pqc_signature(stored_pk, *sig, to_bytes("otra cosa")).has_value());

}

}  // namespace
}  // namespace veko
