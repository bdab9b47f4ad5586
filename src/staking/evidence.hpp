#pragma once
// Proof that a validator voted for two different blocks in one view.

#include <expected>

#include "consensus-types/qc.hpp"
#include "consensus-types/validator.hpp"
#include "staking/staking_error.hpp"

namespace veko {

struct EquivocationEvidence {
  Vote vote1;
  Vote vote2;
  Hash512 offender;  // the voter of vote1

  // Checks, in this order, each failure InvalidEvidence: the same voter, the same view, different
  // blocks, vote1 then vote2 verified against the set. StakingPool::slash checks the votes again
  // against the candidate's own stored key, so a record built by hand cannot slash anyone.
  [[nodiscard]] static std::expected<EquivocationEvidence, StakingError> create(Vote vote1, Vote vote2,
                                                                              const ValidatorSet& set);
};

}  // namespace veko
