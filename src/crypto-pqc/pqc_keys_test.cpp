// Scheme recognition, error texts and the ML-DSA-87 key records.
#include "crypto-pqc/pqc_keys.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "common/hex.hpp"

namespace veko {
namespace {

// Fills a key of `len` bytes with 0x5A and sets its first byte, the one from_public_key reads as a
// tag, to `first`. A zero length gives an empty vector and never touches index 0.
Bytes key_of(std::size_t len, std::uint8_t first) {
  Bytes b(len, 0x5A);
  if (len > 0) b[0] = first;
  return b;
}

// The accepted cases show the two forms. A raw length (2592, 1793, 4385) is accepted whatever its
// first byte, even 0x00 or 0x07. A length one byte longer is accepted only with the matching tag:
// 1 for ML-DSA-87, 2 for Falcon-1024, 3 for hybrid.
TEST(PqcScheme, RecognisesPublicKeysByLengthAndTag) {
  struct Case {
    std::size_t len;
    std::uint8_t first;
    PqcScheme want;
  };
  const Case ok[] = {
      {2592, 0x00, PqcScheme::MlDsa87},    {2592, 0x07, PqcScheme::MlDsa87},    {2593, 0x01, PqcScheme::MlDsa87},
      {1793, 0x0A, PqcScheme::Falcon1024}, {1794, 0x02, PqcScheme::Falcon1024}, {4385, 0x09, PqcScheme::Hybrid},
      {4386, 0x03, PqcScheme::Hybrid},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.len);
    auto got = PqcScheme::from_public_key(key_of(c.len, c.first));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  struct Bad {
    std::size_t len;
    std::uint8_t first;
    const char* text;
  };
  // Each rejected case is a tagged length with the wrong tag, or a length no scheme has. The text
  // gives the length in decimal and the first byte as two uppercase hex digits, after the
  // deserialization prefix checked below.
  const Bad bad[] = {
      {2593, 0x02, "Longitud o tag de clave pública no reconocida (2593 bytes, primer byte: 0x02)"},
      {1794, 0x01, "Longitud o tag de clave pública no reconocida (1794 bytes, primer byte: 0x01)"},
      {4386, 0xAB, "Longitud o tag de clave pública no reconocida (4386 bytes, primer byte: 0xAB)"},
      {1, 0x01, "Longitud o tag de clave pública no reconocida (1 bytes, primer byte: 0x01)"},
      {2591, 0x00, "Longitud o tag de clave pública no reconocida (2591 bytes, primer byte: 0x00)"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.len);
    auto got = PqcScheme::from_public_key(key_of(c.len, c.first));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), PqcError::Kind::kDeserializationError);
    EXPECT_EQ(got.error().message(), std::string("Error al deserializar estructura PQC: ") + c.text);
  }
  // An empty key gets no tag text. It is reported as a public key length error with expected 1 and
  // found 0, because there is no first byte to print.
  auto empty = PqcScheme::from_public_key({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), PqcError::invalid_public_key_length(1, 0));
}

// Tags 1 to 3 round-trip through tag(). Any other value is refused, and its text shows the tag as
// two uppercase hex digits, so 4 prints as 0x04 and 255 as 0xFF.
TEST(PqcScheme, FromTag) {
  for (std::uint8_t t : {1, 2, 3}) {
    auto s = PqcScheme::from_tag(t);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->tag(), t);
  }
  const std::pair<std::uint8_t, const char*> bad[] = {{0, "00"}, {4, "04"}, {255, "FF"}};
  for (auto [tag, hex] : bad) {
    auto s = PqcScheme::from_tag(tag);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), std::string("Esquema criptográfico PQC no reconocido (tag: 0x") + hex + ")");
  }
}

