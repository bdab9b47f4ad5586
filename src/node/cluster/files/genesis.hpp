#pragma once
// The genesis block and the state after it. Every node builds the same bytes from these constants
// alone (no key, configuration or clock), so every data directory of the chain carries the same
// genesis hash, which peers compare when they meet.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "consensus-types/block.hpp"
#include "ledger/utxo_state.hpp"
#include "storage/data_dir.hpp"
#include "storage/storage_error.hpp"

namespace veko {

inline constexpr std::string_view kGenesisRecipientText = "veko_genesis_brenmar_cluster";
inline constexpr std::string_view kGenesisExtraData =
    "Veko Cluster Genesis: Maxima Criptografia, Redundancia BFT, Cero Look-Ahead Bias";
inline constexpr std::uint64_t kGenesisTimestamp = 1'792'533'600;  // 2026-10-20 22:00:00 UTC
static_assert(kGenesisExtraData.size() == 80);

// hash512 of "veko_genesis_brenmar_cluster": the coinbase recipient and the proposer.
Hash512 genesis_recipient();

struct GenesisState {
  Block block;
  UtxoState utxos;  // empty state after the coinbase at height 0
  Hash512 hash;     // the block's header hash
};

// Builds the genesis block and state in memory. The error is the caller-facing text.
[[nodiscard]] std::expected<GenesisState, std::string> build_genesis();

// Returns the genesis hash recorded in the directory's chain metadata; when there is none, builds
// the genesis and writes block, UTXO snapshot, account snapshot and chain metadata, in that order,
// and returns the new hash. Chain metadata is written last so that a directory left half-written is
// simply initialised again. Chain metadata that exists but cannot be read or fails its checks is an
// error: the directory already holds a chain, and its state must not be replaced by genesis.
[[nodiscard]] std::expected<Hash512, std::string> create_genesis(const Storage& storage);

std::string format_genesis_accounts_error(const StorageError& e);
std::string format_genesis_metadata_error(const StorageError& e);

}  // namespace veko
