#pragma once
// Turning a data directory into a store handle, for the daemon, `init`, `run` and the cluster layout.
// The ledger state in it is loaded with load_utxo_state (storage/utxo_store.hpp): the snapshot, then
// the write-ahead log over it, with the height the result covers.

#include <expected>
#include <filesystem>
#include <string_view>

#include "storage/data_dir.hpp"
#include "storage/storage_error.hpp"

namespace veko {

// Creates the directory and its missing parents (an existing one is fine) and nothing else.
[[nodiscard]] std::expected<Storage, StorageError> open_data_dir(std::string_view dir);
[[nodiscard]] std::expected<Storage, StorageError> open_data_dir(const std::filesystem::path& dir);

}  // namespace veko
