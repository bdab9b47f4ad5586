#include "node/cluster/events/snapshot_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "network/message/frame.hpp"
#include "network/message/message.hpp"
#include "storage/atomic_file.hpp"
#include "storage/utxo_store.hpp"

namespace veko {
namespace {

// The largest payload that one StateSnapshotResponse can carry.
std::size_t max_payload() {
  static const std::size_t fixed = encoded_size(NetworkMessage{NetworkMessage::StateSnapshotResponse{}});
  return kMaxSealedPlaintext - fixed;
}

struct ReadFile {
  SnapshotCache::FileIdentity identity;
  Bytes bytes;
};

// The file's identity, and its bytes when `want_bytes` and it is not larger than `limit`; one open
// file for both, so the bytes are those of the file identified even if it is replaced meanwhile.
std::optional<ReadFile> read_file(const std::filesystem::path& path, bool want_bytes, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  ReadFile out;
  out.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  if (!want_bytes) return out;
  if (out.identity.size > limit) return std::nullopt;
  out.bytes.resize(static_cast<std::size_t>(out.identity.size));
  std::size_t done = 0;
  while (done < out.bytes.size()) {
    const ssize_t n = ::read(fd, out.bytes.data() + done, out.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // cut short under us: a damaged read
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

std::optional<SnapshotAnswer> SnapshotCache::get(const std::filesystem::path& file) {
  std::lock_guard lock(mu_);
  {
    auto seen = read_file(file, false, 0);
    if (!seen) return std::nullopt;
    if (cached_ && read_ && *read_ == seen->identity) return cached_;
  }
  auto read = read_file(file, true, ChecksummedFile::kHeaderSize + max_payload());
  if (!read) return std::nullopt;
  if (hook_) hook_();
  auto payload = ChecksummedFile::unwrap(read->bytes);
  read->bytes = Bytes();
  if (!payload) return std::nullopt;
  auto decoded = decode_utxo_snapshot(*payload);
  if (!decoded || !decoded->covered_height) return std::nullopt;
  if (cached_ && cached_->height == *decoded->covered_height) {
    read_ = read->identity;
    return cached_;
  }
  const Hash512 root = decoded->state.state_root();
  decoded->state = UtxoState();
  cached_ = SnapshotAnswer{*decoded->covered_height, root, std::make_shared<const Bytes>(std::move(*payload))};
  read_ = read->identity;
  ++builds_;
  return cached_;
}

std::uint64_t SnapshotCache::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

void SnapshotCache::set_build_hook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

}  // namespace veko
