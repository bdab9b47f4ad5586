#pragma once
// The staking pool as its snapshot file holds it: a plain record, so the store that persists it
// needs nothing of the pool's rules. The pool converts to and from it.

#include <cstdint>
#include <vector>

#include "common/u128.hpp"
#include "consensus-types/candidate.hpp"
#include "consensus-types/validator.hpp"

namespace veko {

// A pool rebuilt from a snapshot never runs epochs shorter than this.
inline constexpr std::uint64_t kMinEpochLength = 10;

constexpr std::uint64_t clamp_epoch_length(std::uint64_t length) {
  return length < kMinEpochLength ? kMinEpochLength : length;
}

struct StakingSnapshot {
  // In file order. A pool writes them ordered by validator_id, one per identifier; a file read back
  // may hold anything, and the pool keeps the last candidate of each identifier.
  std::vector<Candidate> candidates;
  std::uint64_t epoch_length = 0;
  std::uint64_t current_epoch = 0;
  ValidatorSet committee;  // member order kept: it is the leader rotation
  u128 total_slashed = 0;

  bool operator==(const StakingSnapshot&) const = default;
};

}  // namespace veko
