// AVX-512 forms of the ML-DSA transforms and products: sixteen 32-bit lanes, the whole polynomial in
// sixteen registers. Each computes exactly the integers the portable function computes (the same
// butterflies in the same order per coefficient), so the paths agree bit for bit at every step.
#include "crypto-pqc/mldsa/poly_avx2.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include "crypto-pqc/mldsa/ntt_constants.hpp"

#define VEKO_AVX512 __attribute__((target("avx2,avx512f"), always_inline)) inline
#define VEKO_AVX512_FN __attribute__((target("avx2,avx512f")))

namespace veko::mldsa87::detail::avx512 {
namespace {

// The four innermost layers (distance 8, 4, 2, 1) run on register pairs (2m, 2m + 1) after the
// shuffles below; lane l of the first register then holds coefficient coeffN(m, l), the second
// register the coefficient N above it.
constexpr int coeff8(int m, int l) { return 32 * m + (l < 8 ? l : 16 + l - 8); }
constexpr int coeff4(int m, int l) {
  const int c = l / 4, w = l % 4;
  return c == 0 ? coeff8(m, w) : c == 1 ? coeff8(m, w) + 8 : c == 2 ? coeff8(m, 8 + w) : coeff8(m, 8 + w) + 8;
}
constexpr int coeff2(int m, int l) {
  const int chunk = l / 4, q = (l % 4) / 2, e = l % 2;
  return q == 0 ? coeff4(m, 4 * chunk + e) : coeff4(m, 4 * chunk + e) + 4;
}
constexpr int coeff1(int m, int l) { return l % 2 == 0 ? coeff2(m, l) : coeff2(m, l - 1) + 2; }

constexpr int fwd_k(int len, int j) { return kN / 2 / len + j / (2 * len); }
constexpr int inv_k(int len, int j) { return 2 * (kN / 2 / len) - 1 - j / (2 * len); }

struct LaneTwiddles {
  alignas(64) std::int32_t f8[8][16], f4[8][16], f2[8][16], f1[8][16];
  alignas(64) std::int32_t i8[8][16], i4[8][16], i2[8][16], i1[8][16];
};

constexpr LaneTwiddles make_lane_twiddles() {
  LaneTwiddles t{};
  for (int m = 0; m < 8; ++m) {
    for (int l = 0; l < 16; ++l) {
      t.f8[m][l] = kZetas[fwd_k(8, coeff8(m, l))];
      t.f4[m][l] = kZetas[fwd_k(4, coeff4(m, l))];
      t.f2[m][l] = kZetas[fwd_k(2, coeff2(m, l))];
      t.f1[m][l] = kZetas[fwd_k(1, coeff1(m, l))];
      t.i8[m][l] = -kZetas[inv_k(8, coeff8(m, l))];
      t.i4[m][l] = -kZetas[inv_k(4, coeff4(m, l))];
      t.i2[m][l] = -kZetas[inv_k(2, coeff2(m, l))];
      t.i1[m][l] = -kZetas[inv_k(1, coeff1(m, l))];
    }
  }
  return t;
}
constexpr LaneTwiddles kLane = make_lane_twiddles();

VEKO_AVX512 __m512i load(const std::int32_t* p) { return _mm512_loadu_si512(p); }
VEKO_AVX512 void store(std::int32_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

// montgomery_reduce(a * b) per lane, as the AVX2 form (poly_avx2.cpp).
VEKO_AVX512 __m512i mont_mul(__m512i a, __m512i b) {
  const __m512i q = _mm512_set1_epi32(kQ);
  const __m512i qinv = _mm512_set1_epi32(static_cast<int>(kQinv));
  const __m512i a_odd = _mm512_shuffle_epi32(a, _MM_PERM_DDBB);
  const __m512i b_odd = _mm512_shuffle_epi32(b, _MM_PERM_DDBB);
  const __m512i p_even = _mm512_mul_epi32(a, b);
  const __m512i p_odd = _mm512_mul_epi32(a_odd, b_odd);
  const __m512i m_even = _mm512_mul_epu32(p_even, qinv);
  const __m512i m_odd = _mm512_mul_epu32(p_odd, qinv);
  const __m512i r_even = _mm512_sub_epi64(p_even, _mm512_mul_epi32(m_even, q));
  const __m512i r_odd = _mm512_sub_epi64(p_odd, _mm512_mul_epi32(m_odd, q));
  return _mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(r_even, 32), r_odd);
}

VEKO_AVX512 __m512i reduce32(__m512i a) {
  const __m512i t = _mm512_srai_epi32(_mm512_add_epi32(a, _mm512_set1_epi32(1 << 22)), 23);
  const __m512i tq = _mm512_add_epi32(_mm512_sub_epi32(_mm512_slli_epi32(t, 23), _mm512_slli_epi32(t, 13)), t);
  return _mm512_sub_epi32(a, tq);
}

VEKO_AVX512 void fwd(__m512i& a, __m512i& b, __m512i z) {
  const __m512i t = mont_mul(z, b);
  b = _mm512_sub_epi32(a, t);
  a = _mm512_add_epi32(a, t);
}

VEKO_AVX512 void inv(__m512i& a, __m512i& b, __m512i z) {
  const __m512i t = a;
  a = reduce32(_mm512_add_epi32(t, b));
  b = mont_mul(z, _mm512_sub_epi32(t, b));
}

// Shuffles bringing coefficients 8, 4, 2, 1 apart into the same lane of two registers; each is its
// own inverse.
VEKO_AVX512 void shuffle8(__m512i& x, __m512i& y) {
  const __m512i a = _mm512_shuffle_i64x2(x, y, 0x44), b = _mm512_shuffle_i64x2(x, y, 0xEE);
  x = a;
  y = b;
}
VEKO_AVX512 void shuffle4(__m512i& x, __m512i& y) {
  const __m512i lo = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
  const __m512i hi = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
  const __m512i a = _mm512_permutex2var_epi64(x, lo, y), b = _mm512_permutex2var_epi64(x, hi, y);
  x = a;
  y = b;
}
VEKO_AVX512 void shuffle2(__m512i& x, __m512i& y) {
  const __m512i a = _mm512_unpacklo_epi64(x, y), b = _mm512_unpackhi_epi64(x, y);
  x = a;
  y = b;
}
VEKO_AVX512 void shuffle1(__m512i& x, __m512i& y) {
  const __m512i a = _mm512_mask_blend_epi32(0xAAAA, x, _mm512_slli_epi64(y, 32));
  const __m512i b = _mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(x, 32), y);
  x = a;
  y = b;
}

VEKO_AVX512 __m512i bc(int k) { return _mm512_set1_epi32(kZetas[k]); }
VEKO_AVX512 __m512i neg_bc(int k) { return _mm512_set1_epi32(-kZetas[k]); }

}  // namespace

