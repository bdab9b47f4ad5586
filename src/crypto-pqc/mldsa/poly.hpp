#pragma once
// Arithmetic in R_q = Z_q[X]/(X^256 + 1) for ML-DSA-87: Montgomery reduction, the number-theoretic
// transform, rounding (Power2Round, Decompose, hints), sampling from SHAKE and the bit packings of
// keys and signatures. Internal to the ML-DSA code; nothing here checks lengths, callers do.
//
// Every function that touches secret coefficients runs in time independent of their values: no
// branch and no table index depends on them. The only data-dependent loops are the rejection
// samplers, whose accepted outputs are independent of what they reject.

#include <array>
#include <cstddef>
#include <cstdint>

namespace veko::mldsa87::detail {

inline constexpr int kN = 256;
inline constexpr std::int32_t kQ = 8380417;
inline constexpr int kD = 13;
inline constexpr int kK = 8;
inline constexpr int kL = 7;
inline constexpr int kEta = 2;
inline constexpr int kTau = 60;
inline constexpr int kBeta = kTau * kEta;  // 120
inline constexpr std::int32_t kGamma1 = 1 << 19;
inline constexpr std::int32_t kGamma2 = (kQ - 1) / 32;  // 261888
inline constexpr int kOmega = 75;
inline constexpr int kCTildeBytes = 64;  // lambda / 4 with lambda = 256

inline constexpr std::size_t kPolyT1Bytes = 320;   // 10 bits per coefficient
inline constexpr std::size_t kPolyT0Bytes = 416;   // 13 bits
inline constexpr std::size_t kPolyEtaBytes = 96;   // 3 bits
inline constexpr std::size_t kPolyZBytes = 640;    // 20 bits
inline constexpr std::size_t kPolyW1Bytes = 128;   // 4 bits

struct Poly {
  std::array<std::int32_t, kN> c;
};
using PolyVecL = std::array<Poly, kL>;
using PolyVecK = std::array<Poly, kK>;
using PolyMatrix = std::array<PolyVecL, kK>;  // A[row][column], K rows of L polynomials

// --- Modular reduction -------------------------------------------------------------------------

inline constexpr std::uint32_t kQinv = 58728449;  // q^-1 mod 2^32
static_assert(static_cast<std::uint32_t>(kQ) * kQinv == 1u);

// For |a| < 2^31 * q: a value congruent to a * 2^-32 mod q, in (-q, q).
inline std::int32_t montgomery_reduce(std::int64_t a) {
  auto t = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * kQinv);
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}
// For a <= 2^31 - 2^22 - 1: a value congruent to a mod q, in [-6283008, 6283008].
inline std::int32_t reduce32(std::int32_t a) {
  std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}
// For a in (-q, q): the representative in [0, q).
inline std::int32_t caddq(std::int32_t a) { return a + ((a >> 31) & kQ); }
// The representative of any reduce32 input in [0, q).
inline std::int32_t freeze(std::int32_t a) { return caddq(reduce32(a)); }

// --- Transforms ------------------------------------------------------------------------------------

// In place, bit-reversed output order. Input |a| < 2^30 gives |output| < 2^30 + 8q; with |a| < q the
// output stays below 9q, so pointwise products of two transforms are valid Montgomery inputs.
void ntt(Poly& a);
// Inverse transform that also multiplies by 2^32, undoing the factor 2^-32 that one pointwise
// Montgomery product leaves behind. Input |a| < 2^30; output in (-q, q).
void invntt_tomont(Poly& a);
// c = a * b * 2^-32 coefficient-wise (NTT domain).
void pointwise_montgomery(Poly& c, const Poly& a, const Poly& b);
// acc += a * b * 2^-32 coefficient-wise, without reduction.
void pointwise_acc_montgomery(Poly& acc, const Poly& a, const Poly& b);

void poly_add(Poly& c, const Poly& a, const Poly& b);
void poly_sub(Poly& c, const Poly& a, const Poly& b);
void poly_reduce(Poly& a);
void poly_caddq(Poly& a);
void poly_shiftl(Poly& a);  // a * 2^d

// 1 when some coefficient (each in (-q, q)) has |coefficient| >= bound, else 0. Looks at every
// coefficient whatever the answer, so the time tells nothing about where the large one sits.
std::uint32_t poly_exceeds(const Poly& a, std::int32_t bound);

// --- Rounding --------------------------------------------------------------------------------------

