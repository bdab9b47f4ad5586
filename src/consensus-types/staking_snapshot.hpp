#pragma once
// The staking pool as its snapshot file holds it: a plain record, so the store that persists it
// needs nothing of the pool's rules. The pool converts to and from it.

#include <cstdint>
#include <optional>
#include <utility>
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
  // The two values of the optional section come last, so the five fields of every snapshot can be
  // given alone.
  StakingSnapshot(std::vector<Candidate> candidates, std::uint64_t epoch_length, std::uint64_t current_epoch,
                  ValidatorSet committee, u128 total_slashed, std::optional<std::uint64_t> covered_height = {},
                  std::optional<ValidatorSet> previous_committee = {})
      : candidates(std::move(candidates)),
        epoch_length(epoch_length),
        current_epoch(current_epoch),
        committee(std::move(committee)),
        total_slashed(total_slashed),
        covered_height(covered_height),
        previous_committee(std::move(previous_committee)) {}

  // In file order. A pool writes them ordered by validator_id, one per identifier; a file read back
  // may hold anything, and the pool keeps the last candidate of each identifier.
  std::vector<Candidate> candidates;
  std::uint64_t epoch_length = 0;
  std::uint64_t current_epoch = 0;
  ValidatorSet committee;  // member order kept: it is the leader rotation
  u128 total_slashed = 0;
  // Carried by the optional section after the last candidate; absent in files written without it
  // (or whose section is damaged). The last height whose post-commit staking step the pool
  // reflects, so a restarted node knows which steps it still owes.
  std::optional<std::uint64_t> covered_height;
  // The committee the last successful election replaced: the first certificates of an epoch may
  // still carry its signatures.
  std::optional<ValidatorSet> previous_committee;

  bool operator==(const StakingSnapshot&) const = default;
};

}  // namespace veko
