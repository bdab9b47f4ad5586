#pragma once
// Test-only: the node verifies range proofs but never makes them, so tests build them here with the
// same steps as the boundary prover and the range constraint.

#include <cstdint>
#include <expected>
#include <span>

#include "crypto-zk/range/proof.hpp"

namespace veko::testing {

// A range proof for `commitment` whose trace holds the low `bits` bits of `value` (least significant
// first) and zeros after them. bits need not be valid: tests use that to reach the verifier's checks.
[[nodiscard]] std::expected<RangeProof, ZkError> make_range_proof(const Commitment& commitment, std::uint32_t bits, u128 value);

// The same with an explicit trace (which need not satisfy the constraint).
[[nodiscard]] std::expected<RangeProof, ZkError> make_range_proof_from_trace(const Commitment& commitment, std::uint32_t bits,
                                                                             std::span<const FieldElement> trace);

// An AIR proof over a trace of `trace_len` rows (a power of two, at least 16) all equal to `value`,
// in the longest shape the verifier takes: FRI folded down to a single point, one layer per halving,
// and the most final coefficients `final_degree` allows. A constant trace has a zero quotient and
// equal leaves, so every tree is one hash per level and the proof costs no transform, whatever its
// length. It satisfies the boundary AIR ending in `value` and, for value 0, the range AIR.
AirQuotientProof longest_air_proof(std::uint64_t trace_len, std::uint64_t final_degree, std::uint64_t query_count,
                                   FieldElement value);
// A valid range proof for `commitment` of the longest shape: 128 bits, the trace all zeros.
RangeProof longest_range_proof(const Commitment& commitment);
// A valid balance proof over exactly these commitments, public value and message, its trace
// `trace_len` rows long, in the longest shape for that length.
ExcessSignature longest_balance_proof(std::span<const Commitment> inputs, std::span<const Commitment> outputs, u128 public_value,
                                      ByteSpan message, std::uint64_t trace_len);

}  // namespace veko::testing
