#include "staking/staking_pool.hpp"

namespace veko {

StakingPool StakingPool::from_snapshot(std::vector<Candidate> candidates, std::uint64_t epoch_length,
                                       std::uint64_t current_epoch, ValidatorSet committee, u128 total_slashed) {
  StakingPool pool(std::move(committee));
  for (auto& c : candidates) {
    Hash512 id = c.validator_id;
    pool.candidates_.insert_or_assign(id, std::move(c));
  }
  pool.epoch_length_ = epoch_length;
  pool.current_epoch_ = current_epoch;
  pool.total_slashed_ = total_slashed;
  return pool;
}

std::vector<Candidate> StakingPool::candidates() const {
  std::vector<Candidate> out;
  out.reserve(candidates_.size());
  for (const auto& [id, c] : candidates_) out.push_back(c);
  return out;
}

}  // namespace veko
