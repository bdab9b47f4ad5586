#include <gtest/gtest.h>

#include "staking/staking_pool.hpp"

namespace veko {
namespace {

Candidate candidate(std::uint8_t id, u128 bonded, CandidateStatus status) {
  Candidate c;
  c.validator_id.bytes.fill(id);
  c.public_key = Bytes(8, id);
  c.bonded = bonded;
  c.registered_at_block = id;
  c.status = status;
  return c;
}

TEST(StakingPoolSnapshot, FromSnapshotKeepsExactlyTheGivenValues) {
  auto committee = validator_set_new({Validator::from_key(Bytes(32, 0x42), 3)});
  ASSERT_TRUE(committee);
  u128 slashed = static_cast<u128>(1) << 100;
  std::vector<Candidate> list = {
      candidate(9, 10, CandidateStatus::active()),
      candidate(2, 20, CandidateStatus::unbonding(77)),
      candidate(9, 30, CandidateStatus::slashed()),  // replaces the first one with this identifier
  };
  StakingPool pool = StakingPool::from_snapshot(StakingSnapshot{list, 12, 5, *committee, slashed});
  EXPECT_EQ(pool.epoch_length(), 12u);
  EXPECT_EQ(pool.current_epoch(), 5u);
  EXPECT_TRUE(pool.total_slashed() == slashed);
  EXPECT_EQ(pool.committee(), *committee);
  EXPECT_EQ(pool.candidates(), (std::vector<Candidate>{list[1], list[2]}));

  // What the pool hands the store is the same pool again, candidates ordered and unique.
  StakingSnapshot out = pool.to_snapshot();
  EXPECT_EQ(out, (StakingSnapshot{{list[1], list[2]}, 12, 5, *committee, slashed}));
  EXPECT_EQ(StakingPool::from_snapshot(out).to_snapshot(), out);
}

}  // namespace
}  // namespace veko
