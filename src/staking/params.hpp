#pragma once
// The fixed numbers of staking. Every node must use the same values: they decide who is eligible,
// when stake comes back and how large a committee is.

#include <cstdint>

#include "common/u128.hpp"
#include "types/amount.hpp"

namespace veko {

// 10,000 VEKO: the least first deposit or re-registration, and the least bond that makes a
// candidate eligible for the committee and counted in the total bonded stake.
inline constexpr u128 kMinStake = 10'000 * kBrenmarPerVeko;

// Blocks between an unbonding request and the release of the stake.
inline constexpr std::uint64_t kUnbondingDelay = 3600;

// Least number of eligible candidates for an election, and least committee size.
inline constexpr std::uint64_t kMinCommittee = 4;

}  // namespace veko
