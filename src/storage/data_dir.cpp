/*
 * Maps each kind of stored record to its path under the data directory, and reads and writes the
 * small unchecksummed records: the height index and the last-pruned marker. Blocks, headers and
 * index files each have a nested path and a flat path; the find_* helpers try the nested one first
 * and return whichever exists. Heights are grouped a thousand to a directory, and block bodies are
 * spread over two levels named by the first four hex digits of their hash.
 */
#include "storage/data_dir.hpp"

#include "common/le_codec.hpp"
#include "common/text.hpp"
#include "storage/atomic_file.hpp"

namespace veko {
namespace {

// Returns the first path that exists, so a nested file shadows a flat file holding the same
// record.
std::optional<std::filesystem::path> first_existing(std::filesystem::path a, std::filesystem::path b) {
  if (path_exists(a)) return a;
  if (path_exists(b)) return b;
  return std::nullopt;
}

// Example: height 1234 gives group 000000001 and name 000000001234 plus the extension; heights 0
// to 999 share group 000000000.
std::string height_group(std::uint64_t height) { return fmt::format("{:09}", height / 1000); }
std::string height_name(std::uint64_t height, std::string_view ext) { return fmt::format("{:012}{}", height, ext); }

}  // namespace

std::expected<Storage, StorageError> Storage::open(const DataDir& dir) {
  std::error_code ec;
  // Creates every missing level of the path; a directory that already exists is not an error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(StorageError::io(ec));
  return Storage(dir);
}

std::filesystem::path block_file_path(const DataDir& dir, const Hash512& hash) {
  std::string hex = hash.to_hex();
  return dir / "blocks" / hex.substr(0, 2) / hex.substr(2, 2) / (hex + ".dat");
}
std::filesystem::path flat_block_file_path(const DataDir& dir, const Hash512& hash) {
  return dir / "blocks" / (hash.to_hex() + ".dat");
}
std::filesystem::path header_file_path(const DataDir& dir, std::uint64_t height) {
  return dir / "headers" / height_group(height) / height_name(height, ".hdr");
}
std::filesystem::path flat_header_file_path(const DataDir& dir, std::uint64_t height) {
  return dir / "headers" / height_name(height, ".hdr");
}
std::filesystem::path height_index_path(const DataDir& dir, std::uint64_t height) {
  return dir / "heights" / height_group(height) / height_name(height, ".idx");
}
std::filesystem::path flat_height_index_path(const DataDir& dir, std::uint64_t height) {
  return dir / "heights" / height_name(height, ".idx");
}
std::filesystem::path chain_meta_path(const DataDir& dir) { return dir / "meta" / "chain.meta"; }
std::filesystem::path last_pruned_path(const DataDir& dir) { return dir / "meta" / "last_pruned.meta"; }
std::filesystem::path qc_file_path(const DataDir& dir, std::uint64_t view) {
  // QC files use the twelve-digit name keyed by view, all in one directory without grouping.
  return dir / "qcs" / height_name(view, ".qc");
}
std::filesystem::path safety_file_path(const DataDir& dir) { return dir / "safety" / "safety_rules.bin"; }
std::filesystem::path account_file_path(const DataDir& dir, const Hash512& address) {
  return dir / "accounts" / (address.to_hex() + ".acc");
}

std::optional<std::filesystem::path> find_block_file(const DataDir& dir, const Hash512& hash) {
  return first_existing(block_file_path(dir, hash), flat_block_file_path(dir, hash));
}
std::optional<std::filesystem::path> find_header_file(const DataDir& dir, std::uint64_t height) {
  return first_existing(header_file_path(dir, height), flat_header_file_path(dir, height));
}
std::optional<std::filesystem::path> find_height_index_file(const DataDir& dir, std::uint64_t height) {
  return first_existing(height_index_path(dir, height), flat_height_index_path(dir, height));
}

std::expected<Hash512, StorageError> read_height_index(const std::filesystem::path& index_file) {
  VEKO_TRY(Bytes raw, read_whole_file(index_file));
  std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  // Checked before hex parsing so that non-UTF-8 bytes get their own error. The parser receives
  // the raw text, and it accepts upper case and surrounding blanks.
  if (!is_valid_utf8(text)) return std::unexpected(StorageError::serialization("invalid utf-8 sequence"));
  auto hash = Hash512::from_hex(text);
  if (!hash) return std::unexpected(StorageError::serialization("Hash inválido en índice"));
  return *hash;
}

std::expected<std::optional<Hash512>, StorageError> load_height_index(const DataDir& dir, std::uint64_t height) {
  auto file = find_height_index_file(dir, height);
  // A missing index gives an empty optional, while an index that exists but cannot be read is an
  // error.
  if (!file) return std::optional<Hash512>();
  VEKO_TRY(Hash512 hash, read_height_index(*file));
  return std::optional<Hash512>(hash);
}

std::expected<void, StorageError> save_height_index(const DataDir& dir, std::uint64_t height, const Hash512& hash) {
  // Written atomically as bare hex text without a checksum envelope, unlike body and header files.
  return write_file_atomic(height_index_path(dir, height), as_bytes(hash.to_hex()));
}

std::expected<std::optional<std::uint64_t>, StorageError> load_last_pruned_height(const DataDir& dir) {
  auto path = last_pruned_path(dir);
  VEKO_TRY(bool exists, path_status(path));
  if (!exists) return std::optional<std::uint64_t>();
  VEKO_TRY(Bytes raw, read_whole_file(path));
  ByteReader r(raw);
  auto height = r.u64();
  // Fewer than eight bytes reads as no marker, so pruning restarts at height 0; bytes after the
  // first eight are ignored.
  if (!height) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(*height);
}

std::expected<void, StorageError> save_last_pruned_height(const DataDir& dir, std::uint64_t height) {
  ByteWriter w(8);
  w.u64(height);
  // The eight-byte u64 from ByteWriter is the same encoding load_last_pruned_height reads back.
  return write_file_atomic(last_pruned_path(dir), w.bytes());
}

}  // namespace veko
