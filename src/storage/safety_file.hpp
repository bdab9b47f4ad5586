#pragma once
// safety/safety_rules.bin: the local validator's last voted view and locked certificate. Rewritten
// whole, and made durable, before the vote that changed it leaves the node; losing it lets the
// validator vote twice in one view.
//
// Payload (checksummed envelope): has_view u8 (0|1) | last_voted_view u64 | q u32 | locked_qc (q).

#include <expected>
#include <optional>

#include "consensus-types/safety_state.hpp"
#include "storage/data_dir.hpp"

namespace veko {

Bytes encode_safety_state(const SafetyState& state);
// Bytes after the certificate are ignored.
[[nodiscard]] std::expected<SafetyState, StorageError> decode_safety_state(ByteSpan payload);

[[nodiscard]] std::expected<void, StorageError> write_safety_state(const DataDir& dir, const SafetyState& state);

// Nothing only when the file does not exist. Start-up writes a fresh record on "nothing", so every
// other failure to look at the file is an error, never a fresh start that forgets the last vote.
[[nodiscard]] std::expected<std::optional<SafetyState>, StorageError> read_safety_state(const DataDir& dir);

}  // namespace veko
