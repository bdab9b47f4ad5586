#pragma once
// The error of every mempool operation: admission, promotion of encrypted entries and the crList
// rule that proposal validation applies.

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/u128.hpp"
#include "crypto-hash/hash512.hpp"
#include "crypto-zk/zk_error.hpp"
#include "ledger/ledger_error.hpp"
#include "tx/transaction.hpp"

namespace veko {

class MempoolError {
 public:
  // The order is the variants' numbering; keep it. Variants 8 to 10 belong to the admission of
  // encrypted entries, which nothing in the node performs yet; the pool's later rules come after.
  enum class Kind : std::uint8_t {
    kAlreadyExists,
    kOutpointConflict,
    kNullifierConflict,
    kFull,
    kInsufficientFeeRate,
    kUtxoValidation,
    kCrListViolation,
    kThreshold,
    kDeclaredOutpointNotFound,
    kMissingOwnershipProof,
    kOwnershipVerificationFailed,
    kSignatureHashWork,
    kDust,
    kTooHeavy,
    kStakeRefused,
    kStakePending,
  };

  static MempoolError already_exists(const Hash512& txid) {
    MempoolError e(Kind::kAlreadyExists);
    e.id_ = txid;
    return e;
  }
  static MempoolError outpoint_conflict(const OutPoint& outpoint, const Hash512& holder) {
    MempoolError e(Kind::kOutpointConflict);
    e.outpoint_ = outpoint;
    e.id_ = holder;
    return e;
  }
  static MempoolError nullifier_conflict(const PqcNullifier& nullifier, const Hash512& holder) {
    MempoolError e(Kind::kNullifierConflict);
    e.nullifier_ = nullifier;
    e.id_ = holder;
    return e;
  }
  static MempoolError full() { return MempoolError(Kind::kFull); }
  static MempoolError insufficient_fee_rate(u128 rate, u128 minimum) {
    MempoolError e(Kind::kInsufficientFeeRate);
    e.rate_ = rate;
    e.minimum_ = minimum;
    return e;
  }
  static MempoolError utxo_validation(LedgerError inner) {
    MempoolError e(Kind::kUtxoValidation);
    e.ledger_ = std::move(inner);
    return e;
  }
  static MempoolError crlist_violation(const Hash512& txid, std::string reason) {
    MempoolError e(Kind::kCrListViolation);
    e.id_ = txid;
    e.text_ = std::move(reason);
    return e;
  }
  static MempoolError threshold(std::string text) {
    MempoolError e(Kind::kThreshold);
    e.text_ = std::move(text);
    return e;
  }
  static MempoolError declared_outpoint_not_found(const OutPoint& o) {
    return with_outpoint(Kind::kDeclaredOutpointNotFound, o);
  }
  static MempoolError missing_ownership_proof(const OutPoint& o) {
    return with_outpoint(Kind::kMissingOwnershipProof, o);
  }
  static MempoolError ownership_verification_failed(const OutPoint& o) {
    return with_outpoint(Kind::kOwnershipVerificationFailed, o);
  }

  // The transaction's signature hashes would hash `bytes` in all, past the pool's `most`.
  static MempoolError signature_hash_work(std::uint64_t bytes, std::uint64_t most) {
    MempoolError e(Kind::kSignatureHashWork);
    e.rate_ = bytes;
    e.minimum_ = most;
    return e;
  }

  // Output `index` carries `amount`, below `least`, the pool's dust threshold (mempool/dust.hpp).
  static MempoolError dust(std::uint32_t index, u128 amount, u128 least) {
    MempoolError e(Kind::kDust);
    e.output_index_ = index;
    e.rate_ = amount;
    e.minimum_ = least;
    return e;
  }

  // The transaction weighs `weight`, more than a block may hold (`most`): no block could take it.
  static MempoolError too_heavy(std::uint64_t weight, std::uint64_t most) {
    MempoolError e(Kind::kTooHeavy);
    e.rate_ = weight;
    e.minimum_ = most;
    return e;
  }

  // A payment to the staking reserve or unbond address that the staking step would refuse were the
  // transaction next in a block, and whose coins it would leave at that address for nothing; `text`
  // is the staking refusal's own.
  static MempoolError stake_refused(std::string text) {
    MempoolError e(Kind::kStakeRefused);
    e.text_ = std::move(text);
    return e;
  }
  // A staking payment of a key whose earlier one (`holder`) still waits in the pool: which the next
  // blocks take first is not known, and in one of the orders the step would refuse one of them.
  static MempoolError stake_pending(const Hash512& holder) {
    MempoolError e(Kind::kStakePending);
    e.id_ = holder;
    return e;
  }

  Kind kind() const { return kind_; }
  // AlreadyExists and CrListViolation: the transaction; OutpointConflict and NullifierConflict: the
  // holder of the reservation; StakePending: the waiting payment of the same key.
  const Hash512& id() const { return id_; }
  const OutPoint& outpoint() const { return outpoint_; }                      // OutpointConflict and variants 8 to 10
  const PqcNullifier& nullifier() const { return nullifier_; }                // NullifierConflict
  // InsufficientFeeRate; SignatureHashWork: the bytes; Dust: the amount; TooHeavy: the weight
  u128 rate() const { return rate_; }
  // InsufficientFeeRate; SignatureHashWork and TooHeavy: the most; Dust: the threshold
  u128 minimum() const { return minimum_; }
  std::uint32_t output_index() const { return output_index_; }  // Dust
  const std::optional<LedgerError>& ledger_error() const { return ledger_; }  // UtxoValidation
  // CrListViolation (the reason), Threshold, StakeRefused
  const std::string& text() const { return text_; }
  std::string message() const;
  // Refused by the ledger for a signature that is missing, of a length no signer makes, or does not
  // verify: what a peer that relays honest transactions never sends.
  bool is_bad_signature() const {
    return kind_ == Kind::kUtxoValidation && ledger_ && ledger_->kind() == LedgerError::Kind::kSignatureFailure;
  }
  // What a refusal says of the transaction, and so of a peer that relayed it.
  enum class Standing : std::uint8_t {
    kNotItsOwn,     // room, a race with another transaction, a repeat: nothing of the transaction's
    kMayPassLater,  // what it is, against a state that may still change here: inputs or an anchor
                    // this node has not committed (or has spent), a lock time, a maturity
    kForGood,       // what it is, at any height: a fee, dust, a rule of the ledger, the work it asks
    kBadSignature,  // for good, and what no peer that relays honest transactions sends
  };
  Standing standing() const;
  bool operator==(const MempoolError&) const = default;

 private:
  explicit MempoolError(Kind k) : kind_(k) {}
  static MempoolError with_outpoint(Kind k, const OutPoint& o) {
    MempoolError e(k);
    e.outpoint_ = o;
    return e;
  }

  Kind kind_;
  Hash512 id_;
  OutPoint outpoint_;
  PqcNullifier nullifier_;
  u128 rate_ = 0, minimum_ = 0;
  std::uint32_t output_index_ = 0;
  std::optional<LedgerError> ledger_;
  std::string text_;
};

}  // namespace veko
