// Known answers: testdata/ml-kem-1024/ holds the NIST ACVP sample vector sets for ML-KEM-1024
// (keyGen: d, z -> ek, dk; encapDecap: ek, m -> c, k and dk, c -> k, the latter including ciphertexts
// altered on purpose to exercise implicit rejection).
#include "crypto-pqc/mlkem/mlkem.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/hex.hpp"
#include "common/testing/kv_records.hpp"
#include "crypto-pqc/pqc_path_testutil.hpp"

namespace veko {
namespace {

using test_support::read_kv_records;

// Every case runs on every code path the processor has.
class MlKem1024 : public test_support::PqcPathTest {};
VEKO_INSTANTIATE_PQC_PATHS(MlKem1024);

Bytes hex(const std::string& s) {
  auto b = hex_decode(s);
  EXPECT_TRUE(b.has_value()) << s.substr(0, 16);
  return b.value_or(Bytes{});
}

ByteArray<32> hex32(const std::string& s) {
  Bytes b = hex(s);
  ByteArray<32> a{};
  EXPECT_EQ(b.size(), 32u);
  std::memcpy(a.data(), b.data(), std::min<std::size_t>(b.size(), 32));
  return a;
}

TEST_P(MlKem1024, AcvpKeyGen) {
  auto recs = read_kv_records("testdata/ml-kem-1024/acvp-keygen.txt");
  std::size_t checked = 0;
  for (const auto& r : recs) {
    if (!r.contains("d")) continue;
    SCOPED_TRACE("tcId " + r.at("tcId"));
    auto kp = mlkem_keygen_derand(hex32(r.at("d")), hex32(r.at("z")));
    EXPECT_EQ(hex_encode(kp.encaps_key), hex_encode(hex(r.at("ek"))));
    EXPECT_EQ(hex_encode(kp.decaps_key.span()), hex_encode(hex(r.at("dk"))));
    ++checked;
  }
  // The whole sample set must have been read, not a truncated prefix.
  EXPECT_EQ(checked, 25u);
}

TEST_P(MlKem1024, AcvpEncapDecap) {
  auto recs = read_kv_records("testdata/ml-kem-1024/acvp-encapdecap.txt");
  std::size_t encaps = 0, decaps = 0;
  for (const auto& r : recs) {
    if (!r.contains("function")) continue;
    SCOPED_TRACE("tcId " + r.at("tcId"));
    if (r.at("function") == "encapsulation") {
      auto got = mlkem_encaps_derand(hex(r.at("ek")), hex32(r.at("m")));
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(hex_encode(got->ciphertext), hex_encode(hex(r.at("c"))));
      EXPECT_EQ(hex_encode(got->shared_secret.span()), hex_encode(hex(r.at("k"))));
      ++encaps;
    } else {
      auto got = mlkem_decaps(hex(r.at("dk")), hex(r.at("c")));
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(hex_encode(got->span()), hex_encode(hex(r.at("k"))));
      ++decaps;
    }
  }
  EXPECT_EQ(encaps, 25u);
  EXPECT_EQ(decaps, 10u);
}

TEST_P(MlKem1024, RandomRoundTripAndImplicitRejection) {
  auto kp = mlkem_keygen();
  ASSERT_TRUE(kp.has_value());
  ASSERT_EQ(kp->encaps_key.size(), kMlKemEncapsKeySize);
  ASSERT_EQ(kp->decaps_key.size(), kMlKemDecapsKeySize);
  auto enc = mlkem_encaps(kp->encaps_key);
  ASSERT_TRUE(enc.has_value());
  ASSERT_EQ(enc->ciphertext.size(), kMlKemCiphertextSize);
  auto dec = mlkem_decaps(kp->decaps_key, enc->ciphertext);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(hex_encode(dec->span()), hex_encode(enc->shared_secret.span()));

  // Altering either part of the ciphertext (u in the first 1408 bytes, v after) yields a different
  // secret that is still a deterministic function of (z, c).
  for (std::size_t pos : {std::size_t{0}, std::size_t{1407}, std::size_t{1408}, std::size_t{1567}}) {
    SCOPED_TRACE(pos);
    Bytes bad = enc->ciphertext;
    bad[pos] ^= 0x01;
    auto r1 = mlkem_decaps(kp->decaps_key, bad);
    auto r2 = mlkem_decaps(kp->decaps_key, bad);
    ASSERT_TRUE(r1.has_value() && r2.has_value());
    EXPECT_NE(hex_encode(r1->span()), hex_encode(enc->shared_secret.span()));
    EXPECT_EQ(hex_encode(r1->span()), hex_encode(r2->span()));
  }
}

// Writes the 12-bit value v as coefficient `index` of an encoded polynomial vector.
void set_coefficient(Bytes& ek, std::size_t index, unsigned v) {
  std::size_t b = 3 * (index / 2);
  if (index % 2 == 0) {
    ek[b] = static_cast<std::uint8_t>(v);
    ek[b + 1] = static_cast<std::uint8_t>((ek[b + 1] & 0xF0) | (v >> 8));
  } else {
    ek[b + 1] = static_cast<std::uint8_t>((ek[b + 1] & 0x0F) | ((v & 0x0F) << 4));
    ek[b + 2] = static_cast<std::uint8_t>(v >> 4);
  }
}

TEST_P(MlKem1024, EncapsulationKeyModulusCheck) {
  auto kp = mlkem_keygen_derand(ByteArray<32>{1}, ByteArray<32>{2});
  struct Case {
    std::size_t index;
    unsigned value;
    bool refused;
  };
  // First and last coefficient, even and odd slots; 3328 is the largest reduced value.
  const Case cases[] = {{0, 3329, true}, {1, 4095, true}, {1023, 3329, true}, {512, 3330, true}, {7, 3328, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    Bytes ek = kp.encaps_key;
    set_coefficient(ek, c.index, c.value);
    auto derand = mlkem_encaps_derand(ek, ByteArray<32>{3});
    auto random = mlkem_encaps(ek);
    EXPECT_EQ(derand.has_value(), !c.refused);
    EXPECT_EQ(random.has_value(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(derand.error().kind(), MlKemError::Kind::kEncapsKeyModulus);
      EXPECT_EQ(random.error().kind(), MlKemError::Kind::kEncapsKeyModulus);
      EXPECT_EQ(derand.error().value(), c.index);
    }
  }
  // The 32-byte seed at the end is not a coefficient: any bytes are accepted there.
  Bytes ek = kp.encaps_key;
  std::memset(ek.data() + 1536, 0xFF, 32);
  EXPECT_TRUE(mlkem_encaps_derand(ek, ByteArray<32>{3}).has_value());
}

TEST_P(MlKem1024, RefusesMalformedInputs) {
  auto kp = mlkem_keygen_derand(ByteArray<32>{4}, ByteArray<32>{5});
  auto enc = mlkem_encaps_derand(kp.encaps_key, ByteArray<32>{6});
  ASSERT_TRUE(enc.has_value());
  Bytes ek_short(kp.encaps_key.begin(), kp.encaps_key.end() - 1);
  Bytes ek_long = kp.encaps_key;
  ek_long.push_back(0);
  Bytes ct_short(enc->ciphertext.begin(), enc->ciphertext.end() - 1);
  Bytes ct_long = enc->ciphertext;
  ct_long.push_back(0);
  Bytes dk(kp.decaps_key.span().begin(), kp.decaps_key.span().end());
  Bytes dk_short(dk.begin(), dk.end() - 1);
  Bytes dk_tampered = dk;
  dk_tampered[1536 + 10] ^= 1;  // the embedded encapsulation key no longer matches its hash

  auto e1 = mlkem_encaps(ek_short);
  auto e2 = mlkem_encaps_derand(ek_long, ByteArray<32>{});
  auto e3 = mlkem_encaps(Bytes{});
  ASSERT_FALSE(e1 || e2 || e3);
  EXPECT_EQ(e1.error().kind(), MlKemError::Kind::kEncapsKeyLength);
  EXPECT_EQ(e1.error().value(), 1567u);
  EXPECT_EQ(e2.error().value(), 1569u);
  EXPECT_EQ(e3.error().value(), 0u);

  auto d1 = mlkem_decaps(dk, ct_short);
  auto d2 = mlkem_decaps(dk, ct_long);
  auto d3 = mlkem_decaps(dk_short, enc->ciphertext);
  auto d4 = mlkem_decaps(dk_tampered, enc->ciphertext);
  ASSERT_FALSE(d1 || d2 || d3 || d4);
  EXPECT_EQ(d1.error().kind(), MlKemError::Kind::kCiphertextLength);
  EXPECT_EQ(d2.error().value(), 1569u);
  EXPECT_EQ(d3.error().kind(), MlKemError::Kind::kDecapsKeyLength);
  EXPECT_EQ(d4.error().kind(), MlKemError::Kind::kDecapsKeyHash);

  EXPECT_EQ(e1.error().message(), "la clave de encapsulación tiene 1567 bytes en lugar de 1568");
  EXPECT_EQ(d1.error().message(), "el texto cifrado tiene 1567 bytes en lugar de 1568");
}

}  // namespace
}  // namespace veko
