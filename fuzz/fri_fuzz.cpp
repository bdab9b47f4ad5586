// FriProof::decode on hostile bytes, the canonical round trip, and the verifier at both parameter
// sets the system uses.
#include "crypto-zk/range/proof.hpp"
#include "crypto-zk/stark/fri.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  auto proof = FriProof::decode(fuzz::input(data, size));
  if (!proof) return 0;
  const Bytes canonical = proof->encode();
  auto again = FriProof::decode(canonical);
  FUZZ_CHECK(again.has_value() && *again == *proof);
  FUZZ_CHECK(again->encode() == canonical);
  (void)fri_verify(*proof, kRangeFinalDegree, kRangeQueries);
  (void)fri_verify(*proof, kBalanceFinalDegree, kBalanceQueries);
  return 0;
}
