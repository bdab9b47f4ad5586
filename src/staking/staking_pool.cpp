#include "staking/staking_pool.hpp"

namespace veko {

StakingPool StakingPool::from_snapshot(StakingSnapshot snapshot) {
  StakingPool pool(std::move(snapshot.committee));
  for (auto& c : snapshot.candidates) {
    Hash512 id = c.validator_id;
    pool.candidates_.insert_or_assign(id, std::move(c));
  }
  pool.epoch_length_ = snapshot.epoch_length;
  pool.current_epoch_ = snapshot.current_epoch;
  pool.total_slashed_ = snapshot.total_slashed;
  return pool;
}

StakingSnapshot StakingPool::to_snapshot() const {
  return StakingSnapshot{candidates(), epoch_length_, current_epoch_, committee_, total_slashed_};
}

std::vector<Candidate> StakingPool::candidates() const {
  std::vector<Candidate> out;
  out.reserve(candidates_.size());
  for (const auto& [id, c] : candidates_) out.push_back(c);
  return out;
}

}  // namespace veko
