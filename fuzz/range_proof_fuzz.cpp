// Input: a 64-byte commitment, then a RangeProof encoding. Decode, canonical round trip, verify.
#include "crypto-zk/range/proof.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  fuzz::Splitter in(fuzz::input(data, size));
  Commitment commitment;
  const ByteSpan c = in.take(64);
  std::copy(c.begin(), c.end(), commitment.bytes.begin());
  auto proof = RangeProof::decode(in.rest());
  if (!proof) return 0;
  const Bytes canonical = proof->encode();
  auto again = RangeProof::decode(canonical);
  FUZZ_CHECK(again.has_value() && *again == *proof);
  FUZZ_CHECK(again->encode() == canonical);
  auto verdict = range_proof_verify(*proof, commitment);
  // The batch form must agree with the single check.
  const RangeProofItem item{*proof, commitment};
  FUZZ_CHECK(verify_range_proofs(std::span(&item, 1)).has_value() == verdict.has_value());
  return 0;
}
