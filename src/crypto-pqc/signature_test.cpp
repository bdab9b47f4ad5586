// Signing, the hybrid signature codec and verify_pqc_signature.
#include "crypto-pqc/signature.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace veko {
namespace {

// Every test using this fixture shares one ML-DSA-87 key pair made from a fixed seed.
// SetUpTestSuite builds it once, and TearDownTestSuite frees it and resets the pointer.
class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pair_ = new MlDsa87KeyPair(*MlDsa87KeyPair::from_seed(to_bytes("validador 1"))); }
  static void TearDownTestSuite() {
    delete pair_;
    pair_ = nullptr;
  }
  // Puts a one-byte tag in front of a raw key. In these tests, tag 1 on an ML-DSA-87 key, tag 3 on
  // a hybrid key and tag 2 on a Falcon-1024 key all verify like the raw form, while tag 2 on an
  // ML-DSA-87 key is refused.
  static Bytes tagged(ByteSpan key, std::uint8_t tag) {
    Bytes b{tag};
    append(b, key);
    return b;
  }
  // Builds the fixture's ML-DSA-87 public key followed by 1793 filler bytes whose first byte is
  // 0x0A, the same shape the FalconKeys test uses for a Falcon-1024 key. The tests below only
  // expect failures from it.
  static Bytes hybrid_key() {
    Bytes k = pair_->public_key().to_bytes();
    Bytes falcon(1793, 0x33);
    falcon[0] = 0x0A;
    append(k, falcon);
    return k;
  }
  static MlDsa87KeyPair* pair_;
  const Bytes msg_ = to_bytes("resumen de voto de 64 bytes, o cualquier otro mensaje");
};
MlDsa87KeyPair* Signatures::pair_ = nullptr;

// Signs the same message twice, once through the pair and once through its secret key. Both
// signatures must verify under the raw key, under the tag-1 form and through the public key's own
// verify.
TEST_F(Signatures, MlDsa87SignsHedgedAndVerifiesWithEitherKeyForm) {
  auto s1 = pair_->sign(msg_);
  auto s2 = pair_->secret_key().sign(msg_);
  ASSERT_TRUE(s1.has_value() && s2.has_value());
  EXPECT_EQ(s1->size(), 4627u);
  EXPECT_NE(*s1, *s2);  // fresh randomness each time
  const Bytes raw = pair_->public_key().to_bytes();
  // Iterates over pointers so that both signatures are checked without copying either one.
  for (const Bytes* sig : {&*s1, &*s2}) {
    EXPECT_TRUE(verify_pqc_signature(raw, *sig, msg_).has_value());
    EXPECT_TRUE(verify_pqc_signature(tagged(raw, 1), *sig, msg_).has_value());
    EXPECT_TRUE(pair_->public_key().verify(msg_, *sig).has_value());
  }
  // The signature is over M' = 0 || 0 || message: the external interface with the empty context.
  EXPECT_TRUE(mldsa87::verify(pair_->public_key().decoded(), msg_, {}, *s1));
}

// A wrong signature length must be reported as invalid_signature_length(4627, n) for the sizes
// just below and just above 4627 and for an empty signature. A correct-length signature must fail
// only with VerificationFailed when the message or the key changes.
TEST_F(Signatures, MlDsa87Refusals) {
  Bytes sig = *pair_->sign(msg_);
  const Bytes key = pair_->public_key().to_bytes();
  for (std::size_t n : {0u, 4626u, 4628u}) {
    Bytes s = sig;
    s.resize(n);
    auto r = verify_pqc_signature(key, s, msg_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PqcError::invalid_signature_length(4627, n));
  }
  Bytes m = msg_;
  // Flipping one bit of the message is enough to make a valid signature fail to verify.
  m[5] ^= 0x20;
  EXPECT_EQ(verify_pqc_signature(key, sig, m).error(), PqcError::verification_failed());
  Bytes other = MlDsa87KeyPair::from_seed(to_bytes("validador 2"))->public_key().to_bytes();
  EXPECT_EQ(verify_pqc_signature(other, sig, msg_).error(), PqcError::verification_failed());
  // An unrecognised key form: the scheme error, unchanged.
  Bytes wrong_tag = tagged(key, 2);
  EXPECT_EQ(verify_pqc_signature(wrong_tag, sig, msg_).error(), PqcScheme::from_public_key(wrong_tag).error());
}

