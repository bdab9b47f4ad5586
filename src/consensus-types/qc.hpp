#pragma once
// Votes and quorum certificates.

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "consensus-types/error.hpp"
#include "consensus-types/validator.hpp"
#include "crypto-hash/hash512.hpp"
#include "crypto-zk/stark/qc_proof.hpp"

namespace veko {

inline constexpr std::string_view kVoteTag = "VEKO-BFT-VOTE-V1";

// tagged("VEKO-BFT-VOTE-V1", block_hash || view LE || height LE). Votes sign these 64 bytes.
Hash512 vote_digest(const Hash512& block_hash, std::uint64_t view, std::uint64_t height);

struct Vote {
  Hash512 block_hash;
  std::uint64_t view = 0;
  std::uint64_t height = 0;
  Hash512 validator_id;
  Bytes signature;

  Hash512 digest() const { return vote_digest(block_hash, view, height); }
  // Member lookup, then the signature over the digest.
  [[nodiscard]] std::expected<void, ConsensusTypesError> verify(const ValidatorSet& set) const;
  bool operator==(const Vote&) const = default;
};

struct QcSignature {
  Hash512 validator_id;
  Bytes signature;
  bool operator==(const QcSignature&) const = default;
};

struct QuorumCertificate {
  std::vector<QcSignature> signatures;  // in collection order; repeats count once
  Hash512 block_hash;
  std::uint64_t view = 0;
  std::uint64_t height = 0;

  // Zero block hash, view 0, height 0, no signatures: justifies the genesis block.
  static QuorumCertificate genesis() { return {}; }
  // The signature list is not looked at.
  bool is_genesis() const { return block_hash.is_zero() && view == 0 && height == 0; }
  Hash512 vote_digest() const { return veko::vote_digest(block_hash, view, height); }
  bool operator==(const QuorumCertificate&) const = default;
};

// Genesis: valid exactly when it has no signatures. Otherwise: repeats skipped, a non-member fails at
// once, the signed weight must reach the quorum, and only then are the signatures checked (on the
// worker pool above three); the first bad one in list order is reported.
[[nodiscard]] std::expected<void, ConsensusTypesError> verify_qc(const QuorumCertificate& qc, const ValidatorSet& set);

// The weight proof of a verified certificate: signer bitmap in committee order (bit i mod 8 of byte
// i / 8), weights in the order signers first appear, threshold = the set's quorum. Bound to the vote
// digest and the committee root. In memory only; nothing stores or sends it.
[[nodiscard]] std::expected<StarkQcProof, ConsensusTypesError> build_stark_qc_proof(const QuorumCertificate& qc,
                                                                                   const ValidatorSet& set);
// Checks the proof against this certificate's digest and this committee's root.
[[nodiscard]] std::expected<void, ConsensusTypesError> verify_stark_qc_proof(const QuorumCertificate& qc, const StarkQcProof& proof,
                                                                             const ValidatorSet& set);

}  // namespace veko
