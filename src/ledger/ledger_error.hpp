/*
 * Carries one ledger failure as a Kind plus a fixed set of payload fields. Each static factory
 * sets the kind and fills only the fields that kind reports, and every other field keeps its
 * default. Because of that, the defaulted equality in effect compares the kind and its own
 * payload. Callers read the payload through the accessors and get readable text from message().
 */
#pragma once
// The error of every ledger state transition and account operation.

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/u128.hpp"
#include "crypto-hash/hash512.hpp"
#include "crypto-zk/zk_error.hpp"
#include "tx/transaction.hpp"

namespace veko {

// Only the factories can build one, because the constructor from a Kind is private and there is no
// default constructor.
class LedgerError {
 public:
  // The order is the variants' numbering; keep it.
  enum class Kind : std::uint8_t {
    kUtxoNotFound,
    kDoubleSpend,
    kInsufficientFunds,
    kInvalidFee,
    kExcessiveSubsidy,
    kPublicKeyMismatch,
    kSignatureFailure,
    kImmatureCoinbase,
    kCoinbaseRule,
    kZkFailure,
    kMonetary,
    kNullifierSpent,
    kInvalidMembershipProof,
    kUnknownAnchor,
    kPrivacyPolicy,
    kAccountNotFound,
    kInsufficientBalance,
    kInvalidNonce,
    kBalanceOverflow,
    kAccountSerialization,
    kTimeLocked,
  };

  static LedgerError utxo_not_found(const OutPoint& o) { return with_outpoint(Kind::kUtxoNotFound, o); }
  static LedgerError double_spend(const OutPoint& o) { return with_outpoint(Kind::kDoubleSpend, o); }
  static LedgerError insufficient_funds(u128 inputs, u128 outputs) {
    return with_amounts(Kind::kInsufficientFunds, inputs, outputs);
  }
  static LedgerError invalid_fee() { return LedgerError(Kind::kInvalidFee); }
  static LedgerError excessive_subsidy(u128 claimed, u128 allowed) {
    return with_amounts(Kind::kExcessiveSubsidy, claimed, allowed);
  }
  static LedgerError public_key_mismatch() { return LedgerError(Kind::kPublicKeyMismatch); }
  static LedgerError signature_failure(std::string text) { return with_text(Kind::kSignatureFailure, std::move(text)); }
  static LedgerError immature_coinbase(std::uint64_t created, std::uint64_t current, std::uint64_t maturity) {
    LedgerError e(Kind::kImmatureCoinbase);
    e.n_[0] = created;
    e.n_[1] = current;
    e.n_[2] = maturity;
    return e;
  }
  static LedgerError coinbase_rule() { return LedgerError(Kind::kCoinbaseRule); }
  static LedgerError zk_failure(std::string text) { return with_text(Kind::kZkFailure, std::move(text)); }
  static LedgerError monetary(std::string text) { return with_text(Kind::kMonetary, std::move(text)); }
  static LedgerError nullifier_spent(const PqcNullifier& n) {
    LedgerError e(Kind::kNullifierSpent);
    // The nullifier's bytes go into hash_, so hash() returns them for this kind just as it does
    // for the two hash kinds; kind() tells them apart.
    e.hash_.bytes = n.bytes;
    return e;
  }
  static LedgerError invalid_membership_proof(std::string text) {
    return with_text(Kind::kInvalidMembershipProof, std::move(text));
  }
  static LedgerError unknown_anchor(const Hash512& anchor) { return with_hash(Kind::kUnknownAnchor, anchor); }
  static LedgerError privacy_policy() { return LedgerError(Kind::kPrivacyPolicy); }
  static LedgerError account_not_found(const Hash512& address) { return with_hash(Kind::kAccountNotFound, address); }
  static LedgerError insufficient_balance(u128 available, u128 required) {
    return with_amounts(Kind::kInsufficientBalance, available, required);
  }
  static LedgerError invalid_nonce(std::uint64_t expected, std::uint64_t received) {
    LedgerError e(Kind::kInvalidNonce);
    e.n_[0] = expected;
    e.n_[1] = received;
    return e;
  }
  static LedgerError balance_overflow() { return LedgerError(Kind::kBalanceOverflow); }
  static LedgerError account_serialization(std::string text) {
    return with_text(Kind::kAccountSerialization, std::move(text));
  }
  static LedgerError time_locked(std::uint64_t lock_time, std::uint64_t height) {
    LedgerError e(Kind::kTimeLocked);
    e.n_[0] = lock_time;
    e.n_[1] = height;
    return e;
  }

  Kind kind() const { return kind_; }
  // For any other kind this returns the default-constructed outpoint.
  const OutPoint& outpoint() const { return outpoint_; }  // UtxoNotFound, DoubleSpend
  // InsufficientFunds (inputs, outputs), ExcessiveSubsidy (claimed, allowed),
  // InsufficientBalance (available, required).
  u128 first_amount() const { return a_[0]; }
  u128 second_amount() const { return a_[1]; }
  // ImmatureCoinbase (created, current, maturity), InvalidNonce (expected, received),
  // TimeLocked (lock_time, height).
  std::uint64_t number(std::size_t i) const { return n_[i]; }
  // NullifierSpent (the nullifier's bytes), UnknownAnchor, AccountNotFound.
  const Hash512& hash() const { return hash_; }
  // Empty for kinds without text.
  const std::string& text() const { return text_; }  // the five text variants
  std::string message() const;
  // Compares every field. Unused fields stay at their defaults, so two errors of one kind are
  // equal exactly when their payloads are.
  bool operator==(const LedgerError&) const = default;

 private:
  explicit LedgerError(Kind k) : kind_(k) {}
  // Each of the with_* helpers below sets one payload group on a fresh error of the given kind.
  static LedgerError with_outpoint(Kind k, const OutPoint& o) {
    LedgerError e(k);
    e.outpoint_ = o;
    return e;
  }
  // a is reported first and b second: inputs/outputs, claimed/allowed, available/required.
  static LedgerError with_amounts(Kind k, u128 a, u128 b) {
    LedgerError e(k);
    e.a_[0] = a;
    e.a_[1] = b;
    return e;
  }
  // The text is taken by value and moved in, so a caller passing a temporary pays no copy.
  static LedgerError with_text(Kind k, std::string text) {
    LedgerError e(k);
    e.text_ = std::move(text);
    return e;
  }
  static LedgerError with_hash(Kind k, const Hash512& h) {
    LedgerError e(k);
    e.hash_ = h;
    return e;
  }

  // Set by every constructor; the remaining fields have defaults.
  Kind kind_;
  OutPoint outpoint_;
  // Both amounts start at zero, which is what the amount accessors return for kinds that carry
  // none.
  u128 a_[2] = {0, 0};
  // invalid_nonce and time_locked fill only two of the three slots and leave n_[2] at 0.
  std::uint64_t n_[3] = {0, 0, 0};
  Hash512 hash_;
  std::string text_;
};

}  // namespace veko
