#pragma once
// Test-only: the node verifies range proofs but never makes them, so tests build them here with the
// same steps as the boundary prover and the range constraint.

#include <cstdint>
#include <expected>

#include "crypto-zk/range/proof.hpp"

namespace veko::testing {

// A range proof for `commitment` whose trace holds the low `bits` bits of `value` (least significant
// first) and zeros after them. bits need not be valid: tests use that to reach the verifier's checks.
[[nodiscard]] std::expected<RangeProof, ZkError> make_range_proof(const Commitment& commitment, std::uint32_t bits, u128 value);

// The same with an explicit trace (which need not satisfy the constraint).
[[nodiscard]] std::expected<RangeProof, ZkError> make_range_proof_from_trace(const Commitment& commitment, std::uint32_t bits,
                                                                             std::span<const FieldElement> trace);

}  // namespace veko::testing
