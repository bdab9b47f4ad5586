#pragma once
// The twiddle factors of the ML-DSA transforms, shared by the portable and the vector code.

#include <array>
#include <cstdint>

#include "crypto-pqc/mldsa/poly.hpp"

namespace veko::mldsa87::detail {

// --- Constants derived at compile time from q and the root of unity 1753 -------------------------

constexpr std::uint64_t pow_mod(std::uint64_t base, std::uint64_t exp) {
  std::uint64_t r = 1;
  base %= kQ;
  while (exp != 0) {
    if (exp & 1) r = r * base % kQ;
    base = base * base % kQ;
    exp >>= 1;
  }
  return r;
}

// The representative of x mod q in (-q/2, q/2].
constexpr std::int32_t centered(std::uint64_t x) {
  auto v = static_cast<std::int64_t>(x % kQ);
  if (v > kQ / 2) v -= kQ;
  return static_cast<std::int32_t>(v);
}

inline constexpr std::uint64_t kMont = pow_mod(2, 32);  // 2^32 mod q

constexpr unsigned bit_reverse8(unsigned k) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((k >> i) & 1u) << (7 - i);
  return r;
}

// zeta^brv(k) for the primitive 512-th root of unity zeta = 1753, in Montgomery form so that one
// Montgomery reduction of zeta_k * a gives exactly zeta^brv(k) * a.
constexpr std::array<std::int32_t, kN> make_zetas() {
  std::array<std::int32_t, kN> z{};
  for (unsigned k = 0; k < kN; ++k) z[k] = centered(pow_mod(1753, bit_reverse8(k)) * kMont % kQ);
  return z;
}
inline constexpr std::array<std::int32_t, kN> kZetas = make_zetas();
static_assert(pow_mod(1753, 256) == static_cast<std::uint64_t>(kQ - 1), "1753 must have order 512");

// 2^64 / 256 mod q: the final scaling of the inverse transform (see invntt_tomont).
inline constexpr std::int32_t kInvNttScale = centered(pow_mod(2, 56));

}  // namespace veko::mldsa87::detail
