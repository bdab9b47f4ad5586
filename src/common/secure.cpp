/*
 * Wipes secrets with explicit_bzero and compares equal-length byte spans without stopping at the
 * first differing byte.
 */
#include "common/secure.hpp"

#include <string.h>

namespace veko {

void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

bool ct_equal(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the accumulation in place, so the loop is not cut short.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace veko
