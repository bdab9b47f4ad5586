// Falcon-1024 keys and signatures of the system: the "veko-bft-vote" context, the detached
// signature layout, key generation from a seed, and the hybrid key pair.
#include "crypto-pqc/falcon_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/hex.hpp"
#include "crypto-pqc/falcon/falcon_internal.hpp"

namespace veko {
namespace {

// One key pair, made once from a fixed seed in SetUpTestSuite and deleted in TearDownTestSuite, is
// shared by every TEST_F of this suite.
class FalconSignatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pair_ = new Falcon1024KeyPair(*Falcon1024KeyPair::from_seed(to_bytes("frase de recuperacion de prueba")));
  }
  static void TearDownTestSuite() {
    delete pair_;
    pair_ = nullptr;
  }
  static Falcon1024KeyPair* pair_;
  const Bytes msg_ = to_bytes("resumen de voto de 64 bytes, o cualquier otro mensaje");
};
Falcon1024KeyPair* FalconSignatures::pair_ = nullptr;

// Checks the layout bounds and the header, acceptance with both the bare key and the 0x02-tagged
// key, and rejection when one message bit changes.
TEST_F(FalconSignatures, VerifyUnderTheVoteContextOnly) {
  Bytes sig = *pair_->sign(msg_);
  ASSERT_GE(sig.size(), 42u);
  ASSERT_LE(sig.size(), 2048u);
  EXPECT_EQ(sig[0], 0x3A);

  Bytes key = pair_->public_key().to_bytes();
  Bytes tagged{0x02};
  append(tagged, key);
  EXPECT_TRUE(verify_pqc_signature(key, sig, msg_).has_value());
  EXPECT_TRUE(verify_pqc_signature(tagged, sig, msg_).has_value());

  Bytes other = msg_;
  other.back() ^= 1;
  EXPECT_EQ(verify_pqc_signature(key, sig, other).error(), PqcError::verification_failed());

  // The same nonce and s2 checked as plain Falcon (no context prefix) do not verify.
  auto vk = falcon::VerifyingKey::from_bytes(key);
  ASSERT_TRUE(vk.has_value());
  // The nonce takes bytes 1..40 and s2 starts at byte 41.
  ByteSpan nonce = ByteSpan(sig).subspan(1, 40);
  ByteSpan s2 = ByteSpan(sig).subspan(41);
  EXPECT_FALSE(vk->verify(nonce, s2, {msg_}));
  // Spelled out independently; it must match kContextPrefix byte for byte.
  const std::uint8_t prefix[15] = {0, 13, 'v', 'e', 'k', 'o', '-', 'b', 'f', 't', '-', 'v', 'o', 't', 'e'};
  EXPECT_TRUE(vk->verify(nonce, s2, {ByteSpan(prefix), msg_}));

  // Made under another context, a signature does not verify.
  auto sk = falcon::SigningKey::from_bytes(pair_->secret_key().bytes());
  // Differs from the vote context only in its last byte.
  const std::uint8_t other_ctx[15] = {0, 13, 'v', 'e', 'k', 'o', '-', 'b', 'f', 't', '-', 'v', 'o', 't', 'a'};
  Bytes foreign{0x3A};
  append(foreign, nonce);
  // Uses a fixed 48-byte sampler seed and the same 2007-byte s2 cap as Falcon1024SecretKey::sign,
  // so only the context differs.
  append(foreign, sk->sign(nonce, Bytes(48, 5), {ByteSpan(other_ctx), msg_}, 2007));
  EXPECT_EQ(verify_pqc_signature(key, foreign, msg_).error(), PqcError::verification_failed());

  // Signing draws a fresh nonce each time.
  Bytes again = *pair_->sign(msg_);
  // A new nonce changes the signature, and the new one verifies too.
  EXPECT_NE(again, sig);
  EXPECT_TRUE(verify_pqc_signature(key, again, msg_).has_value());
}

