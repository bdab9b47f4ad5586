// AirQuotientProof::decode on hostile bytes, the canonical round trip, and both verifiers with the
// parameters of the balance proof (boundary AIR) and of a 64-bit range proof (range AIR).
#include "crypto-zk/range/proof.hpp"
#include "crypto-zk/stark/air.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  auto proof = AirQuotientProof::decode(fuzz::input(data, size));
  if (!proof) return 0;
  const Bytes canonical = proof->encode();
  auto again = AirQuotientProof::decode(canonical);
  FUZZ_CHECK(again.has_value() && *again == *proof);
  FUZZ_CHECK(again->encode() == canonical);
  (void)air_verify_boundary(*proof, kBalanceFinalDegree, kBalanceQueries, proof->trace_len, 0);
  (void)air_verify_range(*proof, kRangeFinalDegree, kRangeQueries, range_trace_len(64), 64);
  return 0;
}
