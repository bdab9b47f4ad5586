#pragma once
// SHA-256 for the Tor control port's SAFECOOKIE authentication (HMAC-SHA256). The block function has
// two paths with identical results: the processor's SHA extensions when it reports them, else
// portable code. The choice is made once per process and cached in one atomic byte.

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/bytes.hpp"

namespace veko {

using Sha256State = std::array<std::uint32_t, 8>;  // H0..H7 (working variables a..h)

inline constexpr Sha256State kSha256Initial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Compresses n whole 64-byte blocks, in order, into the state. No padding, no length: the caller
// keeps those. n = 0 leaves the state as it is.
void sha256_compress(Sha256State& state, const std::uint8_t* blocks, std::uint64_t n);

enum class Sha256Path : std::uint8_t { kPortable = 0, kShaExtensions = 1 };

// Asks the processor now (SSE2, SSSE3, SSE4.1 and the SHA extensions); always false off x86.
bool sha256_cpu_has_sha_extensions();
// The path sha256_compress takes, deciding it on first use.
Sha256Path sha256_active_path();
// For tests and benchmarks: pins the path. Pinning the SHA extensions on a processor without them
// is refused (returns false, nothing changes), since the first instruction would fault.
[[nodiscard]] bool sha256_force_path(Sha256Path path);
// For tests: forgets the decision, so the next call asks the processor again.
void sha256_reset_path();

// Incremental SHA-256. The buffered input and the state are wiped on destruction, since HMAC feeds
// key-derived blocks through it.
class Sha256 {
 public:
  Sha256() = default;
  Sha256(const Sha256&) = default;
  Sha256& operator=(const Sha256&) = default;
  ~Sha256();

  Sha256& update(ByteSpan data);
  ByteArray<32> finalize() const;

 private:
  Sha256State h_ = kSha256Initial;
  std::uint8_t buf_[64] = {};
  std::size_t buffered_ = 0;
  std::uint64_t blocks_ = 0;  // whole blocks compressed so far
};

ByteArray<32> sha256(ByteSpan data);

// HMAC-SHA256 with a 64-byte block; a key longer than 64 bytes is hashed first.
ByteArray<32> hmac_sha256(ByteSpan key, ByteSpan message);

}  // namespace veko