// GCC 12's AVX-512 intrinsics start several results from an undefined register, which its own flow
// analysis reports as uninitialised once the helpers above are inlined into these four functions (the
// two transforms also as "may be used"); every lane is written. The rest of the file keeps both warnings.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

VEKO_AVX512_FN void ntt(Poly& p) {
  std::int32_t* a = p.c.data();
  __m512i r[16];
  for (int t = 0; t < 16; ++t) r[t] = load(a + 16 * t);
  for (int len = 128, d = 8; len >= 16; len >>= 1, d >>= 1) {
    for (int t = 0; t < 16; ++t) {
      if ((t / d) % 2 == 0) fwd(r[t], r[t + d], bc(fwd_k(len, 16 * t)));
    }
  }
  for (int m = 0; m < 8; ++m) {
    __m512i x = r[2 * m], y = r[2 * m + 1];
    shuffle8(x, y);
    fwd(x, y, _mm512_load_si512(kLane.f8[m]));
    shuffle4(x, y);
    fwd(x, y, _mm512_load_si512(kLane.f4[m]));
    shuffle2(x, y);
    fwd(x, y, _mm512_load_si512(kLane.f2[m]));
    shuffle1(x, y);
    fwd(x, y, _mm512_load_si512(kLane.f1[m]));
    shuffle1(x, y);
    shuffle2(x, y);
    shuffle4(x, y);
    shuffle8(x, y);
    store(a + 32 * m, x);
    store(a + 32 * m + 16, y);
  }
}

VEKO_AVX512_FN void invntt_tomont(Poly& p) {
  std::int32_t* a = p.c.data();
  __m512i r[16];
  for (int m = 0; m < 8; ++m) {
    __m512i x = load(a + 32 * m), y = load(a + 32 * m + 16);
    shuffle8(x, y);
    shuffle4(x, y);
    shuffle2(x, y);
    shuffle1(x, y);
    inv(x, y, _mm512_load_si512(kLane.i1[m]));
    shuffle1(x, y);
    inv(x, y, _mm512_load_si512(kLane.i2[m]));
    shuffle2(x, y);
    inv(x, y, _mm512_load_si512(kLane.i4[m]));
    shuffle4(x, y);
    inv(x, y, _mm512_load_si512(kLane.i8[m]));
    shuffle8(x, y);
    r[2 * m] = x;
    r[2 * m + 1] = y;
  }
  for (int len = 16, d = 1; len <= 128; len <<= 1, d <<= 1) {
    for (int t = 0; t < 16; ++t) {
      if ((t / d) % 2 == 0) inv(r[t], r[t + d], neg_bc(inv_k(len, 16 * t)));
    }
  }
  const __m512i scale = _mm512_set1_epi32(kInvNttScale);
  for (int t = 0; t < 16; ++t) store(a + 16 * t, mont_mul(scale, r[t]));
}

VEKO_AVX512_FN void pointwise_montgomery(Poly& c, const Poly& a, const Poly& b) {
  for (int j = 0; j < kN; j += 16) store(c.c.data() + j, mont_mul(load(a.c.data() + j), load(b.c.data() + j)));
}

VEKO_AVX512_FN void pointwise_acc_montgomery(Poly& acc, const Poly& a, const Poly& b) {
  for (int j = 0; j < kN; j += 16) {
    const __m512i t = mont_mul(load(a.c.data() + j), load(b.c.data() + j));
    store(acc.c.data() + j, _mm512_add_epi32(load(acc.c.data() + j), t));
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace veko::mldsa87::detail::avx512

#endif
