#include "crypto-pqc/pqc_path.hpp"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#define VEKO_PQC_X86 1
#endif

namespace veko {
namespace {

// 255 = not yet known. Threads racing on the first call all store the same answer, so relaxed
// ordering is enough.
constexpr std::uint8_t kUnknown = 255;
std::atomic<std::uint8_t> g_path{kUnknown};

#ifdef VEKO_PQC_X86
// XCR0: which register files the operating system saves on a context switch. The CPUID feature bits
// alone say nothing about that, and using unsaved registers corrupts other threads' state.
std::uint64_t read_xcr0() {
  std::uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (std::uint64_t{hi} << 32) | lo;
}

bool cpu_avx2() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool osxsave = (c >> 27) & 1, avx = (c >> 28) & 1;
  if (!osxsave || !avx) return false;
  if ((read_xcr0() & 0x6) != 0x6) return false;  // XMM and YMM state
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool avx2 = (b >> 5) & 1, bmi2 = (b >> 8) & 1;
  return avx2 && bmi2;
}

bool cpu_avx512() {
  if (!cpu_avx2()) return false;
  if ((read_xcr0() & 0xE6) != 0xE6) return false;  // plus opmask and both halves of ZMM state
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool f = (b >> 16) & 1, bw = (b >> 30) & 1, vl = (b >> 31) & 1;
  return f && bw && vl;
}
#else
bool cpu_avx2() { return false; }
bool cpu_avx512() { return false; }
#endif

}  // namespace

bool pqc_cpu_supports(PqcPath path) {
  switch (path) {
    case PqcPath::kPortable:
      return true;
    case PqcPath::kAvx2:
      return cpu_avx2();
    case PqcPath::kAvx512:
      return cpu_avx512();
  }
  return false;
}

std::vector<PqcPath> pqc_supported_paths() {
  std::vector<PqcPath> out;
  for (PqcPath p : {PqcPath::kPortable, PqcPath::kAvx2, PqcPath::kAvx512}) {
    if (pqc_cpu_supports(p)) out.push_back(p);
  }
  return out;
}

PqcPath pqc_active_path() {
  std::uint8_t v = g_path.load(std::memory_order_relaxed);
  if (v == kUnknown) {
    v = static_cast<std::uint8_t>(cpu_avx512() ? PqcPath::kAvx512 : cpu_avx2() ? PqcPath::kAvx2 : PqcPath::kPortable);
    g_path.store(v, std::memory_order_relaxed);
  }
  return static_cast<PqcPath>(v);
}

bool pqc_force_path(PqcPath path) {
  if (!pqc_cpu_supports(path)) return false;
  g_path.store(static_cast<std::uint8_t>(path), std::memory_order_relaxed);
  return true;
}

void pqc_reset_path() { g_path.store(kUnknown, std::memory_order_relaxed); }

const char* pqc_path_name(PqcPath path) {
  switch (path) {
    case PqcPath::kPortable:
      return "portable";
    case PqcPath::kAvx2:
      return "avx2";
    case PqcPath::kAvx512:
      return "avx512";
  }
  return "?";
}

}  // namespace veko
