// ML-DSA-87 against the official vectors in testdata/ml-dsa-87/ (NIST ACVP keyGen, sigGen and sigVer
// sample sets for the internal interface, and known-answer records of the pure interface with a
// 16-byte context), plus the arithmetic checked against its plain definitions.
#include "crypto-pqc/mldsa/mldsa87.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/hex.hpp"
#include "common/testing/kv_records.hpp"
#include "crypto-pqc/pqc_path_testutil.hpp"

namespace veko::mldsa87 {
namespace {

using namespace detail;

using Record = test_support::KvRecord;
using test_support::read_kv_records;

// The known answers and the arithmetic run on every code path the processor has.
class MlDsa87Vectors : public test_support::PqcPathTest {};
// Each fixture is instantiated once per PQC code path, so the same known answers check every path.
VEKO_INSTANTIATE_PQC_PATHS(MlDsa87Vectors);
class MlDsa87PathArithmetic : public test_support::PqcPathTest {};
VEKO_INSTANTIATE_PQC_PATHS(MlDsa87PathArithmetic);
class MlDsa87RoundTrip : public test_support::PqcPathTest {};
VEKO_INSTANTIATE_PQC_PATHS(MlDsa87RoundTrip);

// A missing key or bad hex records a failure and returns empty bytes, which later size assertions
// also catch.
Bytes hex(const Record& r, const std::string& key) {
  auto it = r.find(key);
  EXPECT_NE(it, r.end()) << key;
  if (it == r.end()) return {};
  auto b = hex_decode(it->second);
  EXPECT_TRUE(b.has_value()) << key;
  return b.value_or(Bytes{});
}

TEST_P(MlDsa87Vectors, AcvpKeyGen) {
  auto records = read_kv_records("testdata/ml-dsa-87/acvp-keygen.txt");
  // Checking the record count guards against a truncated or misread test file.
  ASSERT_EQ(records.size(), 25u);
  for (const auto& r : records) {
    SCOPED_TRACE("tcId " + r.at("tcId"));
    Bytes seed = hex(r, "seed");
    ASSERT_EQ(seed.size(), kSeedBytes);
    Bytes pk(kPublicKeyBytes), sk(kSecretKeyBytes);
    // No decoded outputs are requested, so only the byte encodings are compared.
    keygen_internal(seed.data(), pk.data(), sk.data());
    EXPECT_EQ(hex_encode(pk), hex_encode(hex(r, "pk")));
    EXPECT_EQ(hex_encode(sk), hex_encode(hex(r, "sk")));
  }
}

TEST_P(MlDsa87Vectors, AcvpSigGenInternal) {
  auto records = read_kv_records("testdata/ml-dsa-87/acvp-siggen-internal.txt");
  ASSERT_EQ(records.size(), 20u);
  int hedged = 0;
  for (const auto& r : records) {
    SCOPED_TRACE("tcId " + r.at("tcId"));
    Bytes sk = hex(r, "sk");
    ASSERT_EQ(sk.size(), kSecretKeyBytes);
    auto sk_data = make_secret_key_data();
    ASSERT_TRUE(sk_decode(sk.data(), *sk_data).has_value());
    std::uint8_t rnd[kRndBytes] = {};
    // Deterministic records keep the zero rnd. Hedged ones take rnd from the record, and the count
    // of 10 shows both kinds ran.
    if (r.at("deterministic") == "false") {
      Bytes given = hex(r, "rnd");
      ASSERT_EQ(given.size(), kRndBytes);
      std::copy(given.begin(), given.end(), rnd);
      ++hedged;
    }
    Bytes sig(kSignatureBytes);
    // This uses the overload whose message is M' itself, with an empty prefix.
    sign_internal(*sk_data, hex(r, "message"), rnd, sig.data());
    EXPECT_EQ(hex_encode(sig), hex_encode(hex(r, "signature")));
  }
  EXPECT_EQ(hedged, 10);
}

TEST_P(MlDsa87Vectors, AcvpSigVerInternal) {
  auto records = read_kv_records("testdata/ml-dsa-87/acvp-sigver-internal.txt");
  ASSERT_EQ(records.size(), 15u);
  int accepted = 0;
  for (const auto& r : records) {
    SCOPED_TRACE("tcId " + r.at("tcId"));
    Bytes pk = hex(r, "pk");
    ASSERT_EQ(pk.size(), kPublicKeyBytes);
    auto pk_data = make_public_key_data();
    pk_decode(pk.data(), *pk_data);
    bool want = r.at("testPassed") == "true";
    // The bounds below require both accepted and rejected records, so a verifier that always
    // answers one way fails.
    accepted += want;
    EXPECT_EQ(verify_internal(*pk_data, hex(r, "message"), hex(r, "signature")), want);
  }
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 15);
}

TEST_P(MlDsa87Vectors, PureInterfaceWithContext) {
  auto records = read_kv_records("testdata/ml-dsa-87/kat-det-pure.rsp", "count");
  ASSERT_EQ(records.size(), 10u);
  for (const auto& r : records) {
    SCOPED_TRACE("count " + r.at("count"));
    Bytes xi = hex(r, "xi"), msg = hex(r, "msg"), ctx = hex(r, "ctx"), sm = hex(r, "sm");
    ASSERT_EQ(ctx.size(), 16u);
    // Each sm is the signature followed by the message, so its size is checked before the first
    // kSignatureBytes bytes are compared.
    ASSERT_EQ(sm.size(), kSignatureBytes + msg.size());
    Bytes pk(kPublicKeyBytes), sk(kSecretKeyBytes);
    auto pk_data = make_public_key_data();
    auto sk_data = make_secret_key_data();
    // Decoded keys come straight from keygen, so signing uses the matrix built during key
    // generation.
    keygen_internal(xi.data(), pk.data(), sk.data(), pk_data.get(), sk_data.get());
    EXPECT_EQ(hex_encode(pk), hex_encode(hex(r, "pk")));
    EXPECT_EQ(hex_encode(sk), hex_encode(hex(r, "sk")));

    const std::uint8_t zeros[kRndBytes] = {};
    Bytes sig(kSignatureBytes);
    ASSERT_TRUE(sign(*sk_data, msg, ctx, zeros, sig.data()));
    EXPECT_EQ(hex_encode(sig), hex_encode(ByteSpan(sm).first(kSignatureBytes)));
    EXPECT_TRUE(verify(*pk_data, msg, ctx, sig));
    // The context is bound: another context, or none, does not verify.
    EXPECT_FALSE(verify(*pk_data, msg, {}, sig));
    // A one-bit change to the context must make verification fail.
    ctx[0] ^= 1;
    EXPECT_FALSE(verify(*pk_data, msg, ctx, sig));
  }
}

// --- Key and signature decoding ----------------------------------------------------------------------

class MlDsa87Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::uint8_t xi[kSeedBytes];
    // A fixed, non-trivial seed gives reproducible keys; rnd below is 7 followed by zeros, a
    // hedged signature.
    for (std::size_t i = 0; i < kSeedBytes; ++i) xi[i] = static_cast<std::uint8_t>(i * 13 + 5);
    keygen_internal(xi, pk_.data(), sk_.data(), pk_data_.get(), sk_data_.get());
    const std::uint8_t rnd[kRndBytes] = {7};
    sign_internal(*sk_data_, msg_, rnd, sig_.data());
    // The baseline must verify, so each failure in later tests comes from the edit being tested.
    ASSERT_TRUE(verify_internal(*pk_data_, msg_, sig_));
  }
  Bytes pk_ = Bytes(kPublicKeyBytes), sk_ = Bytes(kSecretKeyBytes), sig_ = Bytes(kSignatureBytes);
  Bytes msg_ = to_bytes("voto de prueba");
  PublicKeyDataPtr pk_data_ = make_public_key_data();
  SecretKeyDataPtr sk_data_ = make_secret_key_data();
};

