#pragma once
// The staking pool: candidates with their bonds and states, the committee of the current epoch,
// the epoch counters and the stake slashed so far. This holds the snapshot side of the pool (what
// staking.snapshot stores and rebuilds); deposits, unbonding, slashing and elections build on it.

#include <cstdint>
#include <map>
#include <vector>

#include "consensus-types/candidate.hpp"
#include "consensus-types/staking_snapshot.hpp"
#include "consensus-types/validator.hpp"

namespace veko {

class StakingPool {
 public:
  // Exactly these values; candidates are inserted by validator_id in list order, a later one with
  // the same identifier replacing the earlier.
  static StakingPool from_snapshot(StakingSnapshot snapshot);
  // The record the snapshot file stores: candidates by validator_id, one per identifier.
  StakingSnapshot to_snapshot() const;

  // A copy of every candidate, in the map's order (by validator_id), unfiltered.
  std::vector<Candidate> candidates() const;

  std::uint64_t current_epoch() const { return current_epoch_; }
  std::uint64_t epoch_length() const { return epoch_length_; }
  u128 total_slashed() const { return total_slashed_; }
  const ValidatorSet& committee() const { return committee_; }

 private:
  StakingPool(ValidatorSet committee) : committee_(std::move(committee)) {}

  std::map<Hash512, Candidate> candidates_;
  ValidatorSet committee_;
  std::uint64_t epoch_length_ = 0;
  std::uint64_t current_epoch_ = 0;
  u128 total_slashed_ = 0;
};

}  // namespace veko
