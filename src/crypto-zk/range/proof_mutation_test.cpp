// Hostile bytes against the proof records a transaction carries (RangeProof, ExcessSignature,
// MerkleBranch): damaged forms of real encodings must never crash (this also runs under the
// sanitizers), and whatever still decodes to a different proof must be refused by its verifier.
#include <gtest/gtest.h>

#include <random>

#include "common/testing/mutate.hpp"
#include "crypto-zk/accumulator/tree.hpp"
#include "crypto-zk/range/proof.hpp"
#include "testing/range_prover.hpp"

namespace veko {
namespace {

using test_support::mutate;

// Bytes are seed*3 + i, wrapping at 256, so different seeds give different commitments.
Commitment commitment(std::uint8_t seed) {
  Commitment c;
  for (std::size_t i = 0; i < c.bytes.size(); ++i) c.bytes[i] = static_cast<std::uint8_t>(seed * 3 + i);
  return c;
}

TEST(ProofMutation, DamagedRangeProofsAreRefused) {
  const Commitment c = commitment(1);
  // A real 16-bit proof of 40000. The donor is a proof of another value under the same commitment
  // and width, handed to mutate as splice material.
  const RangeProof good = testing::make_range_proof(c, 16, 40000).value();
  ASSERT_TRUE(range_proof_verify(good, c).has_value());
  const Bytes bytes = good.encode();
  const Bytes donor = testing::make_range_proof(c, 16, 7).value().encode();
  std::mt19937_64 rng(11);
  for (int n = 0; n < 300; ++n) {
    const Bytes bad = mutate(bytes, rng, donor);
    auto decoded = RangeProof::decode(bad);
    // Undecodable bytes pass trivially. A mutation that decodes back to the good proof would
    // rightly verify, so only decoded proofs that differ from it are checked.
    if (!decoded || *decoded == good) continue;
    EXPECT_FALSE(range_proof_verify(*decoded, c).has_value()) << "mutation " << n;
  }
}

TEST(ProofMutation, DamagedExcessSignaturesAreRefused) {
  const std::vector<Commitment> ins{commitment(2)}, outs{commitment(3), commitment(4)};
  const Bytes message(64, 0x5C);
  const u128 value = 5000;
  std::vector<FieldElement> trace(16, 0);
  // Row 15 holds 5000, the boundary value given to air_prove, matching value. Row 0 is an
  // arbitrary non-zero entry.
  trace[0] = 99;
  trace[15] = 5000;
  ExcessSignature good;
  good.proof = air_prove(trace, kBalanceFinalDegree, kBalanceQueries, 16, 5000).value();
  good.binding = balance_proof_binding(ins, outs, value, message);
  ASSERT_TRUE(good.verify(ins, outs, value, message).has_value());
  const Bytes bytes = good.encode();
  std::mt19937_64 rng(12);
  for (int n = 0; n < 300; ++n) {
    // The encoding is its own donor here.
    const Bytes bad = mutate(bytes, rng, bytes);
    auto decoded = ExcessSignature::decode(bad);
    if (!decoded || *decoded == good) continue;
    EXPECT_FALSE(decoded->verify(ins, outs, value, message).has_value()) << "mutation " << n;
  }
}

TEST(ProofMutation, DamagedMerkleBranchesDecodeFaithfullyOrFail) {
  // Five commitments are appended, and the branch for the fourth (index 3) is the target.
  CommitmentTree tree(1024);
  for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(tree.append(commitment(i)).has_value());
  const MerkleBranch good = tree.branch(3).value();
  ASSERT_TRUE(good.verify(commitment(3), tree.root()));
  const Bytes bytes = good.encode();
  std::mt19937_64 rng(13);
  for (int n = 0; n < 300; ++n) {
    const Bytes bad = mutate(bytes, rng, bytes);
    auto decoded = MerkleBranch::decode(bad);
    if (!decoded) continue;
    // A stricter rule than for the proofs: any decoded branch must re-encode to exactly the
    // mutated bytes, so nothing in its byte form is ignored.
    EXPECT_EQ(decoded->encode(), bad);
    // Only changed bytes need to fail. An unchanged branch must still verify.
    if (bad != bytes) {
      EXPECT_FALSE(decoded->verify(commitment(3), tree.root())) << "mutation " << n;
    }
  }
}

}  // namespace
}  // namespace veko
