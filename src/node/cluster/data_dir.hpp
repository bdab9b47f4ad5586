#pragma once
// Turning a data directory into a store handle and the ledger state it holds, for the daemon, `init`,
// `run` and the cluster layout.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "ledger/utxo_state.hpp"
#include "monetary/emission.hpp"
#include "storage/data_dir.hpp"
#include "storage/storage_error.hpp"

namespace veko {

// Block replay pays no subsidy after the emission horizon.
static_assert(kEmissionHorizon == 187'920'000);

// Creates the directory and its missing parents (an existing one is fine) and nothing else.
std::expected<Storage, StorageError> open_data_dir(std::string_view dir);
std::expected<Storage, StorageError> open_data_dir(const std::filesystem::path& dir);

struct LoadedUtxoState {
  UtxoState state;
  // Height of the newest block the state includes: the snapshot's, raised by every block the log
  // replayed.
  std::uint64_t covered_height = 0;
};

// The snapshot (empty state when there is none), then every intact record of the write-ahead log
// applied over it. The first storage error is returned as it is.
std::expected<LoadedUtxoState, StorageError> load_utxo_state(const Storage& storage);

}  // namespace veko
