#include "common/allocator_policy.hpp"

#include <malloc.h>
#include <unistd.h>

#include <string_view>

namespace veko {

bool environment_tunes_allocator(std::span<const char* const> environment) {
  for (const char* entry : environment) {
    if (entry == nullptr) continue;
    const std::string_view e(entry);
    const std::size_t eq = e.find('=');
    const std::string_view name = e.substr(0, eq);
    if (name == "GLIBC_TUNABLES") {
      if (eq != std::string_view::npos && e.substr(eq + 1).find("glibc.malloc.") != std::string_view::npos) return true;
      continue;
    }
    // MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_, MALLOC_TOP_PAD_ and the rest.
    if (name.starts_with("MALLOC_")) return true;
  }
  return false;
}

bool apply_allocator_policy() noexcept {
  std::size_t n = 0;
  while (environ != nullptr && environ[n] != nullptr) ++n;
  if (environment_tunes_allocator(std::span<const char* const>(environ, n))) return false;
  // Each call fixes its value (a fixed mmap or trim threshold also turns glibc's dynamic adjustment
  // of both off); they fail only for values out of glibc's range, which these are not.
  (void)mallopt(M_ARENA_MAX, kAllocatorArenas);
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAllocatorMmapThreshold));
  (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(kAllocatorTrimThreshold));
  return true;
}

void release_free_memory() noexcept { (void)malloc_trim(0); }

}  // namespace veko
