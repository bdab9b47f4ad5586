#pragma once
// The ledger-state files of the data directory (all under state/) and the directory flushes that
// make their creation, replacement and removal survive a power loss.
//
//   state/utxo_set.snapshot   UTXO set and shielded pool        (checksummed)
//   state/utxo.wal            blocks committed since that image  (plain, record by record)
//   state/accounts.snapshot   account balances                   (checksummed)
//   state/staking.snapshot    staking pool                       (checksummed)

#include <expected>
#include <filesystem>

#include "storage/atomic_file.hpp"
#include "storage/data_dir.hpp"
#include "storage/storage_error.hpp"

namespace veko {

std::filesystem::path state_dir_path(const DataDir& dir);
std::filesystem::path utxo_snapshot_path(const DataDir& dir);
std::filesystem::path utxo_wal_path(const DataDir& dir);
std::filesystem::path accounts_snapshot_path(const DataDir& dir);
std::filesystem::path staking_snapshot_path(const DataDir& dir);

// Creates state/ (and the data directory) when missing, flushing each parent whose entries changed.
[[nodiscard]] std::expected<void, StorageError> ensure_state_dir(const DataDir& dir);

}  // namespace veko