TEST_F(MlDsa87Fixture, DecodedKeysEqualTheOnesKeyGenBuilds) {
  auto pk2 = make_public_key_data();
  pk_decode(pk_.data(), *pk2);
  // Comparing whole records bytewise checks that keygen's direct outputs equal decoding, including
  // the NTT-domain vectors and the expanded matrix.
  EXPECT_EQ(std::memcmp(pk2.get(), pk_data_.get(), sizeof(PublicKeyData)), 0);
  auto sk2 = make_secret_key_data();
  ASSERT_TRUE(sk_decode(sk_.data(), *sk2).has_value());
  EXPECT_EQ(std::memcmp(sk2.get(), sk_data_.get(), sizeof(SecretKeyData)), 0);
}

TEST_F(MlDsa87Fixture, SecretKeyDecodeRefusesCoefficientsOutOfRange) {
  // s1 and s2 are packed as 2 - s in 3 bits; the fields 5, 6 and 7 name no coefficient. Setting the
  // low three bits of a byte to 7 puts the first coefficient of that byte's group out of range.
  for (std::size_t offset : {std::size_t{128}, std::size_t{128 + 7 * 96 + 5}}) {
    SCOPED_TRACE(offset);
    Bytes bad = sk_;
    // Offset 128 is kSkS1Offset, the first byte of s1.
    bad[offset] |= 0x07;
    auto out = make_secret_key_data();
    auto r = sk_decode(bad.data(), *out);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("fuera del rango"), std::string::npos);
  }
  // The t0 field accepts every 13-bit value.
  Bytes t0_edit = sk_;
  // The last byte of the key lies in the t0 region.
  t0_edit[kSecretKeyBytes - 1] ^= 0xFF;
  auto out = make_secret_key_data();
  EXPECT_TRUE(sk_decode(t0_edit.data(), *out).has_value());
}

