/*
 * Exercises StarkQcProof end to end: generation, the trace length, the threshold and empty-set
 * rules, and reduction mod p. It also compares generated proofs byte for byte with stored
 * reference files. Each failure is identified by its exact error text. That shows which check
 * refused it: the digest and root comparison, the quorum fields, or the AIR identity inside
 * air_verify_boundary.
 */
#include "crypto-zk/stark/qc_proof.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <numeric>

namespace veko {
namespace {

// A distinct, recognisable hash for each seed, used for the vote digests and committee roots.
Hash512 h(std::uint8_t seed) {
  Hash512 x;
  x.bytes.fill(seed);
  return x;
}

// Reduces a verify result to "ok" or the error's inner text. Every refusal it sees is also
// expected to be a RangeProof error.
std::string verify_text(const StarkQcProof& p, const Hash512& digest, const Hash512& root) {
  auto r = p.verify(digest, root);
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), ZkError::Kind::kRangeProof);
  return r.error().text();
}

TEST(StarkQcProof, RoundTripsForLargeCommittees) {
  // 33 and 64 members both round up to a 64-row trace.
  for (std::uint64_t members : {33, 64}) {
    SCOPED_TRACE(members);
    std::vector<std::uint64_t> weights(members);
    for (std::uint64_t i = 0; i < members; ++i) weights[i] = 1'000'000 + 7919 * i;
    const std::uint64_t total = std::accumulate(weights.begin(), weights.end(), std::uint64_t{0});
    // Integer two-thirds plus one: the smallest weight strictly above two thirds of the total when
    // the total is divisible by three.
    const std::uint64_t threshold = total * 2 / 3 + 1;
    const Bytes bitmap((members + 7) / 8, 0xFF);
    auto p = StarkQcProof::generate(h(1), h(2), weights, threshold, bitmap);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->proof.trace_len, 64u);
    EXPECT_EQ(p->signed_weight, total);
    EXPECT_EQ(p->threshold, threshold);
    EXPECT_EQ(p->signer_count, members);
    EXPECT_EQ(p->signer_bitmap, bitmap);
    EXPECT_EQ(verify_text(*p, h(1), h(2)), "ok");

    // A claimed weight other than the proved one fails in the AIR, or earlier when under the threshold.
    StarkQcProof heavier = *p;
    // One more than the total still passes the quorum check, so only the AIR identity can reject
    // it.
    heavier.signed_weight += 1;
    EXPECT_EQ(verify_text(heavier, h(1), h(2)), "Identidad del polinomio cociente AIR C(x) = Q(x)*Z_H(x) fallida");
    StarkQcProof lighter = *p;
    // threshold - 1 fails the quorum comparison before the proof is looked at.
    lighter.signed_weight = threshold - 1;
    EXPECT_EQ(verify_text(lighter, h(1), h(2)), "Quórum insuficiente en StarkQcProof");
    // Another committee or another vote: refused before any proof work.
    EXPECT_EQ(verify_text(*p, h(1), h(3)), "Digest o raíz de comité no coincide en StarkQcProof");
    EXPECT_EQ(verify_text(*p, h(4), h(2)), "Digest o raíz de comité no coincide en StarkQcProof");
    // A proof made for a smaller signer set does not carry the full set's weight.
    auto fewer = StarkQcProof::generate(h(1), h(2), std::span(weights).first(members - 1), 0, bitmap).value();
    fewer.signed_weight = total;
    EXPECT_EQ(verify_text(fewer, h(1), h(2)), "Identidad del polinomio cociente AIR C(x) = Q(x)*Z_H(x) fallida");
  }
}

TEST(StarkQcProof, TraceLengthFollowsTheSignerCount) {
  struct Case {
    std::uint64_t signers, rows;
  };
  for (const Case c : {Case{0, 16}, Case{1, 16}, Case{16, 16}, Case{17, 32}, Case{32, 32}, Case{33, 64}}) {
    SCOPED_TRACE(c.signers);
    EXPECT_EQ(qc_trace_len(c.signers), c.rows);
    // With no weights and threshold 3, generate would refuse, so only the trace length is checked
    // for zero signers.
    if (c.signers == 0) continue;
    std::vector<std::uint64_t> weights(c.signers, 3);
    auto p = StarkQcProof::generate(h(1), h(2), weights, 3, {});
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->proof.trace_len, c.rows);
  }
}

