/*
 * Replaces files so that a crash leaves either the old or the new content. Every write goes to a
 * temporary name made from the pid and a process-wide counter, is fsynced and closed, renamed over
 * the target, and then the parent directory is fsynced. AtomicFileWriter owns the temporary's
 * descriptor and path; a failing step calls fail(), which closes and unlinks, and the destructor
 * does the same for a writer dropped unfinished. CheckedFileWriter appends a zeroed 64-byte
 * header, hashes the pieces as they are written and overwrites the header just before the rename.
 * The read side loads whole files and checks the envelope.
 */
#include "storage/atomic_file.hpp"

#include "storage/posix_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace veko {
namespace {

// Atomic, so two threads writing at once never take the same value; together with the pid it keeps
// temporary names distinct across processes.
std::atomic<std::uint64_t> g_temp_counter{0};

// Reads errno at once, so it must run before any further system call can overwrite it.
StorageError last_errno() { return io_error_from_errno(errno); }

using storage_detail::fsync_retry;
using storage_detail::write_fully;
using Fd = storage_detail::UniqueFd;


}  // namespace

// Without this a power loss after rename() can bring back the previous directory entry: for
// safety_rules.bin that is an older last voted view, and a second vote in the same view.
std::expected<void, StorageError> sync_directory(const std::filesystem::path& dir) {
  // The parent of a bare file name is empty, which means the current directory; O_DIRECTORY makes
  // opening anything else fail.
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_errno());
  while (::fsync(fd.get()) != 0) {
    if (errno == EINTR) continue;
    // File systems that cannot sync a directory make the rename durable on their own terms.
    if (errno == EINVAL || errno == ENOTSUP) break;
    return std::unexpected(last_errno());
  }
  return {};
}

// Creates the missing directories of `dir` and flushes the parent of each one it created: a file
// made durable inside a directory whose own entry was lost is lost with it (the first
// safety_rules.bin of a node lives in a directory created for it).
std::expected<void, StorageError> create_directories_durably(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  // Walks up from `dir` collecting each ancestor that does not exist, stopping at the first one
  // that does; for dir()/a/b/c with only dir() present, it collects c, b and a.
  for (std::filesystem::path p = dir; !p.empty() && !path_exists(p); p = p.parent_path()) {
    missing.push_back(p);
    // The parent of a root path is the path itself, so without this the walk would never end.
    if (p == p.parent_path()) break;
  }
  std::error_code ec;
  // If an ancestor is a regular file this fails, before any counter value has been taken by a
  // caller.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(StorageError::io(ec));
  // Reverse order flushes from the outermost created directory inward, so each parent entry is
  // made durable before the entries below it.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) VEKO_CHECK(sync_directory(it->parent_path()));
  return {};
}


// Exactly 64 + payload.size() bytes are reserved; the hash goes first, then the payload.
Bytes ChecksummedFile::wrap(ByteSpan payload) {
  Hash512 h = hash512(payload);
  Bytes out;
  out.reserve(kHeaderSize + payload.size());
  append(out, h.span());
  append(out, payload);
  return out;
}

std::expected<Bytes, StorageError> ChecksummedFile::unwrap(ByteSpan file) {
  // Exactly 64 bytes is accepted here: an empty payload, checked against the hash of nothing.
  if (file.size() < kHeaderSize)
    return std::unexpected(StorageError::serialization("Archivo corrupto: longitud insuficiente para cabecera de checksum"));
  Hash512 stored;
  std::memcpy(stored.bytes.data(), file.data(), kHeaderSize);
  ByteSpan payload = file.subspan(kHeaderSize);
  Hash512 actual = hash512(payload);
  // The error carries both the stored digest and the one computed here.
  if (stored != actual) return std::unexpected(StorageError::checksum_mismatch(stored, actual));
  return to_bytes(payload);
}

std::filesystem::path temp_file_path(const std::filesystem::path& target, std::uint64_t n) {
  // For target data/f, pid 42 and n 3 this gives data/f.42_3.tmp, in the target's own directory,
  // so the later rename never crosses file systems.
  return std::filesystem::path(fmt::format("{}.{}_{}.tmp", target.string(), ::getpid(), n));
}

// Reads without incrementing, so the next write will take exactly this value.
std::uint64_t temp_file_counter() { return g_temp_counter.load(); }

namespace {

// write_file_atomic of the bytes of `parts` one after another: a file made of a header and a payload
// is written from where each lies, with no copy that joins them.
std::expected<void, StorageError> write_parts_atomic(const std::filesystem::path& target,
                                                     std::initializer_list<ByteSpan> parts) {
  VEKO_TRY(AtomicFileWriter out, AtomicFileWriter::open(target));
  // An append that fails has already closed and removed the temporary, so the loop ends there.
  for (ByteSpan part : parts) VEKO_CHECK(out.append(part));
  return out.finish();
}

}  // namespace

