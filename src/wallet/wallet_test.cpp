#include "wallet/wallet.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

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

PhraseWords sample_phrase() {
  ByteArray<32> entropy;
  for (int i = 0; i < 32; ++i) entropy[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return entropy_to_phrase(entropy);
}

struct SchemeCase {
  std::string_view name;
  std::uint8_t scheme;
  std::size_t pk, sk, file;
};

constexpr SchemeCase kSchemes[] = {
    {"ML-DSA-87", kWalletSchemeMlDsa87, 2592, 4896, 7769},
};

TEST(WalletFromPhrase, SameWordsAndSchemeGiveTheSameKeysUnderFreshSalts) {
  const PhraseWords words = sample_phrase();
  const Bytes password = to_bytes("clave1");
  for (const auto& c : kSchemes) {
    SCOPED_TRACE(c.name);
    auto a = wallet_from_phrase(c.scheme, words, "", password, filled(1), filled(2));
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
    EXPECT_EQ(encode_keystore(a->keystore).size() + 64, c.file);

    // The keystore opens with the password and holds exactly the unlocked secret.
    auto opened = wallet_unlock(b->keystore, password);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(to_bytes(opened->secret_key.span()), to_bytes(a->unlocked.secret_key.span()));
  }
}

TEST(WalletFromPhrase, ExportedMlDsaKeySignsWhatTheStoredPublicKeyVerifies) {
  fs::path path = fs::temp_directory_path() / ("veko-wallet-sign-" + std::to_string(::getpid()));
  auto made = wallet_from_phrase(kWalletSchemeMlDsa87, sample_phrase(), "", to_bytes("clave1"), filled(5), filled(6));
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(save_keystore(path.string(), made->keystore).has_value());
  auto ks = load_keystore(path.string());
  fs::remove(path);
  ASSERT_TRUE(ks.has_value());
  auto unlocked = wallet_unlock(*ks, to_bytes("clave1"));
  ASSERT_TRUE(unlocked.has_value());

  const Bytes message = to_bytes("transferencia de prueba");
  auto sk = MlDsa87SecretKey::from_bytes(unlocked->secret_key.span().first(kMlDsa87SecretKeyBytes));
  ASSERT_TRUE(sk.has_value());
  auto sig = sk->sign(message);
  ASSERT_TRUE(sig.has_value());
  ByteSpan stored_pk = ByteSpan(ks->public_key).first(kMlDsa87PublicKeyBytes);
  EXPECT_TRUE(verify_pqc_signature(stored_pk, *sig, message).has_value());
  EXPECT_FALSE(verify_pqc_signature(stored_pk, *sig, to_bytes("otra cosa")).has_value());

  auto wsig = wallet_sign(*unlocked, message);
  ASSERT_TRUE(wsig.has_value());
  EXPECT_EQ(wsig->size(), kMlDsa87SignatureBytes);
  EXPECT_TRUE(verify_pqc_signature(ks->public_key, *wsig, message).has_value());
}

}  // namespace
}  // namespace veko