// message() and fmt formatting must give the same display text for every kind. In the debug form,
// a string payload is quoted, with each embedded quote and backslash escaped, as the signing_error
// case shows. Length errors print as braces with expected and found, and VerificationFailed prints
// as its bare name.
TEST(PqcError, DisplayAndDebugForms) {
  struct Case {
    PqcError err;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {PqcError::key_generation_error("KeyGen: Random number generator failed"),
       "Error al generar par de claves PQC: KeyGen: Random number generator failed",
       "KeyGenerationError(\"KeyGen: Random number generator failed\")"},
      {PqcError::signing_error("a \"b\" \\"), "Error al generar firma PQC: a \"b\" \\",
       "SigningError(\"a \\\"b\\\" \\\\\")"},
      {PqcError::verification_failed(), "Fallo de verificación: la firma PQC es inválida", "VerificationFailed"},
      {PqcError::invalid_public_key_length(2592, 12),
       "Longitud de clave pública inválida: se esperaban 2592 bytes, se encontraron 12",
       "InvalidPublicKeyLength { expected: 2592, found: 12 }"},
      {PqcError::invalid_secret_key_length(4896, 4895),
       "Longitud de clave privada inválida: se esperaban 4896 bytes, se encontraron 4895",
       "InvalidSecretKeyLength { expected: 4896, found: 4895 }"},
      {PqcError::invalid_signature_length(4627, 0), "Longitud de firma inválida: se esperaban 4627 bytes, se encontraron 0",
       "InvalidSignatureLength { expected: 4627, found: 0 }"},
      {PqcError::deserialization_error("x"), "Error al deserializar estructura PQC: x", "DeserializationError(\"x\")"},
      {PqcError::encapsulation_error("e"), "Error en encapsulación ML-KEM: e", "EncapsulationError(\"e\")"},
      {PqcError::decapsulation_error("d"), "Error en decapsulación ML-KEM: d", "DecapsulationError(\"d\")"},
      {PqcError::invalid_ciphertext_length(1568, 3),
       "Longitud de texto cifrado KEM inválida: se esperaban 1568 bytes, se encontraron 3",
       "InvalidCiphertextLength { expected: 1568, found: 3 }"},
      {PqcError::payload_decryption_error("p"), "Error al descifrar carga útil stealth: p",
       "PayloadDecryptionError(\"p\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.err.message(), c.display);
    EXPECT_EQ(fmt::format("{}", c.err), c.display);
    EXPECT_EQ(c.err.debug(), c.debug);
  }
}

// The key pair is derived once in SetUpTestSuite and shared by every MlDsa87Keys test. The
// dereference of from_seed's result assumes derivation succeeds, and TearDownTestSuite frees the
// pair and nulls the pointer.
class MlDsa87Keys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pair_ = new MlDsa87KeyPair(*MlDsa87KeyPair::from_seed(to_bytes("semilla de prueba de la cartera")));
  }
  static void TearDownTestSuite() {
    delete pair_;
    pair_ = nullptr;
  }
  static MlDsa87KeyPair* pair_;
};
MlDsa87KeyPair* MlDsa87Keys::pair_ = nullptr;

// The same seed must give the same public and secret keys as the shared pair, at 2592 and 4896
// bytes.
TEST_F(MlDsa87Keys, FromSeedIsDeterministicAndSeparatesSeeds) {
  const Bytes seed = to_bytes("semilla de prueba de la cartera");
  auto again = MlDsa87KeyPair::from_seed(seed);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_key(), pair_->public_key());
  EXPECT_TRUE(std::ranges::equal(again->secret_key().bytes(), pair_->secret_key().bytes()));
  EXPECT_EQ(pair_->public_key().bytes().size(), 2592u);
  EXPECT_EQ(pair_->secret_key().bytes().size(), 4896u);

  // xi is the derive-key output for the key-generation context (golden values from the b3sum tool:
  // b3sum --derive-key "VEKO-MLDSA87-KEYGEN-V1"), fed to KeyGen_internal.
  const std::pair<Bytes, std::string_view> golden[] = {
      {seed, "05c7f445d11a3503a0145772b38a2c1f26e50846afad962bf598526091040174"},
      {Bytes{}, "d50af839f0933f8eca8b26035eebae374fd14b8393e36bbd63bc94d3c831bb1b"},
  };
  // from_seed must equal keygen_internal run directly on the listed xi, for the test seed and for
  // an empty seed. An empty seed is therefore accepted and derives a key.
  for (const auto& [s, xi_hex] : golden) {
    Bytes xi = *hex_decode(xi_hex);
    Bytes pk(mldsa87::kPublicKeyBytes), sk(mldsa87::kSecretKeyBytes);
    mldsa87::keygen_internal(xi.data(), pk.data(), sk.data());
    auto kp = MlDsa87KeyPair::from_seed(s);
    EXPECT_TRUE(std::ranges::equal(pk, kp->public_key().bytes()));
    EXPECT_TRUE(std::ranges::equal(sk, kp->secret_key().bytes()));
  }

  // Flipping the lowest bit of the seed's last byte must change the public key, so every seed byte
  // takes part.
  Bytes other = seed;
  other.back() ^= 1;
  EXPECT_FALSE(MlDsa87KeyPair::from_seed(other)->public_key() == pair_->public_key());
}

// Two generate calls must give different public keys, which shows each call draws fresh
// randomness.
TEST_F(MlDsa87Keys, GenerateGivesFreshKeys) {
  auto a = MlDsa87KeyPair::generate();
  auto b = MlDsa87KeyPair::generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_FALSE(a->public_key() == b->public_key());
  EXPECT_EQ(a->public_key().bytes().size(), 2592u);
}