// Builds the hybrid layout with each declared length written separately from its real byte count,
// so truncation can be forged. Both u32 lengths are written little-endian, one byte at a time. For
// example, hybrid_bytes(4627, 100, 0, 0) is 4 + 100 + 4 = 108 bytes, leaving 104 after the first
// length, which is the "104 available" case below.
Bytes hybrid_bytes(std::uint32_t m, std::size_t m_bytes, std::uint32_t n, std::size_t n_bytes) {
  Bytes b(4 + m_bytes + 4 + n_bytes, 0x44);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(m >> (8 * i));
  for (int i = 0; i < 4; ++i) b[4 + m_bytes + i] = static_cast<std::uint8_t>(n >> (8 * i));
  // The ML-DSA-87 region keeps the 0x44 fill and the Falcon-1024 region after the second length
  // gets 0x55, so the two parts differ.
  std::fill(b.begin() + static_cast<std::ptrdiff_t>(8 + m_bytes), b.end(), 0x55);
  return b;
}

// 4 + 4627 + 4 + 1200 = 5835 bytes. The final loop checks that Falcon-1024 lengths 1 and 2048, the
// two ends of the allowed range, decode.
TEST(HybridSignatureCodec, RoundTrip) {
  Bytes mldsa(4627, 0x01), falcon(1200, 0x02);
  HybridSignature sig(mldsa, falcon);
  ASSERT_EQ(sig.bytes().size(), 5835u);
  auto back = hybrid_signature_decode(sig.bytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(std::ranges::equal(back->mldsa87(), mldsa));
  EXPECT_TRUE(std::ranges::equal(back->falcon1024(), falcon));
  EXPECT_EQ(back->to_bytes(), sig.to_bytes());
  for (std::size_t n : {1u, 2048u}) EXPECT_TRUE(hybrid_signature_decode(hybrid_bytes(4627, 4627, n, n)).has_value());
}

TEST(HybridSignatureCodec, RefusesMalformedEncodings) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
  };
  // One byte short of the declared Falcon-1024 length of 700.
  Bytes cut = hybrid_bytes(4627, 4627, 700, 700);
  cut.pop_back();
  // One byte beyond the declared layout, which must be refused as trailing bytes.
  Bytes extra = hybrid_bytes(4627, 4627, 700, 700);
  extra.push_back(0);
  const Case cases[] = {
      {"7 bytes", Bytes(7), "Longitud insuficiente para firma híbrida (mínimo 8 bytes de cabecera, encontrados 7)"},
      {"ML-DSA length 4626", hybrid_bytes(4626, 4626, 10, 10),
       "Longitud de firma ML-DSA inválida: se esperaban 4627 bytes, se encontraron 4626"},
      {"ML-DSA part cut", hybrid_bytes(4627, 100, 0, 0),
       "Firma híbrida truncada en segmento ML-DSA (longitud declarada: 4627, bytes disponibles: 104)"},
      {"Falcon part cut", cut, "Firma híbrida truncada en segmento Falcon (longitud declarada: 700, bytes disponibles: 699)"},
      {"declared length near 2^32", hybrid_bytes(4627, 4627, 0xFFFFFFFF, 3),
       "Firma híbrida truncada en segmento Falcon (longitud declarada: 4294967295, bytes disponibles: 3)"},
      {"trailing byte", extra, "Bytes residuales espurios"},
      {"empty Falcon part", hybrid_bytes(4627, 4627, 0, 0),
       "Componente Falcon inválido en firma híbrida: Longitud de firma inválida: se esperaban 2048 bytes, se encontraron 0"},
      {"Falcon part 2049", hybrid_bytes(4627, 4627, 2049, 2049),
       "Componente Falcon inválido en firma híbrida: Longitud de firma inválida: se esperaban 2048 bytes, se encontraron "
       "2049"},
  };
  // SCOPED_TRACE names the failing case. Each case must yield exactly this deserialization error
  // text, not just any refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = hybrid_signature_decode(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PqcError::deserialization_error(c.text));
  }
}

