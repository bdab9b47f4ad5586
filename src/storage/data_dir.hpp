#pragma once
// Layout of the data directory and the plain (unenveloped) files in it: height index files and the
// last-pruned marker. Bodies are sharded by the first four hex digits of their hash and headers and
// index files by thousands of heights, so no directory grows without bound; files an earlier
// release left in the flat layout are still found.
//
//   blocks/AB/CD/HASH.dat                      block body          (checksummed)
//   headers/GGGGGGGGG/NNNNNNNNNNNN.hdr         header by height    (checksummed)
//   heights/GGGGGGGGG/NNNNNNNNNNNN.idx         HASH as 128 hex     (plain)
//   meta/chain.meta, meta/last_pruned.meta     chain metadata, last pruned height (u64 LE, plain)
//   qcs/VVVVVVVVVVVV.qc                        certificate archive (checksummed)
//   safety/safety_rules.bin                    safety record       (checksummed)
//   accounts/ADDRESS.acc                       one account entry   (plain, read only)
//   state/...                                  ledger snapshots and write-ahead log

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "crypto-hash/hash512.hpp"
#include "storage/storage_error.hpp"

namespace veko {

using DataDir = std::filesystem::path;

// The store handle: the data directory and nothing else (no open file, no cache). Callers share it
// behind their own mutex-guarded cell and serialise writes through it.
class Storage {
 public:
  // Creates the directory and its missing parents.
  [[nodiscard]] static std::expected<Storage, StorageError> open(const DataDir& dir);
  const DataDir& dir() const { return dir_; }

 private:
  explicit Storage(DataDir dir) : dir_(std::move(dir)) {}
  DataDir dir_;
};

// Path builders (no file access).
std::filesystem::path block_file_path(const DataDir& dir, const Hash512& hash);
std::filesystem::path flat_block_file_path(const DataDir& dir, const Hash512& hash);
std::filesystem::path header_file_path(const DataDir& dir, std::uint64_t height);
std::filesystem::path flat_header_file_path(const DataDir& dir, std::uint64_t height);
std::filesystem::path height_index_path(const DataDir& dir, std::uint64_t height);
std::filesystem::path flat_height_index_path(const DataDir& dir, std::uint64_t height);
std::filesystem::path chain_meta_path(const DataDir& dir);
std::filesystem::path last_pruned_path(const DataDir& dir);
std::filesystem::path qc_file_path(const DataDir& dir, std::uint64_t view);
std::filesystem::path safety_file_path(const DataDir& dir);
// accounts/ADDRESS.acc: one account entry placed there by other means; the node never writes it.
std::filesystem::path account_file_path(const DataDir& dir, const Hash512& address);

// Lookups: the sharded path, then the flat one; the first whose metadata can be read.
std::optional<std::filesystem::path> find_block_file(const DataDir& dir, const Hash512& hash);
std::optional<std::filesystem::path> find_header_file(const DataDir& dir, std::uint64_t height);
std::optional<std::filesystem::path> find_height_index_file(const DataDir& dir, std::uint64_t height);

// Reads an index file: UTF-8 text holding 128 hex digits of either case, white space around it
// allowed. Io on a read failure; SerializationError when the text is not UTF-8 or not a hash
// ("Hash inválido en índice").
[[nodiscard]] std::expected<Hash512, StorageError> read_height_index(const std::filesystem::path& index_file);
// The block hash filed for `height`, or nothing when no index file exists for it.
[[nodiscard]] std::expected<std::optional<Hash512>, StorageError> load_height_index(const DataDir& dir, std::uint64_t height);
// Writes the index file of `height` (sharded layout, lower-case hex, no line end).
[[nodiscard]] std::expected<void, StorageError> save_height_index(const DataDir& dir, std::uint64_t height, const Hash512& hash);

// The last pruned height; nothing when there is no marker or it holds fewer than 8 bytes. Only a
// marker that truly does not exist counts as absent: any other failure to look at it is an error,
// since a missing marker restarts pruning from height 0.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, StorageError> load_last_pruned_height(const DataDir& dir);
[[nodiscard]] std::expected<void, StorageError> save_last_pruned_height(const DataDir& dir, std::uint64_t height);

}  // namespace veko
