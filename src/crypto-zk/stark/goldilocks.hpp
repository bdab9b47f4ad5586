#pragma once
// Arithmetic in the Goldilocks field p = 2^64 - 2^32 + 1, its power-of-two subgroups and the NTT
// between coefficients and evaluations on them. Every function takes and returns canonical values
// (0 <= x < p). Sizes that are not powers of two are programming errors and abort: the proof code
// checks every size that comes from outside before calling in here.

#include <cstdint>
#include <span>
#include <vector>

namespace veko {

using FieldElement = std::uint64_t;

inline constexpr FieldElement kGoldilocksP = 0xFFFFFFFF00000001ULL;
inline constexpr FieldElement kGoldilocksGenerator = 7;

// Values read from bytes, hashes or callers are reduced, never refused.
constexpr FieldElement gl_reduce(std::uint64_t x) { return x >= kGoldilocksP ? x - kGoldilocksP : x; }

constexpr FieldElement gl_add(FieldElement a, FieldElement b) {
  std::uint64_t s = a + b;
  if (s < a) s += 0xFFFFFFFFULL;  // 2^64 = 2^32 - 1 (mod p); cannot carry again since a, b < p
  return gl_reduce(s);
}

constexpr FieldElement gl_sub(FieldElement a, FieldElement b) {
  std::uint64_t d = a - b;
  if (a < b) d -= 0xFFFFFFFFULL;  // add p back: the wrap added 2^64 = p + 2^32 - 1
  return d;
}

constexpr FieldElement gl_neg(FieldElement a) { return gl_sub(0, a); }

// Reduction by the special form of p only: 2^64 = 2^32 - 1 and 2^96 = -1 (mod p).
constexpr FieldElement gl_mul(FieldElement a, FieldElement b) {
  unsigned __int128 prod = static_cast<unsigned __int128>(a) * b;
  std::uint64_t lo = static_cast<std::uint64_t>(prod);
  std::uint64_t hi = static_cast<std::uint64_t>(prod >> 64);
  std::uint64_t hh = hi >> 32, hl = hi & 0xFFFFFFFFULL;
  std::uint64_t t0 = lo - hh;
  if (lo < hh) t0 -= 0xFFFFFFFFULL;
  std::uint64_t t1 = hl * 0xFFFFFFFFULL;
  std::uint64_t t2 = t0 + t1;
  if (t2 < t1) t2 += 0xFFFFFFFFULL;
  return gl_reduce(t2);
}

// Square-and-multiply from the lowest bit of e; a^0 = 1.
constexpr FieldElement gl_pow(FieldElement a, std::uint64_t e) {
  FieldElement result = 1, base = a;
  while (e != 0) {
    if (e & 1) result = gl_mul(result, base);
    base = gl_mul(base, base);
    e >>= 1;
  }
  return result;
}

// a^(p-2); the inverse of 0 is 0, so no division can fail.
constexpr FieldElement gl_inv(FieldElement a) { return gl_pow(a, kGoldilocksP - 2); }

constexpr bool is_power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }
// log2 of a power of two.
int log2_exact(std::uint64_t n);

// The primitive n-th root of unity 7^((p-1)/n); n a power of two, 1 <= n <= 2^32.
FieldElement goldilocks_root_of_unity(std::uint64_t n);

// In place, natural order both ways. Forward: coefficients -> values[i] = P(w^i). Inverse: the exact
// inverse, scaled by N^-1. The length must be a power of two (N = 1 is left unchanged).
void ntt_in_place(std::span<FieldElement> values, bool inverse);

// Evaluations of the polynomial on the subgroup of `domain_size` points (coeffs.size() <= domain_size).
std::vector<FieldElement> evaluate_on_subgroup(std::span<const FieldElement> coeffs, std::uint64_t domain_size);
// Evaluations at shift * w^i.
std::vector<FieldElement> coset_evaluate(std::span<const FieldElement> coeffs, std::uint64_t domain_size,
                                         FieldElement shift);
// Coefficients of the polynomial of degree < N taking evals[i] at shift * w_N^i.
std::vector<FieldElement> coset_interpolate(std::span<const FieldElement> evals, FieldElement shift);

// The k-th Lagrange basis polynomial of the subgroup of n points, evaluated at x.
FieldElement lagrange_basis_eval(FieldElement x, std::uint64_t n, std::uint64_t k);

}  // namespace veko
