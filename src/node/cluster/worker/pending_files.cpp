#include "node/cluster/worker/pending_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <system_error>

#include "consensus-types/block_records.hpp"
#include "storage/atomic_file.hpp"

namespace veko {

namespace {
constexpr std::string_view kSuffix = ".dat";
constexpr std::size_t kPieceBytes = 256 * 1024;
}

std::filesystem::path pending_dir_path(const DataDir& dir) { return dir / "pending"; }

std::filesystem::path pending_block_path(const DataDir& dir, const Hash512& hash) {
  return pending_dir_path(dir) / (hash.to_hex() + std::string(kSuffix));
}

std::expected<PendingWrite, StorageError> save_pending_block(const DataDir& dir, const Block& block) {
  // Encoded in pieces straight into the file: a block's 4 MiB record is never built in memory, and
  // the one small buffer stays in the cache instead of faulting in fresh pages at every block.
  VEKO_TRY(CheckedFileWriter out, CheckedFileWriter::open(pending_block_path(dir, block.hash())));
  std::optional<StorageError> failed;
  encode_block_pieces(block, kPieceBytes, [&](ByteSpan piece) {
    if (!failed) {
      if (auto written = out.append(piece); !written) failed = written.error();
    }
  });
  if (failed) return std::unexpected(std::move(*failed));
  const std::size_t size = out.payload_size();
  VEKO_TRY(Hash512 digest, out.finish());
  return PendingWrite{block, digest, size};
}

void remove_pending_block(const DataDir& dir, const Hash512& hash) {
  std::error_code ec;
  std::filesystem::remove(pending_block_path(dir, hash), ec);
}

namespace {

// Whether the file at `path` is the checksummed envelope of the payload of `digest` and `size`: its
// length and its stored checksum, read without reading the rest: the file was written whole,
// checksum first, by this node from the payload whose hash the checksum is.
bool holds_envelope_of(const std::filesystem::path& path, const Hash512& digest, std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  Hash512 stored;
  const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    static_cast<std::uint64_t>(st.st_size) == ChecksummedFile::kHeaderSize + size &&
                    ::pread(fd, stored.bytes.data(), stored.bytes.size(), 0) == static_cast<ssize_t>(stored.bytes.size());
  ::close(fd);
  return read && stored == digest;
}

}  // namespace

std::expected<void, StorageError> store_block_body(const DataDir& dir, const Block& block, const PendingWrite* written) {
  const Hash512 hash = block.hash();
  if (written != nullptr && written->block == block) {
    const std::filesystem::path pending = pending_block_path(dir, hash);
    if (holds_envelope_of(pending, written->digest, written->size) && link_file_atomic(pending, block_file_path(dir, hash))) {
      return {};
    }
  }
  const Bytes payload = encode_block(block);
  const Hash512 digest = hash512(payload);
  const std::filesystem::path target = block_file_path(dir, hash);
  // The block hash does not cover signatures, so a pending file of the same name may hold another
  // encoding of the block; only the same bytes may take the committed block's name.
  if (const auto pending = pending_block_path(dir, hash); holds_envelope_of(pending, digest, payload.size())) {
    if (link_file_atomic(pending, target)) return {};
  }
  return write_checked_file(target, payload, digest);
}

PendingScan scan_pending_blocks(const DataDir& dir) {
  PendingScan scan;
  std::error_code ec;
  std::filesystem::directory_iterator it(pending_dir_path(dir), ec);
  if (ec) return scan;  // no folder: nothing pending
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path path = it->path();
    const std::string name = path.filename().string();
    // Temporary files of an interrupted write are left alone: the writer's own naming, never read.
    if (name.ends_with(".tmp")) continue;
    // False for a damaged, foreign or misnamed file.
    auto keep = [&]() -> bool {
      if (!name.ends_with(kSuffix)) return false;
      auto named = Hash512::from_hex(std::string_view(name).substr(0, name.size() - kSuffix.size()));
      if (!named) return false;
      auto payload = read_checked_file(path);
      // A file that cannot be read now is neither used nor condemned: it may read at the next start.
      if (!payload) return payload.error().kind() == StorageError::Kind::kIo;
      auto block = decode_block(*payload);
      if (!block || block->transactions().empty() || block->hash() != *named) return false;
      scan.blocks.push_back(std::move(*block));
      return true;
    };
    if (!keep()) scan.unusable.push_back(path);
  }
  return scan;
}

}  // namespace veko