// Each case changes exactly one thing in a valid signature and must give verification_failed, not
// a length error.
TEST_F(FalconSignatures, OnlyTheExactLayoutVerifies) {
  const Bytes sig = *pair_->sign(msg_);
  const Bytes key = pair_->public_key().to_bytes();
  struct Case {
    const char* name;
    Bytes sig;
  };
  std::vector<Case> cases;
  Bytes b = sig;
  b[0] = 0x2A;  // the submission's attached-signature header
  cases.push_back({"header 0x2A", b});
  b = sig;
  b[0] = 0x39;
  cases.push_back({"header of degree 512", b});
  b = sig;
  // 2049 bytes would exceed the bound; this is one extra byte on a shorter signature.
  b.push_back(0);
  cases.push_back({"trailing zero byte", b});
  b = sig;
  b.pop_back();
  cases.push_back({"one byte short", b});
  // 41 bytes, one short of the 42-byte minimum.
  cases.push_back({"header and nonce only", Bytes(sig.begin(), sig.begin() + 41)});
  b = sig;
  // Byte 5 lies inside the nonce (bytes 1..40).
  b[5] ^= 0x10;
  cases.push_back({"nonce changed", b});
  b = sig;
  // Byte 100 lies inside s2, which starts at byte 41.
  b[100] ^= 0x01;
  cases.push_back({"s2 changed", b});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_pqc_signature(key, c.sig, msg_).error(), PqcError::verification_failed());
  }

  // Lengths are tested before anything else, even with a key that is not a Falcon key inside.
  Bytes junk_key(1793, 0xFF);
  // 0 and 2049 are just outside the accepted range; the error carries the maximum 2048 and the
  // actual size.
  for (std::size_t n : {0u, 2049u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(verify_pqc_signature(junk_key, Bytes(n, 0x3A), msg_).error(),
              PqcError::invalid_signature_length(2048, n));
  }
  // A key whose header or coefficients are out of form refuses every signature.
  Bytes bad_header = key;
  // Public keys must start with 0x0A.
  bad_header[0] = 0x09;
  EXPECT_EQ(verify_pqc_signature(bad_header, sig, msg_).error(), PqcError::verification_failed());
  Bytes big_coef = key;
  big_coef[1] = 0xFF;
  big_coef[2] |= 0xFC;  // first coefficient 0x3FFF >= q
  EXPECT_EQ(verify_pqc_signature(big_coef, sig, msg_).error(), PqcError::verification_failed());
}

