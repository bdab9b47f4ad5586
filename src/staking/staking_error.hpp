#pragma once
// The error of every staking pool operation and of the committee election.

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/u128.hpp"
#include "crypto-hash/hash512.hpp"

namespace veko {

class StakingError {
 public:
  // The order is the variants' numbering; keep it.
  enum class Kind : std::uint8_t {
    kInsufficientStake,
    kAlreadyRegistered,
    kNotFound,
    kSlashed,
    kAlreadyUnbonding,
    kNotUnbonding,
    kUnbondingNotMature,
    kInvalidEvidence,
    kInsufficientValidators,
    kOverflow,
  };

  static StakingError insufficient_stake(u128 amount, u128 minimum);
  static StakingError already_registered(const Hash512& id) { return with_id(Kind::kAlreadyRegistered, id); }
  static StakingError not_found(const Hash512& id) { return with_id(Kind::kNotFound, id); }
  static StakingError slashed(const Hash512& id) { return with_id(Kind::kSlashed, id); }
  static StakingError already_unbonding(const Hash512& id) { return with_id(Kind::kAlreadyUnbonding, id); }
  static StakingError not_unbonding(const Hash512& id) { return with_id(Kind::kNotUnbonding, id); }
  // Kept for the error's numbering: release waits for maturity, so no operation raises it.
  static StakingError unbonding_not_mature(std::uint64_t current_block, std::uint64_t release_block);
  static StakingError invalid_evidence(std::string text);
  static StakingError insufficient_validators(std::uint64_t count, std::uint64_t minimum);
  static StakingError overflow() { return StakingError(Kind::kOverflow); }

  Kind kind() const { return kind_; }
  // AlreadyRegistered, NotFound, Slashed, AlreadyUnbonding, NotUnbonding.
  const Hash512& id() const { return id_; }
  // InsufficientStake: amount and minimum.
  u128 amount() const { return amounts_[0]; }
  u128 minimum_stake() const { return amounts_[1]; }
  // UnbondingNotMature: current and release block; InsufficientValidators: count and minimum.
  std::uint64_t first() const { return counts_[0]; }
  std::uint64_t second() const { return counts_[1]; }
  const std::string& text() const { return text_; }  // InvalidEvidence

  std::string message() const;
  bool operator==(const StakingError&) const = default;

 private:
  explicit StakingError(Kind k) : kind_(k) {}
  static StakingError with_id(Kind k, const Hash512& id) {
    StakingError e(k);
    e.id_ = id;
    return e;
  }
  Kind kind_;
  Hash512 id_{};
  u128 amounts_[2] = {0, 0};
  std::uint64_t counts_[2] = {0, 0};
  std::string text_;
};

}  // namespace veko
