#include "storage/state_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace veko {

std::filesystem::path state_dir_path(const DataDir& dir) { return dir / "state"; }
std::filesystem::path utxo_snapshot_path(const DataDir& dir) { return state_dir_path(dir) / "utxo_set.snapshot"; }
std::filesystem::path utxo_wal_path(const DataDir& dir) { return state_dir_path(dir) / "utxo.wal"; }
std::filesystem::path accounts_snapshot_path(const DataDir& dir) { return state_dir_path(dir) / "accounts.snapshot"; }
std::filesystem::path staking_snapshot_path(const DataDir& dir) { return state_dir_path(dir) / "staking.snapshot"; }

std::expected<void, StorageError> sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  int err = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOTSUP) err = errno;
    break;
  }
  ::close(fd);
  if (err != 0) return std::unexpected(io_error_from_errno(err));
  return {};
}

std::expected<void, StorageError> ensure_state_dir(const DataDir& dir) {
  std::filesystem::path target = state_dir_path(dir);
  // Walk up to the first existing ancestor; every directory made below it must be flushed into
  // its parent, or a power loss can take the new state/ (and the log in it) away again.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = target; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (missing.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(target, ec);
  if (ec) return std::unexpected(StorageError::io(ec));
  for (const auto& made : missing) {
    std::filesystem::path parent = made.parent_path();
    if (auto s = sync_directory(parent.empty() ? std::filesystem::path(".") : parent); !s) return s;
  }
  return {};
}

}  // namespace veko
