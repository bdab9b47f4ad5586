#pragma once
// The code path the lattice schemes (ML-DSA-87, ML-KEM-1024) take: portable C++, AVX2, or AVX2 with
// the AVX-512 (F, BW, VL) additions. Every path gives bit-identical keys, signatures, ciphertexts and
// shared secrets; only the speed differs. The choice is made once per process from CPUID and cached
// in one atomic byte, as SHA-256 does.

#include <cstdint>
#include <vector>

namespace veko {

enum class PqcPath : std::uint8_t { kPortable = 0, kAvx2 = 1, kAvx512 = 2 };

// Asks the processor now (and the operating system, for the saved register state).
bool pqc_cpu_supports(PqcPath path);
// Every path this processor can run, portable first.
std::vector<PqcPath> pqc_supported_paths();
// The path in use, deciding it on first call: the widest one the processor supports.
PqcPath pqc_active_path();
// For tests and benchmarks: pins the path. A path the processor cannot run is refused (false,
// nothing changes), since its first instruction would fault.
[[nodiscard]] bool pqc_force_path(PqcPath path);
// For tests: forgets the decision, so the next call asks the processor again.
void pqc_reset_path();
const char* pqc_path_name(PqcPath path);

}  // namespace veko