// a in [0, q): a = a1 * 2^d + a0 with a0 in (-2^(d-1), 2^(d-1)].
inline void power2round(std::int32_t a, std::int32_t& a1, std::int32_t& a0) {
  a1 = (a + (1 << (kD - 1)) - 1) >> kD;
  a0 = a - (a1 << kD);
}
// a in [0, q): a = a1 * 2 * gamma2 + a0 with a0 in (-gamma2, gamma2], except that the top interval
// maps to a1 = 0 and a0 - 1 (the standard's special case when a - a0 = q - 1).
inline void decompose(std::int32_t a, std::int32_t& a1, std::int32_t& a0) {
  // a1 = floor((a + gamma2 - 1) / (2 gamma2)) with 2 gamma2 = 512 * 1023, as shifts and one
  // multiplication: (y * 1025 + 512) >> 20 equals floor(y / 1023) for every y below 2^15.
  std::int32_t y = (a + kGamma2 - 1) >> 9;
  std::int32_t hi = (y * 1025 + 512) >> 20;
  std::int32_t lo = a - hi * 2 * kGamma2;
  // hi = 16 exactly when a > q - 1 - gamma2: the standard folds that interval into hi = 0, lo - 1.
  std::int32_t top = (15 - hi) >> 31;  // all ones when hi == 16
  a1 = hi & ~top;
  a0 = lo + top;
}
// The high part of a (in [0, q)) after correcting with hint bit h; public data only.
std::int32_t use_hint(std::int32_t a, std::uint32_t h);

// Whole-polynomial forms of the rounding steps of signing and verification, coefficient by
// coefficient as the scalar functions above (vectorised on the AVX2 paths, same integers).
// w = caddq(w) (w in (-q, q)); w1 = its high part.
void poly_caddq_highbits(Poly& w, Poly& w1);
// r = freeze(w - reduce32(cs2)); r0 = the low part of r.
void poly_sub_lowbits(Poly& r, Poly& r0, const Poly& w, const Poly& cs2);
// h[n] = 1 where the high parts of r and freeze(r + ct0) differ (r in [0, q), |ct0| small), else 0;
// returns the number of ones.
std::uint32_t poly_make_hint(std::uint8_t h[kN], const Poly& r, const Poly& ct0);
// w1 = use_hint(caddq(a), h) per coefficient (a in (-q, q)); public data only.
void poly_use_hint(Poly& w1, const Poly& a, const std::uint8_t h[kN]);

// --- Sampling ----------------------------------------------------------------------------------------

// A[row][col] = RejNTTPoly(SHAKE128(rho || col || row)), coefficients in [0, q).
void sample_uniform(Poly& a, const std::uint8_t rho[32], int row, int col);
// RejBoundedPoly(SHAKE256(rho' || nonce as 2 bytes)) for eta = 2, coefficients in [-2, 2].
void sample_eta(Poly& a, const std::uint8_t rho_prime[64], std::uint16_t nonce);
// ExpandMask element: 20-bit unpack of SHAKE256(rho'' || nonce as 2 bytes), coefficients in
// (-gamma1, gamma1].
void sample_mask(Poly& a, const std::uint8_t rho_pp[64], std::uint16_t nonce);
// SampleInBall over the 64-byte commitment hash: tau coefficients +-1, the rest 0.
void sample_in_ball(Poly& c, const std::uint8_t c_tilde[kCTildeBytes]);

// Batched forms of the samplers, the same polynomials as the single calls; on the vector paths four
// SHAKE streams run together. A uniform job names the matrix entry it fills.
struct UniformJob {
  Poly* out;
  int row;
  int col;
};
void sample_uniform_batch(const UniformJob* jobs, int count, const std::uint8_t rho[32]);
// out[i] = sample_eta(rho', first_nonce + i), and likewise for the mask.
void sample_eta_batch(Poly* const* out, int count, const std::uint8_t rho_prime[64], std::uint16_t first_nonce);
void sample_mask_batch(Poly* const* out, int count, const std::uint8_t rho_pp[64], std::uint16_t first_nonce);

// --- Packing -------------------------------------------------------------------------------------------

void pack_t1(std::uint8_t* out, const Poly& a);
void unpack_t1(Poly& a, const std::uint8_t* in);
void pack_t0(std::uint8_t* out, const Poly& a);
void unpack_t0(Poly& a, const std::uint8_t* in);
void pack_eta(std::uint8_t* out, const Poly& a);
// Returns 1 when some 3-bit field is above 2 * eta (a coefficient outside [-eta, eta]), else 0.
std::uint32_t unpack_eta(Poly& a, const std::uint8_t* in);
void pack_z(std::uint8_t* out, const Poly& a);
void unpack_z(Poly& a, const std::uint8_t* in);
void pack_w1(std::uint8_t* out, const Poly& a);

}  // namespace veko::mldsa87::detail
