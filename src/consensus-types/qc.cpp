/*
 * Checks votes and quorum certificates against a committee, and wraps a verified certificate's
 * signer weights in a STARK proof. verify_qc skips repeated signers, refuses non-members and
 * compares the signed weight with the quorum. Only then does it pass one SignatureItem per
 * distinct member to verify_qc_signatures. build_stark_qc_proof walks the same list the same way
 * to fill the signer bitmap and the weights. verify_stark_qc_proof checks a proof against the
 * certificate's digest and the committee root.
 */
#include "consensus-types/qc.hpp"

#include <unordered_set>

#include "common/le_codec.hpp"
#include "consensus-types/signature_check.hpp"

namespace veko {

std::expected<void, ConsensusTypesError> Vote::verify(const ValidatorSet& set) const {
  const Validator* member = set.get(validator_id);
  if (member == nullptr) return std::unexpected(ConsensusTypesError::unknown_validator(validator_id));
  Hash512 d = digest();
  auto ok = verify_signature(member->public_key, signature, d);
  if (!ok) return std::unexpected(ConsensusTypesError::invalid_signature(validator_id, ok.error()));
  return {};
}

std::expected<void, ConsensusTypesError> verify_qc(const QuorumCertificate& qc, const ValidatorSet& set) {
  // Genesis is recognised from hash, view and height alone, so a genesis-shaped certificate that
  // carries signatures is refused instead of checked.
  if (qc.is_genesis()) {
    if (qc.signatures.empty()) return {};
    return std::unexpected(
        ConsensusTypesError::invalid_block_structure("El QuorumCertificate de Génesis no debe contener firmas"));
  }
  const Hash512 digest = qc.vote_digest();
  std::unordered_set<Hash512, ValidatorIdHash> seen;
  // Items point into `set` and into `qc`'s signatures, and both stay alive until
  // verify_qc_signatures returns.
  std::vector<SignatureItem> items;
  std::uint64_t signed_weight = 0;
  for (const QcSignature& s : qc.signatures) {
    // Only members enter `seen`, and each member once, so both lists stay within the committee size
    // however many entries a peer sends.
    if (seen.contains(s.validator_id)) continue;
    const Validator* member = set.get(s.validator_id);
    if (member == nullptr) return std::unexpected(ConsensusTypesError::unknown_validator(s.validator_id));
    seen.insert(s.validator_id);
    items.push_back(SignatureItem{member, s.signature, 0});
    signed_weight += member->weight;  // distinct members: never above the set's total
  }
  // Weight is tested before any signature, so a short certificate costs no cryptography; with a
  // total weight of 10 the quorum is 7, and a signed weight of 6 fails.
  if (signed_weight < set.quorum()) {
    return std::unexpected(ConsensusTypesError::insufficient_quorum(signed_weight, set.quorum()));
  }
  return verify_qc_signatures(items, digest);
}

std::expected<StarkQcProof, ConsensusTypesError> build_stark_qc_proof(const QuorumCertificate& qc,
                                                                     const ValidatorSet& set) {
  VEKO_CHECK(verify_qc(qc, set));
  // One bit per member, rounded up to whole bytes: 10 members give 2 bytes, and position 9 sets
  // bit 1 of byte 1.
  Bytes bitmap((set.size() + 7) / 8, 0);
  std::vector<std::uint64_t> weights;
  std::unordered_set<Hash512, ValidatorIdHash> seen;
  for (const QcSignature& s : qc.signatures) {
    // Repeats are skipped exactly as verify_qc skips them, so each signer's weight enters once.
    if (!seen.insert(s.validator_id).second) continue;
    auto i = set.position(s.validator_id);
    if (!i) continue;  // verify_qc already refused non-members
    bitmap[*i / 8] |= static_cast<std::uint8_t>(1u << (*i % 8));
    weights.push_back(set.validators()[*i].weight);
  }
  auto proof = StarkQcProof::generate(qc.vote_digest(), committee_root(set), weights, set.quorum(), std::move(bitmap));
  if (!proof) return std::unexpected(ConsensusTypesError::invalid_block_structure(proof.error().message()));
  return std::move(*proof);
}

std::expected<void, ConsensusTypesError> verify_stark_qc_proof(const QuorumCertificate& qc, const StarkQcProof& proof,
                                                               const ValidatorSet& set) {
  auto ok = proof.verify(qc.vote_digest(), committee_root(set));
  if (!ok) return std::unexpected(ConsensusTypesError::invalid_block_structure(ok.error().message()));
  return {};
}

}  // namespace veko
