#pragma once
// pending/HASH.dat in the data directory: every block this node voted for or adopted and has not
// yet seen committed, in the checksummed envelope around its block record (HASH the block hash in
// lower-case hexadecimal). The stored certificate that a restart begins from names such a block,
// which only this folder still holds after a crash. Kept apart from blocks/ so that nothing that
// reads committed blocks (the block loaders, the JSON-RPC server) ever sees an uncommitted one.

#include <expected>
#include <filesystem>
#include <vector>

#include "consensus-types/block.hpp"
#include "storage/data_dir.hpp"
#include "storage/storage_error.hpp"

namespace veko {

std::filesystem::path pending_dir_path(const DataDir& dir);
std::filesystem::path pending_block_path(const DataDir& dir, const Hash512& hash);

// What this node wrote into one pending file: the block (a copy shares its transactions), and the
// checksum and length of its record, which are the envelope's.
struct PendingWrite {
  Block block;
  Hash512 digest;
  std::size_t size = 0;
};

// Written whole (temporary file, flush, rename, folder flush) before the function returns.
[[nodiscard]] std::expected<PendingWrite, StorageError> save_pending_block(const DataDir& dir, const Block& block);

// Removes the file of one block; a missing file or a failed removal is no error (a stale file is
// dropped at the next restart).
void remove_pending_block(const DataDir& dir, const Hash512& hash);

// The body file of a committed block (blocks/..., as store_block names it), made from the block's
// pending file when that holds exactly this block's record (its envelope's checksum and length):
// both are the envelope around encode_block, so the pending file gets a second name and the bytes
// are not written again. Otherwise, or where the link fails, the record is written anew. Durable
// when it returns, as store_block's write of the body. `written`, what this node wrote into a
// pending file of this hash, spares encoding and hashing the block again to recognise its file
// when it holds this very block (equal in every field, signatures included).
[[nodiscard]] std::expected<void, StorageError> store_block_body(const DataDir& dir, const Block& block,
                                                                 const PendingWrite* written = nullptr);

struct PendingScan {
  std::vector<Block> blocks;                  // files that decode to the block their name gives
  std::vector<std::filesystem::path> unusable;  // damaged, foreign or misnamed files
};

// Every file in pending/. A file is usable only when its envelope checks, its record decodes to a
// block with at least one transaction and the block's hash is the one in its name; the folder is
// written by this node alone, so anything else is a damaged or foreign file.
PendingScan scan_pending_blocks(const DataDir& dir);

}  // namespace veko
