// Hostile bytes against the hybrid signature and public-key decoders and verify_pqc_signature:
// damaged forms of a real signature and key must never crash (this also runs under the
// sanitizers) and must never verify.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/testing/mutate.hpp"
#include "crypto-pqc/falcon_keys.hpp"
#include "crypto-pqc/signature.hpp"

namespace veko {
namespace {

using test_support::mutate;

class HybridMutation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pair_ = new HybridKeyPair(*HybridKeyPair::from_seed(to_bytes("semilla de pruebas de mutación")));
    sig_ = new Bytes(pair_->sign(to_bytes(kMessage))->to_bytes());
    other_ = new Bytes(pair_->sign(to_bytes("otro mensaje"))->to_bytes());
  }
  static void TearDownTestSuite() {
    delete pair_;
    delete sig_;
    delete other_;
  }
  static constexpr std::string_view kMessage = "resumen firmado";
  static HybridKeyPair* pair_;
  static Bytes* sig_;
  static Bytes* other_;
};
HybridKeyPair* HybridMutation::pair_ = nullptr;
Bytes* HybridMutation::sig_ = nullptr;
Bytes* HybridMutation::other_ = nullptr;

TEST_F(HybridMutation, DamagedSignaturesDecodeFaithfullyOrFailAndNeverVerify) {
  const Bytes key = pair_->public_key().to_bytes();
  ASSERT_TRUE(verify_pqc_signature(key, *sig_, to_bytes(kMessage)).has_value());
  std::mt19937_64 rng(2026);
  for (int n = 0; n < 400; ++n) {
    const Bytes bad = mutate(*sig_, rng, *other_);
    if (bad == *sig_) continue;
    SCOPED_TRACE(n);
    if (auto decoded = hybrid_signature_decode(bad)) {
      EXPECT_EQ(decoded->to_bytes(), bad);
    }
    EXPECT_FALSE(verify_pqc_signature(key, bad, to_bytes(kMessage)).has_value());
  }
}

TEST_F(HybridMutation, EveryBitOfTheHeadersAndTailsCounts) {
  // The length headers, the edges of the ML-DSA-87 part (its hint padding sits at the end) and the
  // Falcon-1024 tail, where unused padding bits would allow a second valid encoding.
  const Bytes key = pair_->public_key().to_bytes();
  const std::size_t size = sig_->size();
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < 12; ++i) at.push_back(i);
  for (std::size_t i = 4 + 4627 - 16; i < 4 + 4627 + 8; ++i) at.push_back(i);
  for (std::size_t i = size - 16; i < size; ++i) at.push_back(i);
  for (std::size_t i : at) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = *sig_;
      bad[i] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_FALSE(verify_pqc_signature(key, bad, to_bytes(kMessage)).has_value()) << "byte " << i << " bit " << bit;
    }
  }
}

TEST_F(HybridMutation, DamagedPublicKeysNeverVerify) {
  const Bytes key = pair_->public_key().to_bytes();
  Bytes tagged{PqcScheme::Hybrid};
  append(tagged, key);
  std::mt19937_64 rng(7);
  for (int n = 0; n < 400; ++n) {
    const Bytes& base = n % 2 ? tagged : key;
    const Bytes bad = mutate(base, rng, *sig_);
    if (bad == base) continue;
    SCOPED_TRACE(n);
    if (auto decoded = HybridPublicKey::from_bytes(bad)) {
      EXPECT_EQ(decoded->to_bytes().size(), key.size());
    }
    EXPECT_FALSE(verify_pqc_signature(bad, *sig_, to_bytes(kMessage)).has_value());
  }
}

}  // namespace
}  // namespace veko
