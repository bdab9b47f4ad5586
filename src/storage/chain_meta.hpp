#pragma once
// meta/chain.meta: where the chain stands (newest certificate, genesis hash, committed height,
// highest view), rewritten whole after every commit.
//
// Payload (checksummed envelope): genesis_hash (64) | height u64 | view u64 | q u32 | highest_qc (q).

#include <cstdint>
#include <expected>
#include <optional>

#include "storage/data_dir.hpp"
#include "storage/records.hpp"

namespace veko {

struct ChainMeta {
  QuorumCertificate highest_qc;
  Hash512 genesis_hash;
  std::uint64_t height = 0;
  std::uint64_t view = 0;

  bool operator==(const ChainMeta&) const = default;
};

Bytes encode_chain_meta(const ChainMeta& meta);
// Bytes after the certificate are ignored.
[[nodiscard]] std::expected<ChainMeta, StorageError> decode_chain_meta(ByteSpan payload);

[[nodiscard]] std::expected<void, StorageError> save_chain_meta(const DataDir& dir, const ChainMeta& meta);

// Nothing only when the file does not exist. Any other failure, a directory that cannot be looked
// into included, is an error: genesis creation builds a new chain on "nothing", so a damaged or
// unreadable file must never pass for a fresh data directory.
[[nodiscard]] std::expected<std::optional<ChainMeta>, StorageError> load_chain_meta(const DataDir& dir);

// The genesis hash a commit writes into the chain.meta it replaces: the one recorded in that file.
// When the file cannot be read, `node_genesis` (the hash the node started with); without one the
// read's error, so the commit fails rather than record an all-zero genesis hash that the next
// start-up would take for the chain's identity. A file that does not exist (no genesis was ever
// recorded) gives `node_genesis`, else the all-zero hash.
[[nodiscard]] std::expected<Hash512, StorageError> carried_genesis_hash(const DataDir& dir, const std::optional<Hash512>& node_genesis);

}  // namespace veko