// Through verify_pqc_signature, a too-short signature under a hybrid key gets its own message,
// while decoding errors are passed through unchanged.
TEST_F(Signatures, HybridKeys) {
  const Bytes key = hybrid_key();
  auto r = verify_pqc_signature(key, Bytes(7), msg_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Firma para esquema híbrido inválida: longitud insuficiente (7 bytes, mínimo esperado 8)");

  // Decoding errors come through unchanged.
  r = verify_pqc_signature(key, hybrid_bytes(4627, 4627, 0, 0), msg_);
  EXPECT_EQ(r.error(), hybrid_signature_decode(hybrid_bytes(4627, 4627, 0, 0)).error());

  // A bad ML-DSA-87 half fails before the Falcon-1024 half is looked at; a valid one is not enough
  // when the Falcon-1024 half does not verify.
  Bytes mldsa = *pair_->sign(msg_);
  Bytes bad = mldsa;
  // Flips one bit inside the ML-DSA-87 half so that only that half is wrong.
  bad[10] ^= 1;
  Bytes falcon(700, 0x77);
  // Runs both checks under the raw hybrid key and under its tag-3 form, with the same expected
  // errors.
  for (const Bytes& k : {key, tagged(key, 3)}) {
    EXPECT_EQ(verify_pqc_signature(k, HybridSignature(bad, falcon).bytes(), msg_).error(), PqcError::verification_failed());
    EXPECT_EQ(verify_pqc_signature(k, HybridSignature(mldsa, falcon).bytes(), msg_).error(),
              PqcError::verification_failed());
  }
}

// A 1793-byte key starting with 0x0A is taken as Falcon-1024. The signature length is checked
// against the 1..2048 range before any verification, so 0 and 2049 give a length error rather than
// VerificationFailed.
TEST(FalconKeys, SignatureLengthFirstThenVerification) {
  Bytes key(1793, 0x21);
  key[0] = 0x0A;
  for (std::size_t n : {0u, 2049u}) {
    auto r = verify_pqc_signature(key, Bytes(n), to_bytes("m"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PqcError::invalid_signature_length(2048, n));
  }
  Bytes tagged{0x02};
  append(tagged, key);
  for (const Bytes& k : {key, tagged}) {
    // A 1000-byte signature is within range, so it reaches real verification and fails there,
    // under both key forms.
    auto r = verify_pqc_signature(k, Bytes(1000, 1), to_bytes("m"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PqcError::verification_failed());
  }
}

TEST_F(Signatures, VerificationRunsInParallel) {
  // Eight threads check good and bad signatures at once; each gets its own, correct answer.
  std::vector<Bytes> sigs;
  for (int i = 0; i < 4; ++i) sigs.push_back(*pair_->sign(msg_));
  const Bytes key = pair_->public_key().to_bytes();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        Bytes m = msg_;
        // Odd (t + round) tampers with the message, so every thread mixes expected successes and
        // expected failures.
        const bool tamper = (t + round) % 2 == 1;
        if (tamper) m[0] ^= 1;
        // Cycles through the four signatures so that threads share the same inputs at the same
        // time.
        bool ok = verify_pqc_signature(key, sigs[(t + round) % sigs.size()], m).has_value();
        // A correct answer is ok == !tamper; any thread seeing a tampered message verify, or a
        // clean one fail, adds to the shared counter.
        if (ok == tamper) ++wrong;
      }
    });
  }
  // All threads are joined before the counter is read, so every round has been counted.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace veko
