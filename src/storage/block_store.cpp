/*
 * Stores each block as a checksummed body file keyed by hash, plus a height index naming that hash
 * and a checksummed header file keyed by height, and reads them back through the path helpers.
 * Loads by height go from the index to the body, and tell a pruned body (header still on disk)
 * apart from a missing one. Pruning walks heights forward from a persisted marker and deletes a
 * body only once its header exists, so headers stay loadable by height after their bodies are
 * gone.
 */
#include "storage/block_store.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "storage/atomic_file.hpp"

namespace veko {

std::expected<void, StorageError> store_block(const DataDir& dir, const Block& block) {
  Hash512 hash = block.header().hash();
  std::uint64_t height = block.header().height;
  VEKO_CHECK(write_checked_file(block_file_path(dir, hash), encode_block(block)));
  VEKO_CHECK(save_height_index(dir, height, hash));
  // The header is written last; a load by height that finds no header file falls back to decoding
  // the body.
  return write_checked_file(header_file_path(dir, height), encode_block_header(block.header()));
}

std::expected<Block, StorageError> load_block_by_hash(const DataDir& dir, const Hash512& hash) {
  auto file = find_block_file(dir, hash);
  if (!file) return std::unexpected(StorageError::block_not_found(hash));
  VEKO_TRY(Bytes payload, read_checked_file(*file));
  VEKO_TRY_MAP(Block block, decode_block(payload), storage_error_from_record);
  return block;
}

std::expected<Block, StorageError> load_block_by_height(const DataDir& dir, std::uint64_t height) {
  VEKO_TRY(auto hash, load_height_index(dir, height));
  // No index file at this height, so no hash is known and the all-zero hash is reported.
  if (!hash) return std::unexpected(StorageError::block_not_found(Hash512::zero()));
  if (find_block_file(dir, *hash)) return load_block_by_hash(dir, *hash);
  // The index is present but the body is not; a surviving header marks the height as pruned rather
  // than lost.
  if (find_header_file(dir, height)) return std::unexpected(StorageError::block_pruned(height));
  return std::unexpected(StorageError::block_not_found(*hash));
}

std::expected<BlockHeader, StorageError> load_header_by_height(const DataDir& dir, std::uint64_t height) {
  if (auto file = find_header_file(dir, height)) {
    VEKO_TRY(Bytes payload, read_checked_file(*file));
    VEKO_TRY_MAP(auto decoded, decode_block_header(payload), storage_error_from_record);
    // decode_block_header yields a pair and only the header is kept, so trailing bytes in the
    // header payload are accepted.
    return std::move(decoded.first);
  }
  // With no header file, the header comes from the full body, and any failure is the error
  // load_block_by_height gives.
  VEKO_TRY(Block block, load_block_by_height(dir, height));
  return block.header();
}

bool is_block_pruned(const DataDir& dir, std::uint64_t height) {
  auto hash = load_height_index(dir, height);
  // A missing index and an unreadable index both count as not pruned instead of raising an error.
  if (!hash || !*hash) return false;
  return !find_block_file(dir, **hash) && find_header_file(dir, height).has_value();
}

std::expected<PruneReport, StorageError> prune_blocks_below(const DataDir& dir, std::uint64_t limit) {
  VEKO_TRY(auto marker, load_last_pruned_height(dir));
  // A marker at the top of the range leaves nothing to visit (and must not wrap to 0).
  if (marker && *marker == std::numeric_limits<std::uint64_t>::max()) return PruneReport{0, limit};
  // Example: marker 3 and limit 4 give start 4, which returns below without rewriting the marker.
  // No marker with limit 0 also returns there, so limit − 1 is never computed as a wrap.
  std::uint64_t start = marker ? *marker + 1 : 0;
  if (start >= limit) return PruneReport{0, limit};

  PruneReport report{0, limit};
  for (std::uint64_t h = start; h < limit; ++h) {
    auto index = find_height_index_file(dir, h);
    // Heights with no index, an unreadable index or no body are passed over here, and the marker
    // still moves past them at the end.
    if (!index) continue;
    auto hash = read_height_index(*index);
    if (!hash) continue;
    auto body = find_block_file(dir, *hash);
    if (!body) continue;
    if (!find_header_file(dir, h)) {
      // The header is the only record of this height once the body is gone: rebuild it first.
      if (auto block = load_block_by_hash(dir, *hash)) {
        (void)write_checked_file(header_file_path(dir, h), encode_block_header(block->header()));
      }
    }
    // Checked again because the rebuild can fail, for example on a damaged body, and then the body
    // is kept.
    if (!find_header_file(dir, h)) continue;
    // Only successful unlinks are counted in the report.
    if (::unlink(body->c_str()) == 0) ++report.blocks_pruned;
  }
  // The marker becomes limit − 1 whatever was skipped, so the next run starts exactly at limit.
  VEKO_CHECK(save_last_pruned_height(dir, limit - 1));
  return report;
}

std::expected<PruneReport, StorageError> apply_retention_pruning(const Storage& storage, std::uint64_t committed_height,
                                                                 const PruningConfig& config) {
  // Example: retention 900 with committed height 1000 prunes below 100; committed 900 or less
  // prunes nothing.
  if (config.mode != PruningMode::kPruning || config.retention_blocks >= committed_height) return PruneReport{};
  return prune_blocks_below(storage.dir(), committed_height - config.retention_blocks);
}

std::string prune_report_line(const PruneReport& report) {
  return fmt::format("  [Poda 31 Días] Bloques anteriores a #{} podados ({} bloques liberados). Cabeceras preservadas.",
                     report.below_height, report.blocks_pruned);
}

}  // namespace veko
