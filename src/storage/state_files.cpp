/*
 * Derives every ledger-state file path from the data directory under one state/ subdirectory.
 * ensure_state_dir creates that subdirectory through create_directories_durably.
 */
#include "storage/state_files.hpp"

#include "storage/atomic_file.hpp"

namespace veko {

std::filesystem::path state_dir_path(const DataDir& dir) { return dir / "state"; }
std::filesystem::path utxo_snapshot_path(const DataDir& dir) { return state_dir_path(dir) / "utxo_set.snapshot"; }
std::filesystem::path utxo_wal_path(const DataDir& dir) { return state_dir_path(dir) / "utxo.wal"; }
std::filesystem::path accounts_snapshot_path(const DataDir& dir) { return state_dir_path(dir) / "accounts.snapshot"; }
std::filesystem::path staking_snapshot_path(const DataDir& dir) { return state_dir_path(dir) / "staking.snapshot"; }

std::expected<void, StorageError> ensure_state_dir(const DataDir& dir) {
  return create_directories_durably(state_dir_path(dir));
}

}  // namespace veko