// from_bytes accepts the raw 2592 bytes or the same bytes behind a 0x01 tag. Re-encoding always
// gives the raw form, and memcmp compares the decoded structures byte for byte.
TEST_F(MlDsa87Keys, PublicKeyForms) {
  Bytes raw = pair_->public_key().to_bytes();
  Bytes tagged = raw;
  tagged.insert(tagged.begin(), 0x01);
  auto from_raw = MlDsa87PublicKey::from_bytes(raw);
  auto from_tagged = MlDsa87PublicKey::from_bytes(tagged);
  ASSERT_TRUE(from_raw.has_value() && from_tagged.has_value());
  EXPECT_EQ(from_tagged->to_bytes(), raw);
  EXPECT_EQ(std::memcmp(&from_raw->decoded(), &pair_->public_key().decoded(), sizeof(mldsa87::PublicKeyData)), 0);
  EXPECT_EQ(std::memcmp(&from_tagged->decoded(), &from_raw->decoded(), sizeof(mldsa87::PublicKeyData)), 0);

  // With the tag changed to 0x02, the 2593-byte input is refused with a length error (expected
  // 2592, found 2593), not a tag error, just like the empty, 2591 and 2594-byte inputs.
  tagged[0] = 0x02;
  for (const Bytes& bad : {Bytes{}, Bytes(2591), Bytes(2594), tagged}) {
    SCOPED_TRACE(bad.size());
    auto r = MlDsa87PublicKey::from_bytes(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PqcError::invalid_public_key_length(2592, bad.size()));
  }
}

// A secret key has no tagged form and must be exactly 4896 bytes. Decoding the pair's bytes must
// give the same decoded structure, and copy() must give the same bytes.
TEST_F(MlDsa87Keys, SecretKeyForms) {
  ByteSpan raw = pair_->secret_key().bytes();
  auto back = MlDsa87SecretKey::from_bytes(raw);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::memcmp(&back->decoded(), &pair_->secret_key().decoded(), sizeof(mldsa87::SecretKeyData)), 0);
  auto copy = back->copy();
  EXPECT_TRUE(std::ranges::equal(copy.bytes(), raw));

  for (std::size_t n : {0u, 4895u, 4897u}) {
    auto r = MlDsa87SecretKey::from_bytes(Bytes(n));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PqcError::invalid_secret_key_length(4896, n));
  }
  // An s1 coefficient field of 7 (coefficient -5) is refused by the decoder, with its text.
  Bytes bad(raw.begin(), raw.end());
  // OR-ing sets the low three bits of byte 128. The copy is taken from a length-checked key, so
  // only the decoder's coefficient check can reject it.
  bad[128] |= 0x07;
  auto r = MlDsa87SecretKey::from_bytes(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), PqcError::Kind::kDeserializationError);
  // The test checks only the kind and the substring "s1 o s2", so the text around it can change
  // freely.
  EXPECT_NE(r.error().text().find("s1 o s2"), std::string::npos);
}

// A hybrid key is the raw ML-DSA-87 key followed by a 1793-byte Falcon key whose first byte here
// is 0x0A: 2592 + 1793 = 4385. The tagged form puts 0x03 in front.
TEST(HybridPublicKeyCodec, TaggedAndUntaggedFormsAgree) {
  auto pair = MlDsa87KeyPair::from_seed(to_bytes("h"));
  Bytes raw = pair->public_key().to_bytes();
  Bytes falcon(1793);
  // i * 7 wraps modulo 256, which gives a varied Falcon body. Byte 0 is then overwritten with
  // 0x0A.
  for (std::size_t i = 0; i < falcon.size(); ++i) falcon[i] = static_cast<std::uint8_t>(i * 7);
  falcon[0] = 0x0A;
  append(raw, falcon);
  ASSERT_EQ(raw.size(), 4385u);
  Bytes tagged = raw;
  tagged.insert(tagged.begin(), 0x03);

  // Both forms must decode to the same two parts. to_bytes drops the tag, and building from the
  // parts must give the same 4385 bytes.
  auto a = HybridPublicKey::from_bytes(raw);
  auto b = HybridPublicKey::from_bytes(tagged);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->to_bytes(), raw);
  EXPECT_EQ(b->to_bytes(), raw);
  EXPECT_EQ(b->mldsa87(), pair->public_key());
  EXPECT_TRUE(std::ranges::equal(b->falcon1024().bytes(), falcon));
  HybridPublicKey joined(pair->public_key(), *Falcon1024PublicKey::from_bytes(falcon));
  EXPECT_EQ(joined.to_bytes(), raw);

  // A 4386-byte input tagged 0x01 is refused with a length error expecting 4385, like the inputs
  // one byte short or two bytes long.
  tagged[0] = 0x01;
  for (const Bytes& bad : {Bytes(4384), Bytes(4387), tagged}) {
    auto r = HybridPublicKey::from_bytes(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PqcError::invalid_public_key_length(4385, bad.size()));
  }
}

// The raw key here starts with 0x11 and is still accepted, so this decoder checks only the length
// and, on 1794 bytes, the 0x02 tag.
TEST(Falcon1024PublicKeyCodec, LengthsAndTag) {
  Bytes key(1793, 0x11);
  Bytes tagged = key;
  tagged.insert(tagged.begin(), 0x02);
  EXPECT_EQ(Falcon1024PublicKey::from_bytes(key)->to_bytes(), key);
  EXPECT_EQ(Falcon1024PublicKey::from_bytes(tagged)->to_bytes(), key);
  tagged[0] = 0x03;
  for (const Bytes& bad : {Bytes(1792), Bytes(1795), tagged}) {
    auto r = Falcon1024PublicKey::from_bytes(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PqcError::invalid_public_key_length(1793, bad.size()));
  }
}

}  // namespace
}  // namespace veko
