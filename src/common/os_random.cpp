/*
 * Fills a buffer from getrandom(2) in a loop, because one call may return fewer bytes than were
 * asked for.
 */
#include "common/os_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace veko {

std::string RandomError::message() const {
  return fmt::format("Fallo de la fuente aleatoria del sistema: {}", std::strerror(errno_));
}

std::expected<void, RandomError> os_random(MutableByteSpan out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // An interrupted call is retried over the same remaining range.
      if (errno == EINTR) continue;
      return std::unexpected(RandomError(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace veko