// Every shorter prefix fails, including those of 42 or more bytes that pass the size check. Each
// byte then has one bit flipped, with the bit position cycling through i % 8.
TEST_F(FalconSignatures, NoTruncationOrByteFlipVerifies) {
  const Bytes sig = *pair_->sign(msg_);
  const Bytes key = pair_->public_key().to_bytes();
  for (std::size_t len = 0; len < sig.size(); ++len) {
    EXPECT_FALSE(verify_pqc_signature(key, ByteSpan(sig).first(len), msg_).has_value()) << len;
  }
  for (std::size_t i = 0; i < sig.size(); ++i) {
    Bytes b = sig;
    b[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
    EXPECT_FALSE(verify_pqc_signature(key, b, msg_).has_value()) << i;
  }
}

TEST(FalconCodec, CompressedEncodingIsCanonical) {
  std::array<std::int16_t, 1024> s2{};
  std::array<std::int16_t, 1024> back{};
  // All zeros: nine bits each, 1152 bytes, no padding.
  std::vector<std::uint8_t> enc(2000);
  // 1024 coefficients * 9 bits = 9216 bits = 1152 bytes exactly.
  std::size_t len = falcon::comp_encode(enc.data(), enc.size(), s2.data());
  ASSERT_EQ(len, 1152u);
  EXPECT_EQ(falcon::comp_decode(back.data(), enc.data(), len), len);
  auto minus_zero = enc;
  // Setting the first bit gives the first coefficient a negative sign with magnitude zero, and
  // decode refuses it by returning 0.
  minus_zero[0] |= 0x80;
  EXPECT_EQ(falcon::comp_decode(back.data(), minus_zero.data(), len), 0u);

  // Three extra bits: five padding bits, which must stay zero.
  s2[0] = 128;
  s2[1] = -300;
  len = falcon::comp_encode(enc.data(), enc.size(), s2.data());
  ASSERT_EQ(len, 1153u);  // 9216 + 1 + 2 bits
  ASSERT_EQ(falcon::comp_decode(back.data(), enc.data(), len), len);
  EXPECT_EQ(back, s2);
  auto padded = enc;
  // The lowest bit of the last byte is a padding bit.
  padded[len - 1] |= 0x01;
  EXPECT_EQ(falcon::comp_decode(back.data(), padded.data(), len), 0u);
  // One byte short, the last coefficients cannot be completed.
  EXPECT_EQ(falcon::comp_decode(back.data(), enc.data(), len - 1), 0u);

  // Values beyond 2047 are neither written nor read.
  s2[1] = -2048;
  // The encoder returns 0 instead of a length.
  EXPECT_EQ(falcon::comp_encode(enc.data(), enc.size(), s2.data()), 0u);
  std::vector<std::uint8_t> too_long(40, 0);  // sign 0, low bits 0, then only zeros
  EXPECT_EQ(falcon::comp_decode(back.data(), too_long.data(), too_long.size()), 0u);
}

// The keys from from_seed must equal keygen run directly on the derived bytes. The test also
// checks the key headers, that from_seed repeats exactly for the same seed, and that different
// seeds give different keys.
TEST(FalconKeyGeneration, FromSeedIsTheKeyOfTheDerivedGeneratorSeed) {
  // The generator input is BLAKE3 derive-key("VEKO-FALCON1024-KEYGEN-V1", seed); golden values
  // from the b3sum tool (b3sum --derive-key "VEKO-FALCON1024-KEYGEN-V1").
  const std::pair<Bytes, std::string_view> golden[] = {
      {to_bytes("frase de recuperacion de prueba"),
       "f226a0a6a75ddc60b04eb7449b7b251295c6f5078c2068224309548eb94077da"},
      {Bytes{}, "cdaa534c777727efaa9d2f1d7138c470cf5bf977a6443cfdc2f3b3db4efc376f"},
  };
  for (const auto& [seed, derived_hex] : golden) {
    SCOPED_TRACE(derived_hex);
    // The 32-byte derived seed as given by the external tool.
    Bytes derived = *hex_decode(derived_hex);
    Bytes pk(1793), sk(2305);
    falcon::keygen(derived, pk.data(), sk.data());
    auto kp = Falcon1024KeyPair::from_seed(seed);
    ASSERT_TRUE(kp.has_value());
    EXPECT_TRUE(std::ranges::equal(pk, kp->public_key().bytes()));
    EXPECT_TRUE(std::ranges::equal(sk, kp->secret_key().bytes()));
    // Public keys start with 0x0A and secret keys with 0x5A.
    EXPECT_EQ(pk[0], 0x0A);
    EXPECT_EQ(sk[0], 0x5A);
    auto again = Falcon1024KeyPair::from_seed(seed);
    EXPECT_TRUE(std::ranges::equal(again->secret_key().bytes(), kp->secret_key().bytes()));
  }
  auto a = Falcon1024KeyPair::from_seed(to_bytes("a"));
  auto b = Falcon1024KeyPair::from_seed(to_bytes("b"));
  EXPECT_NE(a->public_key(), b->public_key());
}

// Two calls to generate must give different keys of the fixed sizes, and a signature from the
// first key must verify.
TEST(FalconKeyGeneration, GenerateGivesFreshWorkingKeys) {
  auto a = Falcon1024KeyPair::generate();
  auto b = Falcon1024KeyPair::generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->public_key(), b->public_key());
  EXPECT_EQ(a->public_key().bytes().size(), 1793u);
  EXPECT_EQ(a->secret_key().bytes().size(), 2305u);
  Bytes m = to_bytes("m");
  EXPECT_TRUE(verify_pqc_signature(a->public_key().bytes(), *a->sign(m), m).has_value());
}