std::expected<AtomicFileWriter, StorageError> AtomicFileWriter::open(const std::filesystem::path& target) {
  std::filesystem::path parent = target.parent_path();
  // Directories come first, so a write that cannot create them takes no counter value.
  if (!parent.empty()) VEKO_CHECK(create_directories_durably(parent));
  // fetch_add returns the value before the increment, the one temp_file_counter() last reported.
  std::filesystem::path tmp = temp_file_path(target, g_temp_counter.fetch_add(1));
  // 0600: the wallet's keystore goes through here too.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The error is captured before unlink can change errno.
    StorageError err = last_errno();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  // From here the writer owns both the descriptor and the temporary name, so every later failure
  // removes them.
  AtomicFileWriter out(target, std::move(tmp), fd);
  // A stale file of an earlier process with the same id keeps its old mode through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) {
    StorageError err = last_errno();
    (void)out.fail(err);
    return std::unexpected(err);
  }
  return out;
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)), tmp_(std::move(other.tmp_)), fd_(other.fd_), size_(other.size_) {
  other.fd_ = -1;
  other.tmp_.clear();
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  // After a successful rename tmp_ is empty, so the new target is never removed here.
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

// Leaves the writer closed, so later calls get EBADF; returns the error so callers can write
// `return fail(...)`.
std::expected<void, StorageError> AtomicFileWriter::fail(StorageError err) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
  return std::unexpected(std::move(err));
}

std::expected<void, StorageError> AtomicFileWriter::append(ByteSpan bytes) {
  if (fd_ < 0) return std::unexpected(io_error_from_errno(EBADF));
  if (int err = write_fully(fd_, bytes); err != 0) return fail(io_error_from_errno(err));
  // size_ counts every byte written and bounds overwrite() and payload_size().
  size_ += bytes.size();
  return {};
}

std::expected<void, StorageError> AtomicFileWriter::overwrite(std::uint64_t offset, ByteSpan bytes) {
  if (fd_ < 0) return std::unexpected(io_error_from_errno(EBADF));
  // Checked without adding offset and length, so a huge offset cannot wrap; with size_ 70, offset
  // 10 and 64 bytes, 64 > 60 fails.
  if (offset > size_ || bytes.size() > size_ - offset) return fail(io_error_from_errno(EINVAL));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite leaves the file offset where it is, so later appends still go to the end.
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as EIO; retrying it would loop forever.
    if (n <= 0) return fail(n < 0 ? last_errno() : io_error_from_errno(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, StorageError> AtomicFileWriter::finish() {
  if (fd_ < 0) return std::unexpected(io_error_from_errno(EBADF));
  // The data must be on the device before the target's name can point to it.
  if (int err = fsync_retry(fd_); err != 0) return fail(io_error_from_errno(err));
  const int fd = fd_;
  // Marked closed before close(), so a failing close is never repeated by fail() or the
  // destructor.
  fd_ = -1;
  if (::close(fd) != 0) return fail(last_errno());
  // rename cannot replace a directory with a file, so a directory at the target fails here.
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) return fail(last_errno());
  // The temporary name is gone after the rename; clearing marks the writer done.
  tmp_.clear();
  return sync_directory(target_.parent_path());
}

std::expected<CheckedFileWriter, StorageError> CheckedFileWriter::open(const std::filesystem::path& target) {
  VEKO_TRY(AtomicFileWriter file, AtomicFileWriter::open(target));
  // The checksum's place, filled in by finish().
  const ByteArray<ChecksummedFile::kHeaderSize> placeholder{};
  // Starts size_ at 64, so payload_size() is the byte count after the header.
  VEKO_CHECK(file.append(placeholder));
  return CheckedFileWriter(std::move(file));
}

std::expected<void, StorageError> CheckedFileWriter::append(ByteSpan piece) {
  VEKO_CHECK(file_.append(piece));
  // The hasher sees a piece only once it is written, so the digest covers exactly the bytes on
  // disk.
  hasher_.update(piece);
  return {};
}

std::expected<Hash512, StorageError> CheckedFileWriter::finish() {
  const Hash512 digest = hasher_.finalize();
  // With no pieces appended, this writes hash512 of the empty payload.
  VEKO_CHECK(file_.overwrite(0, digest.span()));
  VEKO_CHECK(file_.finish());
  return digest;
}

std::expected<void, StorageError> write_file_atomic(const std::filesystem::path& target, ByteSpan bytes) {
  return write_parts_atomic(target, {bytes});
}

std::expected<void, StorageError> link_file_atomic(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) VEKO_CHECK(create_directories_durably(parent));
  std::filesystem::path tmp = temp_file_path(target, g_temp_counter.fetch_add(1));
  // Only a second name for the source's data is created; the bytes are not rewritten or flushed
  // here.
  if (::link(source.c_str(), tmp.c_str()) != 0) return std::unexpected(last_errno());
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    StorageError err = last_errno();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return sync_directory(parent);
}

std::expected<void, StorageError> write_checked_file(const std::filesystem::path& target, ByteSpan payload) {
  // Hashes once, then takes the same write path as a known digest.
  return write_checked_file(target, payload, hash512(payload));
}

std::expected<void, StorageError> write_checked_file(const std::filesystem::path& target, ByteSpan payload,
                                                     const Hash512& digest) {
  return write_parts_atomic(target, {digest.span(), payload});
}

std::expected<Bytes, StorageError> read_whole_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_errno());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_errno());
  // Opening a directory read-only succeeds, so only fstat catches it.
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error_from_errno(EISDIR));
  Bytes out;
  // The size is only a hint; the loop reads until EOF whatever the file's length.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    // read returns 0 at end of file.
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

std::expected<Bytes, StorageError> read_checked_file(const std::filesystem::path& path) {
  VEKO_TRY(Bytes file, read_whole_file(path));
  // A missing file fails in open(), so its error is Io not found.
  return ChecksummedFile::unwrap(file);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<bool, StorageError> path_status(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means absent; a symlink loop or a denied search is an error.
  if (errno == ENOENT) return false;
  return std::unexpected(last_errno());
}

}  // namespace veko
