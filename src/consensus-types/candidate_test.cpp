/*
 * Checks that each status code round-trips through from_code, code and to_string, and that codes 4
 * and 255 are refused. Also checks that clamp_epoch_length lifts anything below 10 to 10 and keeps
 * larger lengths.
 */
#include <gtest/gtest.h>

#include "consensus-types/candidate.hpp"
#include "consensus-types/staking_snapshot.hpp"

namespace veko {
namespace {

TEST(CandidateStatus, CodesAndTexts) {
  struct Case {
    std::uint8_t code;
    std::uint64_t release;
    CandidateStatus want;
    std::string text;
  };
  // Codes 0, 2 and 3 are given release 55. Equality with the factory value then shows that this
  // height is dropped for every state but Unbonding.
  const Case cases[] = {
      {0, 55, CandidateStatus::active(), "active"},
      {1, 4200, CandidateStatus::unbonding(4200), "unbonding(4200)"},
      {2, 55, CandidateStatus::unbonded(), "unbonded"},
      {3, 55, CandidateStatus::slashed(), "slashed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = CandidateStatus::from_code(c.code, c.release);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->code(), c.code);
    EXPECT_EQ(got->to_string(), c.text);
  }
  // Only Unbonding carries a release height.
  EXPECT_EQ(CandidateStatus::from_code(0, 55)->release_block(), 0u);
  EXPECT_FALSE(CandidateStatus::from_code(4));
  EXPECT_FALSE(CandidateStatus::from_code(255));
}

TEST(StakingSnapshot, ClampEpochLength) {
  EXPECT_EQ(clamp_epoch_length(0), 10u);
  EXPECT_EQ(clamp_epoch_length(9), 10u);
  EXPECT_EQ(clamp_epoch_length(10), 10u);
  EXPECT_EQ(clamp_epoch_length(1000), 1000u);
}

}  // namespace
}  // namespace veko
