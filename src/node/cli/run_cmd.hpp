#pragma once
// `run [DATA_DIR] [N]`: N rounds of leader rotation over a committee of three fresh ML-DSA-87
// validators of which this process holds the first; a round it leads builds, applies and stores a
// block through the node service, the others only move to the next view.

#include <cstdint>
#include <string_view>

namespace veko {

// The first block's timestamp base: round r uses kRunTimestampBase + 2r.
inline constexpr std::uint64_t kRunTimestampBase = 1'792'533'600;
// The emission horizon handed to the node service.
inline constexpr std::uint64_t kRunEmissionHorizon = 1'000'000;

void run_cmd(std::string_view data_dir, std::uint64_t rounds);

}  // namespace veko
