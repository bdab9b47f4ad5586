/*
 * Builds range, balance and AIR proofs for tests. make_range_proof lays the value's bits into a
 * trace, and make_range_proof_from_trace proves that trace under the range constraint and binds
 * the commitment to its trace root. longest_air_proof assembles a proof directly, without a
 * prover: a constant trace and a zero quotient make every Merkle tree a tower of one hash per
 * level. Its FRI layer roots, final coefficients and openings come from those towers, and the
 * query indices are drawn from a transcript that absorbs them in order. The range and balance
 * wrappers add their bindings.
 */
#include "testing/range_prover.hpp"

#include <bit>
#include <vector>

#include "crypto-hash/merkle.hpp"

namespace veko::testing {

std::expected<RangeProof, ZkError> make_range_proof_from_trace(const Commitment& commitment, std::uint32_t bits,
                                                               std::span<const FieldElement> trace) {
  const std::uint64_t m = trace.size();
  // The closure captures the trace length and bit count, so the constraint sees the proof's shape.
  auto air = air_prove_with(trace, kRangeFinalDegree, kRangeQueries, [m, bits](FieldElement x, FieldElement t) {
    return range_air_constraint(x, t, m, bits);
  });
  if (!air) return std::unexpected(air.error());
  RangeProof p;
  p.bits = bits;
  // Bound to the trace root before the proof is moved into the result.
  p.binding = range_proof_binding(commitment, bits, air->trace_root);
  p.proof = std::move(*air);
  return p;
}

std::expected<RangeProof, ZkError> make_range_proof(const Commitment& commitment, std::uint32_t bits, u128 value) {
  std::vector<FieldElement> trace(range_trace_len(bits), 0);
  // Positions at or beyond 128, bits or the trace length stay zero. Example: value 6 with bits 4
  // gives the trace 0,1,1,0 followed by zeros.
  for (std::uint32_t i = 0; i < bits && i < 128 && i < trace.size(); ++i) trace[i] = static_cast<FieldElement>((value >> i) & 1);
  return make_range_proof_from_trace(commitment, bits, trace);
}

namespace {

// levels[j]: the node at height j of a tree whose leaves all hold `value`.
std::vector<Hash512> equal_leaf_levels(FieldElement value, std::uint64_t depth) {
  // levels[0] is the leaf hash and each later level hashes the previous one with itself, giving
  // depth+1 entries with the root at levels[depth].
  std::vector<Hash512> levels{fri_leaf_hash(value)};
  while (levels.size() <= depth) levels.push_back(merkle_node(levels.back(), levels.back()));
  return levels;
}

// The path of any leaf in a tree of 2^height equal leaves: its sibling at each height below the root.
std::vector<Hash512> path(const std::vector<Hash512>& levels, std::uint64_t height) {
  // Because all leaves are equal, the sibling at height j is levels[j] for every leaf, so one path
  // serves all queries.
  return {levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(height)};
}

}  // namespace

AirQuotientProof longest_air_proof(std::uint64_t trace_len, std::uint64_t final_degree, std::uint64_t query_count,
                                   FieldElement value) {
  // The domain is a power of two, and depth is its log2: a domain of 2^d gives d levels.
  const std::uint64_t domain = kAirBlowup * trace_len;
  const auto depth = static_cast<std::uint64_t>(std::countr_zero(domain));
  const std::vector<Hash512> trace = equal_leaf_levels(value, depth), quotient = equal_leaf_levels(0, depth);
  AirQuotientProof p;
  p.trace_len = trace_len;
  p.trace_root = trace[depth];
  p.quotient_root = quotient[depth];
  // T + beta*Q is `value` at every point whatever beta is, and so is every fold of it: layer k is
  // 2^(depth-k) equal leaves.
  FriProof& fri = p.fri;
  fri.domain_size = domain;
  Hash512 state = fri_transcript_start(domain);
  for (std::uint64_t k = 0; k < depth; ++k) {
    // Layer k has 2^(depth-k) equal leaves, so its root is the tower entry at that height. The
    // roots are absorbed in the same order as the layers.
    fri.layer_roots.push_back(trace[depth - k]);
    (void)fri_transcript_absorb_root(state, fri.layer_roots.back());
  }
  // Example: final_degree 3 gives bit_floor(6) = 4 coefficients. Only the constant term is
  // nonzero, so the final polynomial is the constant `value`.
  fri.final_poly.assign(std::bit_floor(2 * final_degree), 0);
  fri.final_poly[0] = value;
  for (FieldElement c : fri.final_poly) fri_transcript_absorb_coefficient(state, c);
  // The indices come from the state after all roots and coefficients have been absorbed.
  for (std::uint64_t q : fri_query_indices(state, domain, query_count)) {
    FriQuery query;
    for (std::uint64_t k = 0, w = domain; k < depth; ++k, w /= 2) {
      // Each layer halves the width, so the index is reduced modulo half of it. Example: domain 64
      // and q = 50 give 18, then 2, and so on.
      q %= w / 2;
      // At layer k the tree has depth-k levels below its root, so the path has that many siblings.
      const std::vector<Hash512> siblings = path(trace, depth - k);
      query.steps.push_back(FriStep{q, value, value, siblings, siblings});
    }
    fri.queries.push_back(std::move(query));
    // The trace and quotient openings use the full-depth paths of their trees.
    p.openings.push_back(AirQueryOpening{value, value, path(trace, depth), path(trace, depth), 0, 0, path(quotient, depth),
                                         path(quotient, depth)});
  }
  return p;
}

RangeProof longest_range_proof(const Commitment& commitment) {
  RangeProof p;
  p.bits = 128;
  // An all-zero trace of 128 bits, the value-0 case that satisfies the range AIR.
  p.proof = longest_air_proof(range_trace_len(128), kRangeFinalDegree, kRangeQueries, 0);
  p.binding = range_proof_binding(commitment, p.bits, p.proof.trace_root);
  return p;
}

ExcessSignature longest_balance_proof(std::span<const Commitment> inputs, std::span<const Commitment> outputs, u128 public_value,
                                      ByteSpan message, std::uint64_t trace_len) {
  ExcessSignature s;
  // The public value is reduced modulo the Goldilocks prime so it fits a field element.
  s.proof = longest_air_proof(trace_len, kBalanceFinalDegree, kBalanceQueries,
                              static_cast<FieldElement>(public_value % kGoldilocksP));
  // This binding is over the commitments, public value and message, not over the proof's roots.
  s.binding = balance_proof_binding(inputs, outputs, public_value, message);
  return s;
}

}  // namespace veko::testing