TEST(StarkQcProof, ThresholdAndEmptySignerSet) {
  const std::vector<std::uint64_t> weights{5, 3, 2};
  auto p = StarkQcProof::generate(h(1), h(2), weights, 10, {0x07});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->signed_weight, 10u);
  EXPECT_EQ(p->signer_count, 3u);
  EXPECT_EQ(verify_text(*p, h(1), h(2)), "ok");
  // The last row is 10: the proof does not verify for any other public value.
  EXPECT_FALSE(air_verify_boundary(p->proof, 8, 24, 16, 8).has_value());

  auto short_of = StarkQcProof::generate(h(1), h(2), weights, 11, {});
  ASSERT_FALSE(short_of.has_value());
  EXPECT_EQ(short_of.error().text(), "Peso acumulado insuficiente para generar StarkQcProof");
  // No signers with a nonzero threshold is not the allowed empty case.
  EXPECT_EQ(StarkQcProof::generate(h(1), h(2), {}, 1, {}).error().text(),
            "Peso acumulado insuficiente para generar StarkQcProof");

  auto empty = StarkQcProof::generate(h(1), h(2), {}, 0, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->signed_weight, 0u);
  EXPECT_EQ(empty->signer_count, 0u);
  // generate accepts the empty set, but verify refuses it because signer_count is 0.
  EXPECT_EQ(verify_text(*empty, h(1), h(2)), "Quórum insuficiente en StarkQcProof");

  // 2^64 - 1 plus 1 wraps to 0. It is refused even with threshold 0, where a wrapped sum would
  // otherwise pass.
  const std::vector<std::uint64_t> overflow{0xFFFFFFFFFFFFFFFF, 1};
  EXPECT_EQ(StarkQcProof::generate(h(1), h(2), overflow, 0, {}).error().text(),
            "Suma de pesos desborda 64 bits en StarkQcProof");
}

TEST(StarkQcProof, WeightsAtOrAboveTheModulusAreProvedModP) {
  // p - 1 + 6 = p + 5, which still fits in 64 bits. signed_weight keeps that value, while the
  // proof carries it reduced to 5.
  const std::vector<std::uint64_t> weights{kGoldilocksP - 1, 6};  // sum p + 5
  auto p = StarkQcProof::generate(h(1), h(2), weights, 0, {});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->signed_weight, kGoldilocksP + 5);
  EXPECT_EQ(verify_text(*p, h(1), h(2)), "ok");
  EXPECT_TRUE(air_verify_boundary(p->proof, 8, 24, 16, 5).has_value());
}

// Proofs written by the independent Python prover (testdata/stark/reference_prover.py): every node
// must make the same bytes from the same signers, so generation has to reproduce them exactly.
TEST(StarkQcProof, ReproducesTheIndependentReferenceProofs) {
  std::vector<std::uint64_t> seventeen(17);
  for (std::uint64_t i = 0; i < seventeen.size(); ++i) seventeen[i] = 1'000'000 + 7919 * i;
  const std::uint64_t total17 = std::accumulate(seventeen.begin(), seventeen.end(), std::uint64_t{0});
  struct Case {
    const char* file;
    std::vector<std::uint64_t> weights;
    std::uint64_t threshold;
  };
  // 17 signers need the 32-row trace. The other two cases use the 16-row minimum. The third sums
  // to p + 13, so it meets a threshold of p.
  const std::vector<Case> cases = {
      {"testdata/stark/qc_n32_17_signers.bin", seventeen, total17 * 2 / 3 + 1},
      {"testdata/stark/qc_n16_no_signers.bin", {}, 0},
      {"testdata/stark/qc_n16_weight_above_p.bin", {kGoldilocksP - 1, 9, 5}, kGoldilocksP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::ifstream in(c.file, std::ios::binary);
    const Bytes reference(std::istreambuf_iterator<char>(in), {});
    // A missing or unreadable file gives empty bytes, and the test stops here instead of comparing
    // against nothing.
    ASSERT_FALSE(reference.empty());
    auto p = StarkQcProof::generate(h(1), h(2), c.weights, c.threshold, {});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->proof.encode(), reference);
    // The empty case is only compared by bytes, because verify refuses any proof with zero
    // signers.
    if (!c.weights.empty()) {
      EXPECT_EQ(verify_text(*p, h(1), h(2)), "ok");
    }
  }
}

}  // namespace
}  // namespace veko
