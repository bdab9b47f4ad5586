#pragma once
// The error of the consensus engine: the safety rules, the block tree and the worker operations
// built on them. Lower modules' errors are carried by their display text, except certificate and
// vote verification failures, which are kept whole so that callers can still tell them apart.

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "consensus-types/error.hpp"
#include "crypto-hash/hash512.hpp"
#include "storage/storage_error.hpp"

namespace veko {

class ConsensusError {
 public:
  // The order is the variants' numbering; keep it.
  enum class Kind : std::uint8_t {
    kInvalidProposal,
    kStaleView,
    kSafeNodeViolation,
    kInvalidQc,
    kDoubleVote,
    kUnauthorizedLeader,
    kLedger,
    kCrList,
    kThreshold,
    kZeroKnowledge,
    kPersistence,
  };

  static ConsensusError invalid_proposal(std::string text) { return with_text(Kind::kInvalidProposal, std::move(text)); }
  static ConsensusError stale_view(std::uint64_t proposal_view, std::uint64_t current_view);
  static ConsensusError safe_node_violation(std::string text) {
    return with_text(Kind::kSafeNodeViolation, std::move(text));
  }
  // A vote, timeout vote or certificate that failed verification, kept unchanged.
  static ConsensusError invalid_qc(ConsensusTypesError error);
  static ConsensusError double_vote(const Hash512& voter);
  static ConsensusError unauthorized_leader(const Hash512& expected, const Hash512& proposer);
  static ConsensusError ledger(std::string text) { return with_text(Kind::kLedger, std::move(text)); }
  static ConsensusError cr_list(std::string text) { return with_text(Kind::kCrList, std::move(text)); }
  static ConsensusError threshold(std::string text) { return with_text(Kind::kThreshold, std::move(text)); }
  static ConsensusError zero_knowledge(std::string text) { return with_text(Kind::kZeroKnowledge, std::move(text)); }
  static ConsensusError persistence(std::string text) { return with_text(Kind::kPersistence, std::move(text)); }

  // A failed store becomes Persistence with the store's display text.
  static ConsensusError from_storage(const StorageError& error) { return persistence(error.message()); }
  // A mempool refusal becomes CrList with the mempool error's display text.
  static ConsensusError from_mempool(std::string mempool_text) { return cr_list(std::move(mempool_text)); }

  Kind kind() const { return kind_; }
  // InvalidProposal, SafeNodeViolation, Ledger, CrList, Threshold, ZeroKnowledge, Persistence.
  const std::string& text() const { return text_; }
  std::uint64_t proposal_view() const { return proposal_view_; }  // StaleView
  std::uint64_t current_view() const { return current_view_; }    // StaleView
  // DoubleVote: the voter; UnauthorizedLeader: the expected leader.
  const Hash512& id() const { return id_; }
  const Hash512& proposer() const { return proposer_; }  // UnauthorizedLeader
  // InvalidQc: the verification error.
  const std::optional<ConsensusTypesError>& qc_error() const { return qc_error_; }

  std::string message() const;
  bool operator==(const ConsensusError&) const = default;

 private:
  explicit ConsensusError(Kind k) : kind_(k) {}
  static ConsensusError with_text(Kind k, std::string text) {
    ConsensusError e(k);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind_;
  std::string text_;
  std::uint64_t proposal_view_ = 0, current_view_ = 0;
  Hash512 id_{};
  Hash512 proposer_{};
  std::optional<ConsensusTypesError> qc_error_;
};

}  // namespace veko
