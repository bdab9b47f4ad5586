#pragma once
// Block bodies by hash, headers and height index by height, and retention pruning of old bodies.
// Every call is a synchronous file operation on the data directory; no state is kept in memory.
// Callers hold the store handle's mutex around each call.
//
// Write order of store_block is body, index, header: a crash in between leaves a body that cannot
// be found by height, or a body and index without header (loads fall back to the body). Pruning
// deletes a body only once a header for its height is on disk, so a header outlives its body.

#include <cstdint>
#include <expected>

#include "consensus-types/block_records.hpp"
#include "consensus-types/pruning_config.hpp"
#include "storage/data_dir.hpp"
#include "storage/records.hpp"

namespace veko {

struct PruneReport {
  std::uint64_t blocks_pruned = 0;  // body files deleted by this run
  std::uint64_t below_height = 0;   // every height below it has been visited; 0 in the empty report

  bool operator==(const PruneReport&) const = default;
};

[[nodiscard]] std::expected<void, StorageError> store_block(const DataDir& dir, const Block& block);

// BlockNotFound(hash) when no body file exists. The loaded block's hash is not compared with `hash`.
[[nodiscard]] std::expected<Block, StorageError> load_block_by_hash(const DataDir& dir, const Hash512& hash);

// BlockNotFound with the all-zero hash when no index exists for the height; BlockPruned(height)
// when the body is gone but its header stays; BlockNotFound(hash) when both are gone.
[[nodiscard]] std::expected<Block, StorageError> load_block_by_height(const DataDir& dir, std::uint64_t height);

// From the header file, else from the body.
[[nodiscard]] std::expected<BlockHeader, StorageError> load_header_by_height(const DataDir& dir, std::uint64_t height);

// True only when the height's index names a hash whose body is gone while its header stays.
bool is_block_pruned(const DataDir& dir, std::uint64_t height);

// Deletes the bodies of heights from (marker + 1) up to limit − 1 whose header is on disk (a
// missing header is first rebuilt from the body), then moves the marker to limit − 1. Nothing
// inside the walk stops it: an unreadable height is skipped for good.
[[nodiscard]] std::expected<PruneReport, StorageError> prune_blocks_below(const DataDir& dir, std::uint64_t limit);

// In the pruning mode with more than `retention_blocks` committed, prunes below
// committed_height − retention_blocks; otherwise the empty report, touching no file.
[[nodiscard]] std::expected<PruneReport, StorageError> apply_retention_pruning(const Storage& storage, std::uint64_t committed_height,
                                                                               const PruningConfig& config);

// "  [Poda 31 Días] Bloques anteriores a #{} podados ({} bloques liberados). Cabeceras preservadas."
std::string prune_report_line(const PruneReport& report);

}  // namespace veko
