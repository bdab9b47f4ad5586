#pragma once
// Whole-file replacement for the data directory and the wallet: a reader finds the old file or the
// new one, never a mix, and after a successful return the new file survives a power loss.
//
// ChecksummedFile on disk: hash512(payload) (64 bytes) followed by the payload; no magic, no
// version, no length. A 64-byte file holds the empty payload.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "common/bytes.hpp"
#include "crypto-hash/hash512.hpp"
#include "storage/storage_error.hpp"

namespace veko {

struct ChecksummedFile {
  static constexpr std::size_t kHeaderSize = Hash512::kSize;

  // hash512(payload) || payload.
  static Bytes wrap(ByteSpan payload);
  // Checks the envelope and returns a copy of the payload.
  [[nodiscard]] static std::expected<Bytes, StorageError> unwrap(ByteSpan file);
};

// Writes `bytes` unchanged through "{target}.{pid}_{counter}.tmp" (mode 0600), flushed to the
// device, renamed over `target`, then flushes the parent directory so the rename itself is durable.
// Missing parent directories are created. On failure the target keeps its previous content, except
// when only the final directory flush fails: the new content is then in place but not yet durable,
// and the write is reported as failed so that no caller acts on it as if it were.
[[nodiscard]] std::expected<void, StorageError> write_file_atomic(const std::filesystem::path& target, ByteSpan bytes);

// Gives the file `source`, whose bytes are already on the device, the second name `target`: a hard
// link under the temporary name, renamed over `target`, then the directory flushed. The same
// guarantees as write_file_atomic without writing the bytes again; both names then share one file,
// so neither may be changed in place afterwards (every writer here replaces files whole). Missing
// parent directories are created. Fails (the target keeping its previous content) where the file
// system has no hard links or the two names lie on different file systems.
[[nodiscard]] std::expected<void, StorageError> link_file_atomic(const std::filesystem::path& source,
                                                                 const std::filesystem::path& target);

// write_file_atomic of the checksummed envelope of `payload`, written from the payload where it lies.
[[nodiscard]] std::expected<void, StorageError> write_checked_file(const std::filesystem::path& target, ByteSpan payload);
// The same with hash512(payload) known already: `digest` must be it.
[[nodiscard]] std::expected<void, StorageError> write_checked_file(const std::filesystem::path& target, ByteSpan payload,
                                                                   const Hash512& digest);

// write_file_atomic of bytes that arrive piece by piece, so that a file of megabytes never has to
// be joined in memory first: `open` creates the temporary file (mode 0600, missing parent
// directories made), `append` writes the next piece, `finish` flushes it, renames it over the target
// and flushes the directory, with write_file_atomic's guarantees. A writer that is dropped
// unfinished, or whose step failed, removes its temporary file and leaves the target as it was.
class AtomicFileWriter {
 public:
  [[nodiscard]] static std::expected<AtomicFileWriter, StorageError> open(const std::filesystem::path& target);
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  [[nodiscard]] std::expected<void, StorageError> append(ByteSpan bytes);
  // Writes over bytes appended already, at `offset` from the start of the file.
  [[nodiscard]] std::expected<void, StorageError> overwrite(std::uint64_t offset, ByteSpan bytes);
  [[nodiscard]] std::expected<void, StorageError> finish();
  std::uint64_t size() const { return size_; }

 private:
  AtomicFileWriter(std::filesystem::path target, std::filesystem::path tmp, int fd)
      : target_(std::move(target)), tmp_(std::move(tmp)), fd_(fd) {}
  std::expected<void, StorageError> fail(StorageError err);

  std::filesystem::path target_;
  std::filesystem::path tmp_;
  int fd_ = -1;  // -1 once closed; tmp_ empty once renamed or removed
  std::uint64_t size_ = 0;
};

// write_checked_file of a payload that arrives piece by piece: the checksum is computed over the
// pieces as they are written and put in front of them at the end. `finish` returns it.
class CheckedFileWriter {
 public:
  [[nodiscard]] static std::expected<CheckedFileWriter, StorageError> open(const std::filesystem::path& target);
  [[nodiscard]] std::expected<void, StorageError> append(ByteSpan piece);
  [[nodiscard]] std::expected<Hash512, StorageError> finish();
  // Payload bytes appended so far.
  std::uint64_t payload_size() const { return file_.size() - ChecksummedFile::kHeaderSize; }

 private:
  explicit CheckedFileWriter(AtomicFileWriter file) : file_(std::move(file)) {}
  AtomicFileWriter file_;
  Hash512Hasher hasher_;
};

// Reads the whole file and checks its envelope. A missing file is Io (not found).
[[nodiscard]] std::expected<Bytes, StorageError> read_checked_file(const std::filesystem::path& path);

// Reads the whole file, no envelope.
[[nodiscard]] std::expected<Bytes, StorageError> read_whole_file(const std::filesystem::path& path);

// True when the path's metadata can be read (a file or directory is there). Any failure counts as
// absent; stores that would write over data on absence use `path_status` instead.
bool path_exists(const std::filesystem::path& path);

// Tells "does not exist" (false) from "exists" (true) and from every other failure (error), for
// the callers that may only start afresh when a file is truly missing.
[[nodiscard]] std::expected<bool, StorageError> path_status(const std::filesystem::path& path);

// The temporary name a write to `target` with counter value `n` uses in this process.
std::filesystem::path temp_file_path(const std::filesystem::path& target, std::uint64_t n);

// The next counter value a write will take. Shared by every writer of the process, never reset.
std::uint64_t temp_file_counter();

// fsync of a directory, so that an entry created, renamed or removed in it stays so after a power
// loss. File systems that cannot flush a directory (EINVAL, ENOTSUP) make their entries durable on
// their own.
[[nodiscard]] std::expected<void, StorageError> sync_directory(const std::filesystem::path& dir);

// Creates the missing directories of `dir` and flushes the parent of each one it created.
[[nodiscard]] std::expected<void, StorageError> create_directories_durably(const std::filesystem::path& dir);

}  // namespace veko
