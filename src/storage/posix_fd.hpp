#pragma once
// File-descriptor plumbing shared by the store writers (internal to storage).

#include <unistd.h>

#include <cerrno>

#include "common/bytes.hpp"

namespace veko::storage_detail {

// Closes on scope exit; an explicit close() reports its own failure.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

// Writes every byte, retrying interrupted and short writes; 0, or the errno of the failure (EIO when
// the device accepts nothing).
inline int write_fully(int fd, ByteSpan bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// fsync, retried when interrupted; 0, or the errno of the failure.
inline int fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace veko::storage_detail