TEST_F(MlDsa87Fixture, VerifyRefusesMalformedSignatures) {
  // Offset where the hint block begins in a signature.
  constexpr std::size_t kHint = kSignatureBytes - kOmega - kK;
  const std::uint8_t* counts = sig_.data() + kHint + kOmega;
  // The last count below kOmega means the final padding byte is unused, so the padding edit below
  // changes a byte verification must check.
  ASSERT_LT(counts[kK - 1], kOmega);
  // The first hint position that follows another one of the same polynomial.
  std::size_t second = 0;
  // start holds the previous cumulative count. The loop stops at the first polynomial with at
  // least two hints and takes the index of its second position. For example, counts {0, 3, ...}
  // give second = 1.
  for (int i = 0, start = 0; i < kK && second == 0; start = counts[i++]) {
    if (counts[i] - start >= 2) second = start + 1;
  }
  ASSERT_NE(second, 0u);
  struct Case {
    const char* name;
    bool flip_message;
    std::function<void(Bytes&)> edit;
  };
  const Case cases[] = {
      {"message byte", true, [](Bytes&) {}},
      {"challenge byte", false, [](Bytes& s) { s[0] ^= 1; }},
      {"response byte", false, [](Bytes& s) { s[kCTildeBytes + 100] ^= 4; }},
      {"hint count above omega", false, [](Bytes& s) { s[kSignatureBytes - 1] = kOmega + 1; }},
      {"hint counts decrease", false, [](Bytes& s) { s[kHint + kOmega] = s[kHint + kOmega + 1] + 1; }},
      {"padding not zero", false, [](Bytes& s) { s[kHint + kOmega - 1] = 1; }},
      {"positions repeat", false, [&](Bytes& s) { s[kHint + second] = s[kHint + second - 1]; }},
      {"truncated", false, [](Bytes& s) { s.pop_back(); }},
      {"extended", false, [](Bytes& s) { s.push_back(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes s = sig_;
    Bytes m = msg_;
    // In the message case the signature stays intact and only the message changes.
    if (c.flip_message) m[0] ^= 1;
    c.edit(s);
    EXPECT_FALSE(verify_internal(*pk_data_, m, s));
  }
  // The response bound: a coefficient of exactly gamma1 - beta is refused.
  Poly z;
  unpack_z(z, sig_.data() + kCTildeBytes);
  // Verification must refuse a coefficient of exactly gamma1 - beta, so the bound excludes its end
  // value.
  z.c[3] = kGamma1 - kBeta;
  Bytes s = sig_;
  pack_z(s.data() + kCTildeBytes, z);
  EXPECT_FALSE(verify_internal(*pk_data_, msg_, s));
}

TEST_F(MlDsa87Fixture, ContextLongerThan255BytesIsRefused) {
  // 256 bytes is one over the limit; after pop_back, 255 bytes must sign and verify.
  Bytes ctx(256, 1);
  const std::uint8_t rnd[kRndBytes] = {};
  Bytes sig(kSignatureBytes);
  EXPECT_FALSE(sign(*sk_data_, msg_, ctx, rnd, sig.data()));
  ctx.pop_back();
  ASSERT_TRUE(sign(*sk_data_, msg_, ctx, rnd, sig.data()));
  EXPECT_TRUE(verify(*pk_data_, msg_, ctx, sig));
}

TEST_P(MlDsa87RoundTrip, ManyKeysAndMessages) {
  // Many rejection-loop paths and hint patterns: every signature verifies under its own key and
  // message and under no other.
  std::mt19937 rng(3);
  auto prev = make_public_key_data();
  for (int t = 0; t < 40; ++t) {
    SCOPED_TRACE(t);
    std::uint8_t xi[kSeedBytes], rnd[kRndBytes];
    for (auto& b : xi) b = static_cast<std::uint8_t>(rng());
    for (auto& b : rnd) b = static_cast<std::uint8_t>(rng());
    // Message lengths run from 0 to 299, so an empty message is possible.
    Bytes msg(rng() % 300);
    for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
    Bytes pk(kPublicKeyBytes), sk(kSecretKeyBytes), sig(kSignatureBytes);
    auto pk_data = make_public_key_data();
    auto sk_data = make_secret_key_data();
    keygen_internal(xi, pk.data(), sk.data(), pk_data.get(), sk_data.get());
    ASSERT_TRUE(sign(*sk_data, msg, {}, rnd, sig.data()));
    EXPECT_TRUE(verify(*pk_data, msg, {}, sig));
    if (t > 0) {
      // Each signature is also tried against the previous iteration's key, which must refuse it.
      EXPECT_FALSE(verify(*prev, msg, {}, sig));
    }
    // Appending a zero byte gives a different message that must not verify.
    msg.push_back(0);
    EXPECT_FALSE(verify(*pk_data, msg, {}, sig));
    prev = std::move(pk_data);
  }
}

// --- Arithmetic against its definitions --------------------------------------------------------------

TEST(MlDsa87Arithmetic, RoundingMatchesDefinitionForEveryResidue) {
  // Checks every residue modulo q against the plain definition.
  for (std::int32_t a = 0; a < kQ; ++a) {
    std::int32_t a1, a0;
    // Decompose: a0 = a mod+- 2 gamma2, then the special case at the top.
    std::int32_t r0 = a % (2 * kGamma2);
    if (r0 > kGamma2) r0 -= 2 * kGamma2;
    std::int32_t r1 = (a - r0) / (2 * kGamma2);
    // At the top of the range the high part would reach (q - 1) / (2 gamma2), so the definition
    // wraps it to 0 and lowers the low part by one.
    if (a - r0 == kQ - 1) {
      r1 = 0;
      r0 -= 1;
    }
    decompose(a, a1, a0);
    if (a1 != r1 || a0 != r0) {
      FAIL() << "decompose(" << a << ") = " << a1 << "," << a0 << " want " << r1 << "," << r0;
    }
    // Power2Round: a0 = a mod+- 2^13.
    std::int32_t p0 = a % (1 << kD);
    // Centres the remainder into (-2^12, 2^12], with (a - p0) >> d as the high part.
    if (p0 > (1 << (kD - 1))) p0 -= 1 << kD;
    power2round(a, a1, a0);
    if (a0 != p0 || a1 != (a - p0) >> kD) FAIL() << "power2round(" << a << ")";
  }
}

TEST(MlDsa87Arithmetic, UseHintRecoversHighBitsOfTheSum) {
  std::mt19937 rng(1);
  for (int t = 0; t < 200000; ++t) {
    std::int32_t r = static_cast<std::int32_t>(rng() % kQ);
    // The shift keeps z in [-gamma2, gamma2], the range the hint must handle.
    std::int32_t z = static_cast<std::int32_t>(rng() % (2 * kGamma2 + 1)) - kGamma2;  // |z| <= gamma2
    std::int32_t sum = freeze(r + z);
    std::int32_t hr, hs, lo;
    decompose(r, hr, lo);
    decompose(sum, hs, lo);
    // The hint is set exactly when adding z changes the high bits.
    std::uint32_t hint = hr != hs;
    ASSERT_EQ(use_hint(r, hint), hs) << r << " " << z;
  }
}

TEST_P(MlDsa87PathArithmetic, NttProductEqualsNegacyclicSchoolbook) {
  std::mt19937 rng(2);
  for (int t = 0; t < 4; ++t) {
    Poly a, b;
    for (int i = 0; i < kN; ++i) {
      // a takes both signs and b only non-negative values, so the product is tested on both kinds
      // of input.
      a.c[i] = static_cast<std::int32_t>(rng() % kQ) - kQ / 2;
      b.c[i] = static_cast<std::int32_t>(rng() % kQ);
    }
    std::vector<std::int64_t> want(kN, 0);
    for (int i = 0; i < kN; ++i) {
      for (int j = 0; j < kN; ++j) {
        std::int64_t p = static_cast<std::int64_t>(a.c[i]) * b.c[j] % kQ;
        // In the negacyclic ring x^kN = -1, so products that wrap past degree kN - 1 are
        // subtracted.
        if (i + j < kN) want[i + j] += p;
        else want[i + j - kN] -= p;
      }
    }
    ntt(a);
    ntt(b);
    Poly c;
    pointwise_montgomery(c, a, b);
    invntt_tomont(c);
    for (int i = 0; i < kN; ++i) {
      // The reference is brought into [0, q) to match freeze.
      std::int64_t w = ((want[i] % kQ) + kQ) % kQ;
      ASSERT_EQ(freeze(c.c[i]), w) << i;
    }
  }
}

TEST_P(MlDsa87PathArithmetic, PackingsRoundTripAtTheirBounds) {
  Poly a, b;
  // Alternates the maximum gamma1 with values near the minimum -gamma1 + 1.
  for (int i = 0; i < kN; ++i) a.c[i] = (i % 2) ? kGamma1 : -kGamma1 + 1 + i;
  std::uint8_t buf[kPolyZBytes];
  pack_z(buf, a);
  unpack_z(b, buf);
  EXPECT_EQ(a.c, b.c);
  // t0 covers 2^12 down to near -(2^12) + 1.
  for (int i = 0; i < kN; ++i) a.c[i] = (i % 3 == 0) ? 1 << 12 : -(1 << 12) + 1 + i;
  pack_t0(buf, a);
  unpack_t0(b, buf);
  EXPECT_EQ(a.c, b.c);
  // eta coefficients cycle through -2 to 2, and unpack_eta must flag none of them.
  for (int i = 0; i < kN; ++i) a.c[i] = i % 5 - 2;
  pack_eta(buf, a);
  EXPECT_EQ(unpack_eta(b, buf), 0u);
  EXPECT_EQ(a.c, b.c);
  // t1 values stay below 1024.
  for (int i = 0; i < kN; ++i) a.c[i] = (i * 37) % 1024;
  pack_t1(buf, a);
  unpack_t1(b, buf);
  EXPECT_EQ(a.c, b.c);
}

}  // namespace
}  // namespace veko::mldsa87
