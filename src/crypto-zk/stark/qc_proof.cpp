/*
 * Builds and checks the quorum weight proof. generate sums the weights with an overflow check and
 * refuses a total under the threshold, unless there are no weights and the threshold is zero. It
 * then writes the running prefix sums into a power-of-two trace and has air_prove commit to it,
 * with the total reduced mod p as the public value. verify compares the carried digest and root
 * and checks the quorum fields. It then passes the proof to air_verify_boundary with the claimed
 * weight reduced the same way.
 */
#include "crypto-zk/stark/qc_proof.hpp"

#include <vector>

namespace veko {

// Doubling from the minimum gives the smallest power of two that is at least signers. With a
// minimum of 16, 17 signers give 32 and 0 signers give 16.
std::uint64_t qc_trace_len(std::uint64_t signers) {
  std::uint64_t n = kAirMinTraceLen;
  while (n < signers) n *= 2;
  return n;
}

std::expected<StarkQcProof, ZkError> StarkQcProof::generate(const Hash512& vote_digest,
                                                            const Hash512& committee_root,
                                                            std::span<const std::uint64_t> weights,
                                                            std::uint64_t threshold, Bytes signer_bitmap) {
  // Distinct members of one committee never sum past 64 bits; should a caller break that, a wrapped
  // sum would prove a weight nobody signed, so it is refused instead.
  std::uint64_t total = 0;
  for (std::uint64_t w : weights) {
    if (__builtin_add_overflow(total, w, &total)) {
      return std::unexpected(ZkError::range_proof("Suma de pesos desborda 64 bits en StarkQcProof"));
    }
  }
  const bool empty_allowed = weights.empty() && threshold == 0;
  if (!empty_allowed && total < threshold) {
    return std::unexpected(ZkError::range_proof("Peso acumulado insuficiente para generar StarkQcProof"));
  }

  const std::uint64_t n = qc_trace_len(weights.size());
  // Rows after the last signer repeat the total, so the last row always equals the proved public
  // value.
  std::vector<FieldElement> trace(n, gl_reduce(total));
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // This sum cannot wrap, because the loop above already proved that the full total fits.
    prefix += weights[i];
    trace[i] = gl_reduce(prefix);
  }
  auto proof = air_prove(trace, kQcFinalDegree, kQcQueries, n, gl_reduce(total));
  if (!proof) return std::unexpected(proof.error());

  StarkQcProof out;
  out.signer_bitmap = std::move(signer_bitmap);
  out.proof = std::move(*proof);
  out.vote_digest = vote_digest;
  out.committee_root = committee_root;
  out.signed_weight = total;
  out.threshold = threshold;
  out.signer_count = static_cast<std::uint32_t>(weights.size());
  return out;
}

std::expected<void, ZkError> StarkQcProof::verify(const Hash512& digest, const Hash512& root) const {
  if (vote_digest != digest || committee_root != root) {
    return std::unexpected(ZkError::range_proof("Digest o raíz de comité no coincide en StarkQcProof"));
  }
  // The empty proof that generate allows is refused here through signer_count == 0.
  if (signed_weight < threshold || signer_count == 0) {
    return std::unexpected(ZkError::range_proof("Quórum insuficiente en StarkQcProof"));
  }
  return air_verify_boundary(proof, kQcFinalDegree, kQcQueries, proof.trace_len, gl_reduce(signed_weight));
}

}  // namespace veko
