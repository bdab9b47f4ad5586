/*
 * Checks a timeout vote or a timeout certificate against a committee. Certificate checking follows
 * the same steps as verify_qc: skip repeats, look up members, test the quorum, then call
 * verify_tc_signatures with each entry's own high_qc_view.
 */
#include "consensus-types/timeout.hpp"

#include <unordered_set>

#include "common/le_codec.hpp"
#include "consensus-types/signature_check.hpp"

namespace veko {

std::expected<void, ConsensusTypesError> TimeoutVote::verify(const ValidatorSet& set) const {
  const Validator* member = set.get(validator_id);
  if (member == nullptr) return std::unexpected(ConsensusTypesError::unknown_validator(validator_id));
  Hash512 d = timeout_digest(view, high_qc_view);
  auto ok = verify_signature(member->public_key, signature, d);
  if (!ok) return std::unexpected(ConsensusTypesError::invalid_signature(validator_id, ok.error()));
  return {};
}

std::expected<void, ConsensusTypesError> TimeoutCertificate::verify(const ValidatorSet& set) const {
  std::unordered_set<Hash512, ValidatorIdHash> seen;
  std::vector<SignatureItem> items;
  std::uint64_t signed_weight = 0;
  for (const TimeoutEntry& e : entries) {
    // A non-member is never added to `seen`; its first occurrence already returns the error.
    if (seen.contains(e.validator_id)) continue;
    const Validator* member = set.get(e.validator_id);
    if (member == nullptr) return std::unexpected(ConsensusTypesError::unknown_validator(e.validator_id));
    seen.insert(e.validator_id);
    items.push_back(SignatureItem{member, e.signature, e.high_qc_view});
    signed_weight += member->weight;
  }
  // There is no genesis case here, so an empty entry list has weight 0 and always fails, since a
  // set's quorum is at least 1.
  if (signed_weight < set.quorum()) {
    return std::unexpected(ConsensusTypesError::insufficient_quorum(signed_weight, set.quorum()));
  }
  return verify_tc_signatures(items, view);
}

}  // namespace veko
