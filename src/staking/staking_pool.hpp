#pragma once
// The staking pool: candidates with their bonds and states, the committee of the current epoch,
// the epoch counters and the stake slashed so far. Stake moves through ordinary transactions (the
// post-commit step turns outputs to the reserve and unbond addresses into calls here); every
// committee after genesis comes from transition_epoch.
//
// Pure logic: no lock, no I/O. The node keeps the pool in one mutex-guarded cell; every refusal
// leaves the pool exactly as it was.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/u128.hpp"
#include "consensus-types/candidate.hpp"
#include "consensus-types/staking_snapshot.hpp"
#include "consensus-types/validator.hpp"
#include "crypto-hash/hash512.hpp"
#include "ledger/staking_addresses.hpp"
#include "staking/evidence.hpp"
#include "staking/params.hpp"
#include "staking/staking_error.hpp"

namespace veko {

// An epoch number, shown as "Época #3".
struct Epoch {
  std::uint64_t value = 0;
  std::string to_string() const;
  auto operator<=>(const Epoch&) const = default;
};

// Stake handed back at maturity; the caller pays it as a new unspent output.
struct StakeRelease {
  Hash512 validator_id;
  u128 amount = 0;
  bool operator==(const StakeRelease&) const = default;
};

// Heights lo..hi, both included.
struct HeightRange {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  bool operator==(const HeightRange&) const = default;
};

class StakingPool {
 public:
  // Genesis: every member becomes an Active candidate bonded with the minimum stake whatever its
  // weight, registered at 0; the committee is the given set; epoch 0, nothing slashed.
  static StakingPool create(const ValidatorSet& genesis_committee, std::uint64_t epoch_length);

  // Exactly these values; candidates are inserted by validator_id in list order, a later one with
  // the same identifier replacing the earlier. Identifiers are taken as given.
  static StakingPool from_snapshot(StakingSnapshot snapshot);
  // The record the snapshot file stores: candidates by validator_id, one per identifier.
  StakingSnapshot to_snapshot() const;

  // A copy of every candidate, unfiltered, in no order a caller may rely on.
  std::vector<Candidate> candidates() const;
  // The candidate with this identifier, or nullptr; valid until the pool changes.
  const Candidate* find(const Hash512& validator_id) const;

  // Checks in order: amount below the minimum; an empty key or one whose hash512 is not `id`
  // (InvalidEvidence); an existing Slashed (Slashed) or Active/Unbonding (AlreadyRegistered)
  // candidate. An Unbonded one is replaced by the fresh record.
  [[nodiscard]] std::expected<void, StakingError> register_candidate(const Hash512& id, ByteSpan public_key,
                                                                     u128 amount, std::uint64_t height);
  // For the key's identifier: unknown registers; Unbonded re-registers with at least the minimum;
  // Slashed and Unbonding refuse; Active adds the amount (no minimum for a top-up; a sum past
  // 2^128 - 1 is Overflow).
  [[nodiscard]] std::expected<void, StakingError> deposit(ByteSpan public_key, u128 amount, std::uint64_t height);
  // Active -> Unbonding with release at height + 3600 (saturating). The bond stays until release.
  [[nodiscard]] std::expected<void, StakingError> begin_unbonding(const Hash512& id, std::uint64_t height);
  // The verdict the post-commit step would give `payments` of `public_key` were they next in a
  // block: each deposit as deposit() and each unbond signal as begin_unbonding() would take it,
  // each after the ones before it. The first refusal, if any; the pool is not changed.
  [[nodiscard]] std::expected<void, StakingError> check_payments(ByteSpan public_key,
                                                                 std::span<const StakePayment> payments) const;

  // Every Unbonding candidate with release_block <= height and a non-zero bond becomes Unbonded
  // with bond 0; their stakes are returned sorted by validator identifier, ascending. The order is
  // part of consensus: the caller numbers the payouts by it, so it must not follow container order.
  std::vector<StakeRelease> release_matured(std::uint64_t height);
  // What release_matured(height) would return, without changing the pool, leaving out the
  // identifiers in `already_released` (stakes the caller has paid from this same pool state).
  std::vector<StakeRelease> matured_releases(std::uint64_t height, std::span<const Hash512> already_released = {}) const;

  // Only Unbonded and Slashed candidates can be removed; the identifier is unknown afterwards.
  [[nodiscard]] std::expected<Candidate, StakingError> remove_candidate(const Hash512& id);

  // Takes the whole bond of an Active or Unbonding candidate after checking the evidence again
  // against that candidate and its stored key; returns the amount taken. Nothing is paid out.
  [[nodiscard]] std::expected<u128, StakingError> slash(const EquivocationEvidence& evidence);

  // Sum of the bonds of Active candidates with at least the minimum stake, saturating.
  u128 total_bonded_stake() const;
  // How many candidates an election would find eligible (Active, at least the minimum stake); the
  // post-commit step sizes the committee by it without copying every candidate's key.
  std::size_t eligible_count() const;

  // At a height that is a positive multiple of the epoch length (0 taken as 1) whose epoch is above
  // the current one: elects a committee with the beacon seed of that epoch over `header_hashes`.
  // Success enters the epoch, keeps the replaced committee as the previous one and returns the new
  // set; nothing (no transition) at any other height; an election error leaves the pool unchanged.
  [[nodiscard]] std::expected<std::optional<ValidatorSet>, StakingError> transition_epoch(
      std::uint64_t height, std::span<const Hash512> header_hashes, std::uint64_t committee_size);

  // The heights whose header hashes feed the beacon of a transition at `height`: from 0 in epoch 0
  // (from 1 when E is 1), else from (current_epoch - 1) * E + 2 (E the epoch length, 0 taken as 1),
  // up to `height`. It is the window a node that never restarted has gathered block by block since
  // the last election, stated as heights so that a restarted node reads the same headers from
  // storage and draws the same seed. lo may exceed hi only at heights where no transition happens.
  HeightRange beacon_window(std::uint64_t height) const;

  std::uint64_t current_epoch() const { return current_epoch_; }
  std::uint64_t epoch_length() const { return epoch_length_; }
  u128 total_slashed() const { return total_slashed_; }
  const ValidatorSet& committee() const { return committee_; }
  // The committee the last successful election replaced: certificates of the first views of an
  // epoch may still be signed by it.
  const std::optional<ValidatorSet>& previous_committee() const { return previous_committee_; }
  // The last height whose post-commit staking step this pool reflects; set by that step.
  std::optional<std::uint64_t> covered_height() const { return covered_height_; }
  void set_covered_height(std::uint64_t height) { covered_height_ = height; }

 private:
  explicit StakingPool(ValidatorSet committee) : committee_(std::move(committee)) {}

  // Ordered by identifier, so that walks over the pool are the same on every node.
  std::map<Hash512, Candidate> candidates_;
  ValidatorSet committee_;
  std::optional<ValidatorSet> previous_committee_;
  std::optional<std::uint64_t> covered_height_;
  std::uint64_t epoch_length_ = 0;
  std::uint64_t current_epoch_ = 0;
  u128 total_slashed_ = 0;
};

// The pool's check_payments as the mempool asks it, the refusal given as its text. It reads `pool`
// whenever it is called: call it only while the pool's cell is held.
StakeRules stake_rules(const StakingPool& pool);

}  // namespace veko

template <>
struct fmt::formatter<veko::Epoch, char> : fmt::formatter<std::string_view, char> {
  template <typename Ctx>
  auto format(const veko::Epoch& e, Ctx& ctx) const {
    std::string text = e.to_string();
    return fmt::formatter<std::string_view, char>::format(std::string_view(text), ctx);
  }
};
