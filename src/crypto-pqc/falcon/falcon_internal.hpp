#pragma once
// Internal building blocks of Falcon-1024: FFT arithmetic over doubles, the NTT modulo 12289,
// key generation, the fast Fourier sampler and the byte codecs. Every floating-point step is
// plain IEEE-754 double arithmetic in a fixed order (these files are compiled without
// contraction), so signatures and keys are reproducible bit for bit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto-pqc/keccak/keccak.hpp"

namespace veko::falcon {

inline constexpr unsigned kLogN = 10;
inline constexpr std::size_t kN = 1024;
inline constexpr std::uint32_t kQ = 12289;
inline constexpr std::uint32_t kL2Bound = 70265242;  // floor((1.1 * sigma * sqrt(2n))^2)
inline constexpr int kMaxFgBits = 5;
inline constexpr int kMaxFGBits = 8;

// ---- FFT over doubles (n/2 complex values: real parts first, then imaginary parts) ----
extern const double kRoots[2048];
void fft(double* f, unsigned logn);
void ifft(double* f, unsigned logn);
void poly_add(double* a, const double* b, unsigned logn);
void poly_sub(double* a, const double* b, unsigned logn);
void poly_neg(double* a, unsigned logn);
void poly_adj_fft(double* a, unsigned logn);
void poly_mul_fft(double* a, const double* b, unsigned logn);
void poly_muladj_fft(double* a, const double* b, unsigned logn);
void poly_mulselfadj_fft(double* a, unsigned logn);
void poly_mulconst(double* a, double x, unsigned logn);
void poly_invnorm2_fft(double* d, const double* a, const double* b, unsigned logn);
void poly_add_muladj_fft(double* d, const double* F, const double* G, const double* f,
                         const double* g, unsigned logn);
void poly_mul_autoadj_fft(double* a, const double* b, unsigned logn);
void poly_div_autoadj_fft(double* a, const double* b, unsigned logn);
void poly_LDL_fft(const double* g00, double* g01, double* g11, unsigned logn);
void poly_split_fft(double* f0, double* f1, const double* f, unsigned logn);
void poly_merge_fft(double* f, const double* f0, const double* f1, unsigned logn);

inline std::int64_t fpr_rint(double x) {
  // Round half to even, like the default rounding mode, for |x| < 2^52.
  double r = x + 4503599627370496.0 - 4503599627370496.0;
  double rn = x - 4503599627370496.0 + 4503599627370496.0;
  return x >= 0 ? static_cast<std::int64_t>(r) : static_cast<std::int64_t>(rn);
}
inline std::int64_t fpr_floor(double x) {
  auto r = static_cast<std::int64_t>(x);
  return r - (x < static_cast<double>(r) ? 1 : 0);
}

// ---- arithmetic modulo q = 12289 ----
// h in NTT form, ready for pointwise products.
void mq_ntt(std::uint16_t* a);
void mq_intt(std::uint16_t* a);
std::uint32_t mq_mul(std::uint32_t a, std::uint32_t b);
std::uint32_t mq_inv(std::uint32_t a);
// h = g / f mod q; false when f is not invertible.
[[nodiscard]] bool compute_public(std::uint16_t* h, const std::int8_t* f, const std::int8_t* g);
// G = g * F / f mod q, centred; false when f is not invertible or a coefficient of G is out of
// the 8-bit range.
[[nodiscard]] bool complete_private(std::int8_t* G, const std::int8_t* f, const std::int8_t* g,
                                    const std::int8_t* F);

// ---- key generation ----
// Draws (f, g, F, G, h) from a SHAKE256 instance that has absorbed its seed.
void keygen(Shake256& rng, std::int8_t* f, std::int8_t* g, std::int8_t* F, std::int8_t* G,
            std::uint16_t* h);
// Solves f*G - g*F = q; false when the pair has no small solution.
[[nodiscard]] bool solve_ntru(std::int8_t* F, std::int8_t* G, const std::int8_t* f, const std::int8_t* g);

// ---- signing and verification ----
// Message point from a sponge that has absorbed nonce || message (not yet squeezed).
void hash_to_point(Shake256& sc, std::uint16_t* hm);
// s2 of a signature; rng has absorbed the sampler seed.
void sign(std::int16_t* s2, Shake256& rng, const std::int8_t* f, const std::int8_t* g,
          const std::int8_t* F, const std::int8_t* G, const std::uint16_t* hm);
// h_ntt = NTT(h).
[[nodiscard]] bool verify_raw(const std::uint16_t* hm, const std::int16_t* s2, const std::uint16_t* h_ntt);

// ---- codecs ----
std::size_t modq_encode(std::uint8_t* out, std::size_t max_out, const std::uint16_t* x);
std::size_t modq_decode(std::uint16_t* x, const std::uint8_t* in, std::size_t max_in);
std::size_t trim_i8_encode(std::uint8_t* out, std::size_t max_out, const std::int8_t* x, int bits);
std::size_t trim_i8_decode(std::int8_t* x, int bits, const std::uint8_t* in, std::size_t max_in);
std::size_t comp_encode(std::uint8_t* out, std::size_t max_out, const std::int16_t* x);
std::size_t comp_decode(std::int16_t* x, const std::uint8_t* in, std::size_t max_in);

}  // namespace veko::falcon
