#pragma once
// state/staking.snapshot: the staking pool (epoch counters, slashed total, committee, candidates).
//
// Payload (checksummed envelope), little-endian:
//   magic u32 0x53544B31 ("1KTS") | current_epoch u64 | epoch_length u64 | total_slashed u128 |
//   n u32 | n × (validator_id 64 | weight u64 | key_len u32 | key) |
//   m u32 | m × (validator_id 64 | key_len u32 | key | bonded u128 | registered_at u64 |
//                status u8 (0 active, 1 unbonding, 2 unbonded, 3 slashed) | [release_block u64 if 1])
// Then, optionally: tag "VSX1" (u32 0x31585356) | covered_height u64 | k u32 | k committee entries
// (the previous committee; none when k is 0). Readers that stop after the last candidate ignore it;
// a missing or malformed section reads as both values absent. Bytes after it are ignored.

#include <cstdint>
#include <expected>
#include <optional>

#include "common/bytes.hpp"
#include "consensus-types/staking_snapshot.hpp"
#include "storage/data_dir.hpp"
#include "storage/storage_error.hpp"

namespace veko {

inline constexpr std::uint32_t kStakingSnapshotMagic = 0x53544B31;
inline constexpr std::uint32_t kStakingProgressTag = 0x31585356;  // the bytes "VSX1"

// Candidates are written in the record's order; the optional section only when the record has a
// covered height.
Bytes encode_staking_snapshot(const StakingSnapshot& snapshot);
// The epoch length comes back raised to at least 10; candidates in file order.
[[nodiscard]] std::expected<StakingSnapshot, StorageError> decode_staking_snapshot(ByteSpan payload);

[[nodiscard]] std::expected<void, StorageError> save_staking_snapshot(const DataDir& dir, const StakingSnapshot& snapshot);
// Nothing when the file is not there.
[[nodiscard]] std::expected<std::optional<StakingSnapshot>, StorageError> load_staking_snapshot(const DataDir& dir);

}  // namespace veko
