#pragma once
// The local validator's safety rules: never vote twice in a view, never vote against the certificate
// it is locked on, and never forget either across a restart. The record (SafetyState) is written to
// safety/safety_rules.bin of the data directory on every change, before the function that changed
// it returns, so before the vote that caused the change can leave the node.
//
// Not thread-safe: owned by the consensus worker and used under its mutex.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "consensus-types/block.hpp"
#include "consensus-types/qc.hpp"
#include "consensus-types/safety_state.hpp"
#include "consensus/consensus_error.hpp"
#include "storage/storage_error.hpp"

namespace veko {

// Writes the whole record into a data directory (safety/safety_rules.bin), durably.
using SafetyRecordWriter = std::function<std::expected<void, StorageError>(const std::filesystem::path& data_dir,
                                                                           const SafetyState& state)>;

// The storage's safety record writer (write_safety_state).
SafetyRecordWriter storage_safety_writer();

struct SafetyRules {
  SafetyState state;
  // Where the record lives; nothing is written when absent.
  std::optional<std::filesystem::path> data_dir;
  // How it is written; the storage's writer unless a test puts another one here.
  SafetyRecordWriter writer = storage_safety_writer();
};

// The record of a data directory, or a fresh one (no vote, genesis lock) written there at once. An
// unreadable or damaged record is Persistence: starting afresh over it would forget the last vote.
[[nodiscard]] std::expected<SafetyRules, ConsensusError> load_safety_rules(const std::filesystem::path& data_dir);

// The view a node starts in: one past the locked certificate's view, or one past the last vote when
// that is later; both saturate at the largest view instead of wrapping to 0.
std::uint64_t initial_view(const SafetyState& state);

// SafeNode: the block's view must be above the last voted view, and its justify certificate must
// certify the locked block or be newer than the lock (any justify passes a genesis lock).
[[nodiscard]] std::expected<void, ConsensusError> check_safe_node(const SafetyRules& rules, const Block& block);

// Raises the last voted view to `view` and persists; a lower or equal view changes nothing. A failed
// write keeps the new value in memory (the promise holds for this process either way) and reports
// Persistence; the caller must then not send the vote.
[[nodiscard]] std::expected<void, ConsensusError> record_vote(SafetyRules& rules, std::uint64_t view);

// Locks on `qc` when its view is above the lock's, and persists; otherwise changes nothing.
[[nodiscard]] std::expected<void, ConsensusError> update_locked_qc(SafetyRules& rules, const QuorumCertificate& qc);

// Writes the record when a data directory is set. A write failure is Persistence with the store's text.
[[nodiscard]] std::expected<void, ConsensusError> persist_safety_state(const SafetyRules& rules);

}  // namespace veko
