#include "testing/range_prover.hpp"

#include <vector>

namespace veko::testing {

std::expected<RangeProof, ZkError> make_range_proof_from_trace(const Commitment& commitment, std::uint32_t bits,
                                                               std::span<const FieldElement> trace) {
  const std::uint64_t m = trace.size();
  auto air = air_prove_with(trace, kRangeFinalDegree, kRangeQueries, [m, bits](FieldElement x, FieldElement t) {
    return range_air_constraint(x, t, m, bits);
  });
  if (!air) return std::unexpected(air.error());
  RangeProof p;
  p.bits = bits;
  p.binding = range_proof_binding(commitment, bits, air->trace_root);
  p.proof = std::move(*air);
  return p;
}

std::expected<RangeProof, ZkError> make_range_proof(const Commitment& commitment, std::uint32_t bits, u128 value) {
  std::vector<FieldElement> trace(range_trace_len(bits), 0);
  for (std::uint32_t i = 0; i < bits && i < 128 && i < trace.size(); ++i) trace[i] = static_cast<FieldElement>((value >> i) & 1);
  return make_range_proof_from_trace(commitment, bits, trace);
}

}  // namespace veko::testing