TEST_F(FalconSignatures, SecretKeyDecoding) {
  // One byte short; the error lists the expected size, then the actual one.
  auto r = Falcon1024SecretKey::from_bytes(Bytes(2304, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PqcError::invalid_secret_key_length(2305, 2304));

  Bytes sk = to_bytes(pair_->secret_key().bytes());
  const PqcError refused = PqcError::deserialization_error(
      "No se pudo inicializar la estructura FnDsaKeyPair desde la clave privada");
  Bytes bad_header = sk;
  // Secret keys must start with 0x5A.
  bad_header[0] = 0x59;
  EXPECT_EQ(Falcon1024SecretKey::from_bytes(bad_header).error(), refused);
  Bytes forbidden = sk;
  forbidden[1] = static_cast<std::uint8_t>((forbidden[1] & 0x07) | 0x80);  // f[0] = -16, never written
  EXPECT_EQ(Falcon1024SecretKey::from_bytes(forbidden).error(), refused);

  // A copy is independent of the original and signs for the same public key.
  Falcon1024SecretKey copy = pair_->secret_key().copy();
  EXPECT_TRUE(std::ranges::equal(copy.bytes(), sk));
  Bytes m = to_bytes("copia");
  EXPECT_TRUE(verify_pqc_signature(pair_->public_key().bytes(), *copy.sign(m), m).has_value());
}

// The hybrid halves must equal key pairs built separately from the same seed. The test checks the
// 4385-byte joined key with and without its 0x03 tag, and the signature encoding round trip. Each
// half must verify alone under its own key, while any bad or foreign half must fail the whole
// signature.
TEST(HybridKeyPair, KeysAndSignaturesRoundTripAndBothHalvesMustVerify) {
  const Bytes seed = to_bytes("frase de recuperacion de prueba");
  auto kp = HybridKeyPair::from_seed(seed);
  ASSERT_TRUE(kp.has_value());
  auto mldsa = MlDsa87KeyPair::from_seed(seed);
  auto falcon = Falcon1024KeyPair::from_seed(seed);
  EXPECT_EQ(kp->mldsa87().public_key(), mldsa->public_key());
  EXPECT_EQ(kp->falcon1024().public_key(), falcon->public_key());
  EXPECT_TRUE(std::ranges::equal(kp->falcon1024().secret_key().bytes(), falcon->secret_key().bytes()));

  Bytes pk = kp->public_key().to_bytes();
  ASSERT_EQ(pk.size(), 4385u);
  Bytes tagged{0x03};
  append(tagged, pk);
  EXPECT_EQ(HybridPublicKey::from_bytes(tagged)->to_bytes(), pk);

  const Bytes msg = to_bytes("transferencia firmada");
  auto sig = kp->sign(msg);
  ASSERT_TRUE(sig.has_value());
  // Decoding and re-encoding must reproduce the same bytes.
  auto decoded = hybrid_signature_decode(sig->bytes());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->to_bytes(), sig->to_bytes());
  EXPECT_TRUE(verify_pqc_signature(pk, sig->bytes(), msg).has_value());
  EXPECT_TRUE(verify_pqc_signature(tagged, sig->bytes(), msg).has_value());
  // Each half verifies on its own, with its own key.
  EXPECT_TRUE(verify_pqc_signature(kp->falcon1024().public_key().bytes(), sig->falcon1024(), msg).has_value());
  EXPECT_TRUE(verify_pqc_signature(kp->mldsa87().public_key().bytes(), sig->mldsa87(), msg).has_value());

  Bytes other = msg;
  other[0] ^= 1;
  EXPECT_EQ(verify_pqc_signature(pk, sig->bytes(), other).error(), PqcError::verification_failed());

  // A valid half never makes up for the other one.
  Bytes bad_falcon = to_bytes(sig->falcon1024());
  // Byte 60 lies inside the Falcon s2, past the header and the nonce.
  bad_falcon[60] ^= 0x04;
  Bytes bad_mldsa = to_bytes(sig->mldsa87());
  bad_mldsa[10] ^= 1;
  EXPECT_EQ(verify_pqc_signature(pk, HybridSignature(sig->mldsa87(), bad_falcon).bytes(), msg).error(),
            PqcError::verification_failed());
  EXPECT_EQ(verify_pqc_signature(pk, HybridSignature(bad_mldsa, sig->falcon1024()).bytes(), msg).error(),
            PqcError::verification_failed());
  // Nor does a Falcon-1024 signature made by another key.
  auto stranger = Falcon1024KeyPair::from_seed(to_bytes("otra frase"));
  // The Falcon half here is a valid signature, but from a key not in pk.
  EXPECT_EQ(verify_pqc_signature(pk, HybridSignature(sig->mldsa87(), *stranger->sign(msg)).bytes(), msg).error(),
            PqcError::verification_failed());

  // A generated pair differs from the seeded one and signs and verifies on its own.
  auto fresh = HybridKeyPair::generate();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->public_key().to_bytes(), pk);
  EXPECT_TRUE(verify_pqc_signature(fresh->public_key().bytes(), fresh->sign(msg)->bytes(), msg).has_value());
}

}  // namespace
}  // namespace veko
