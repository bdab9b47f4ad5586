// The quorum-certificate weight proof has no byte form of its own (it lives in memory only), so
// this target lays one out: vote digest (64), committee root (64), signed weight u64, threshold u64,
// signer count u32, a length-prefixed signer bitmap, then the AIR proof's encoding. It is verified
// against the digest and root it carries, which is how a forged proof would present itself.
#include "crypto-zk/stark/qc_proof.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  fuzz::Splitter in(fuzz::input(data, size));
  StarkQcProof p;
  const ByteSpan digest = in.take(64), root = in.take(64);
  std::copy(digest.begin(), digest.end(), p.vote_digest.bytes.begin());
  std::copy(root.begin(), root.end(), p.committee_root.bytes.begin());
  p.signed_weight = in.u64();
  p.threshold = in.u64();
  p.signer_count = in.u32();
  const ByteSpan bitmap = in.piece();
  p.signer_bitmap.assign(bitmap.begin(), bitmap.end());
  auto proof = AirQuotientProof::decode(in.rest());
  if (!proof) return 0;
  p.proof = std::move(*proof);
  (void)p.verify(p.vote_digest, p.committee_root);
  return 0;
}
