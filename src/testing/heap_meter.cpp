/*
 * Replaces the global operator new and delete so every allocation in the process passes through
 * counted_alloc and counted_free. These keep a running total of bytes in use, as
 * malloc_usable_size reports them, and a high-water mark, both in relaxed atomics. HeapMeter
 * resets the high-water mark to the current total when constructed and reports the peak above that
 * base. Meters therefore share one peak: constructing a second meter resets the first one's peak
 * as well.
 */
#include "testing/heap_meter.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace veko::testing {

namespace detail {

std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n, std::size_t align) {
  // A zero-byte request still gets a distinct non-null block, as operator new must return.
  if (n == 0) n = 1;
  // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up, e.g. n =
  // 10 at align 64 gives 64; alignments up to max_align_t use plain malloc.
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                             : std::malloc(n);
  // Null goes back uncounted; throwing new turns it into bad_alloc, and nothrow new returns it.
  if (p == nullptr) return nullptr;
  // The usable size can exceed n; counted_free subtracts the same function's result, so additions
  // and subtractions match.
  const std::size_t size = ::malloc_usable_size(p);
  const std::size_t now = g_in_use.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  // Raises the peak only while this total is higher; a failed compare_exchange reloads peak and
  // retries.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  g_in_use.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace detail

using detail::g_in_use;
using detail::g_peak;

HeapMeter::HeapMeter() : base_(g_in_use.load(std::memory_order_relaxed)) {
  // Resetting the global peak to the current total makes peak() measure only from this point.
  g_peak.store(base_, std::memory_order_relaxed);
}

std::size_t HeapMeter::peak() const {
  const std::size_t p = g_peak.load(std::memory_order_relaxed);
  // If the global peak has fallen below this base, this reports 0 instead of wrapping around.
  return p > base_ ? p - base_ : 0;
}

std::size_t heap_in_use() { return g_in_use.load(std::memory_order_relaxed); }

}  // namespace veko::testing

// The replaceable allocation functions. new throws on exhaustion as the standard ones do.
void* operator new(std::size_t n) {
  if (void* p = veko::testing::detail::counted_alloc(n, alignof(std::max_align_t))) return p;
  throw std::bad_alloc();
}
// Array forms forward to the scalar forms, so they are counted the same way.
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = veko::testing::detail::counted_alloc(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
// The nothrow forms return null on failure instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return veko::testing::detail::counted_alloc(n, alignof(std::max_align_t));
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return veko::testing::detail::counted_alloc(n, alignof(std::max_align_t));
}
// Every delete form ignores its size and alignment arguments, since counted_free reads the size
// from the pointer itself.
void operator delete(void* p) noexcept { veko::testing::detail::counted_free(p); }
void operator delete[](void* p) noexcept { veko::testing::detail::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { veko::testing::detail::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { veko::testing::detail::counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { veko::testing::detail::counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { veko::testing::detail::counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { veko::testing::detail::counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { veko::testing::detail::counted_free(p); }
