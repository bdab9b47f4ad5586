#include "crypto-pqc/mldsa/poly_avx2.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <array>
#include <cstring>

#include "common/secure.hpp"

#include "crypto-pqc/mldsa/ntt_constants.hpp"

#define VEKO_AVX2 __attribute__((target("avx2"), always_inline)) inline
#define VEKO_AVX2_FN __attribute__((target("avx2")))

namespace veko::mldsa87::detail::avx2 {
namespace {

// Per-lane twiddles of the three innermost layers, laid out for the transposed form in which lane i
// of a register holds coefficient k of block i (a block being eight consecutive coefficients).
// Forward: layer 4 (one twiddle per block), layer 2 (two), layer 1 (four). Inverse: the negated
// twiddles in the order the inverse walks them.
struct LaneTwiddles {
  alignas(32) std::int32_t fwd4[4][8];
  alignas(32) std::int32_t fwd2[4][2][8];
  alignas(32) std::int32_t fwd1[4][4][8];
  alignas(32) std::int32_t inv1[4][4][8];
  alignas(32) std::int32_t inv2[4][2][8];
  alignas(32) std::int32_t inv4[4][8];
};

constexpr LaneTwiddles make_lane_twiddles() {
  LaneTwiddles t{};
  for (int g = 0; g < 4; ++g) {
    for (int i = 0; i < 8; ++i) {
      const int b = 8 * g + i;
      t.fwd4[g][i] = kZetas[32 + b];
      for (int h = 0; h < 2; ++h) t.fwd2[g][h][i] = kZetas[64 + 2 * b + h];
      for (int h = 0; h < 4; ++h) t.fwd1[g][h][i] = kZetas[128 + 4 * b + h];
      for (int h = 0; h < 4; ++h) t.inv1[g][h][i] = -kZetas[255 - 4 * b - h];
      for (int h = 0; h < 2; ++h) t.inv2[g][h][i] = -kZetas[127 - 2 * b - h];
      t.inv4[g][i] = -kZetas[63 - b];
    }
  }
  return t;
}
constexpr LaneTwiddles kLane = make_lane_twiddles();

// For each 8-bit mask of accepted lanes, the indices of those lanes packed to the front: the
// permutation that compacts accepted candidates in order.
constexpr std::array<std::uint64_t, 256> make_compact_table() {
  std::array<std::uint64_t, 256> t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned k = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if ((m >> i) & 1) t[m] |= std::uint64_t{i} << (8 * k++);
    }
  }
  return t;
}
constexpr std::array<std::uint64_t, 256> kCompact = make_compact_table();

VEKO_AVX2 __m256i load(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
VEKO_AVX2 void store(std::int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// montgomery_reduce(a * b) per lane. With p = a b and m = (p mod 2^32) q^-1 mod 2^32 (signed), the
// low halves of p and m q agree, so (p - m q) >> 32 is the difference of the high halves; the
// products are formed on the even lanes and, after a shift, on the odd ones.
VEKO_AVX2 __m256i mont_mul(__m256i a, __m256i b) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i qinv = _mm256_set1_epi32(static_cast<int>(kQinv));
  const __m256i a_odd = _mm256_shuffle_epi32(a, 0xF5);
  const __m256i b_odd = _mm256_shuffle_epi32(b, 0xF5);
  const __m256i p_even = _mm256_mul_epi32(a, b);
  const __m256i p_odd = _mm256_mul_epi32(a_odd, b_odd);
  const __m256i m_even = _mm256_mul_epu32(p_even, qinv);  // low 32 bits are m
  const __m256i m_odd = _mm256_mul_epu32(p_odd, qinv);
  const __m256i r_even = _mm256_sub_epi64(p_even, _mm256_mul_epi32(m_even, q));
  const __m256i r_odd = _mm256_sub_epi64(p_odd, _mm256_mul_epi32(m_odd, q));
  return _mm256_blend_epi32(_mm256_srli_epi64(r_even, 32), r_odd, 0xAA);
}

// t q with q = 2^23 - 2^13 + 1, as shifts: the same 32-bit value as the product, without the slow
// 32-bit multiply.
VEKO_AVX2 __m256i times_q(__m256i t) {
  return _mm256_add_epi32(_mm256_sub_epi32(_mm256_slli_epi32(t, 23), _mm256_slli_epi32(t, 13)), t);
}

// reduce32 per lane: a - ((a + 2^22) >> 23) q.
VEKO_AVX2 __m256i reduce32(__m256i a) {
  const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
  return _mm256_sub_epi32(a, times_q(t));
}

// caddq per lane: a + q where a < 0.
VEKO_AVX2 __m256i caddq(__m256i a) {
  return _mm256_add_epi32(a, _mm256_and_si256(_mm256_srai_epi32(a, 31), _mm256_set1_epi32(kQ)));
}

// decompose per lane, step for step as the scalar one: hi = ((a + gamma2 - 1) >> 9) 1025 + 512 >> 20,
// lo = a - hi 2 gamma2 (2 gamma2 = 2^19 - 2^9), and hi = 16 folded into (0, lo - 1).
VEKO_AVX2 void decompose(__m256i a, __m256i& a1, __m256i& a0) {
  const __m256i y = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(kGamma2 - 1)), 9);
  const __m256i y1025 = _mm256_add_epi32(_mm256_slli_epi32(y, 10), y);
  const __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(y1025, _mm256_set1_epi32(512)), 20);
  const __m256i hi_2g2 = _mm256_sub_epi32(_mm256_slli_epi32(hi, 19), _mm256_slli_epi32(hi, 9));
  const __m256i lo = _mm256_sub_epi32(a, hi_2g2);
  const __m256i top = _mm256_srai_epi32(_mm256_sub_epi32(_mm256_set1_epi32(15), hi), 31);
  a1 = _mm256_andnot_si256(top, hi);
  a0 = _mm256_add_epi32(lo, top);
}

// Two 128-bit loads into one register: bytes p[0..15] low, p[off..off+15] high.
VEKO_AVX2 __m256i load_halves(const std::uint8_t* p, int off) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + off)), 1);
}

// Forward butterfly: t = z b; (a, b) = (a + t, a - t).
VEKO_AVX2 void fwd(__m256i& a, __m256i& b, __m256i z) {
  const __m256i t = mont_mul(z, b);
  b = _mm256_sub_epi32(a, t);
  a = _mm256_add_epi32(a, t);
}

// Inverse butterfly with the negated twiddle z: (a, b) = (reduce32(a + b), z (a - b)).
VEKO_AVX2 void inv(__m256i& a, __m256i& b, __m256i z) {
  const __m256i t = a;
  a = reduce32(_mm256_add_epi32(t, b));
  b = mont_mul(z, _mm256_sub_epi32(t, b));
}

// Twiddle k broadcast, and its negation for the inverse transform.
VEKO_AVX2 __m256i bc(int k) { return _mm256_set1_epi32(kZetas[k]); }
VEKO_AVX2 __m256i neg_bc(int k) { return _mm256_set1_epi32(-kZetas[k]); }

// 8 x 8 transpose of 32-bit lanes; its own inverse.
VEKO_AVX2 void transpose8(__m256i r[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

}  // namespace

// Two passes over the polynomial, each on eight registers at a time, so that coefficients stay in
// registers across layers: first the distances 128, 64, 32 (registers 32 coefficients apart), then
// 16 and 8 (registers 8 apart) followed by 4, 2, 1 inside blocks after a transpose. The butterflies
// and their order per coefficient are those of the portable code.
VEKO_AVX2_FN void ntt(Poly& p) {
  std::int32_t* a = p.c.data();
  for (int j0 = 0; j0 < 32; j0 += 8) {
    __m256i r[8];
    for (int t = 0; t < 8; ++t) r[t] = load(a + j0 + 32 * t);
    const __m256i z1 = bc(1);
    for (int t = 0; t < 4; ++t) fwd(r[t], r[t + 4], z1);
    const __m256i z2 = bc(2), z3 = bc(3);
    fwd(r[0], r[2], z2);
    fwd(r[1], r[3], z2);
    fwd(r[4], r[6], z3);
    fwd(r[5], r[7], z3);
    for (int h = 0; h < 4; ++h) fwd(r[2 * h], r[2 * h + 1], bc(4 + h));
    for (int t = 0; t < 8; ++t) store(a + j0 + 32 * t, r[t]);
  }
  for (int g = 0; g < 4; ++g) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i) r[i] = load(a + 64 * g + 8 * i);
    const __m256i z16a = bc(8 + 2 * g), z16b = bc(9 + 2 * g);
    fwd(r[0], r[2], z16a);
    fwd(r[1], r[3], z16a);
    fwd(r[4], r[6], z16b);
    fwd(r[5], r[7], z16b);
    for (int m = 0; m < 4; ++m) fwd(r[2 * m], r[2 * m + 1], bc(16 + 4 * g + m));
    // Distances 4, 2, 1 stay inside a block of eight: transpose so that each register holds one
    // position of eight blocks, and the butterflies pair registers again.
    transpose8(r);
    const __m256i z4 = load(kLane.fwd4[g]);
    for (int i = 0; i < 4; ++i) fwd(r[i], r[i + 4], z4);
    const __m256i z2a = load(kLane.fwd2[g][0]), z2b = load(kLane.fwd2[g][1]);
    fwd(r[0], r[2], z2a);
    fwd(r[1], r[3], z2a);
    fwd(r[4], r[6], z2b);
    fwd(r[5], r[7], z2b);
    for (int h = 0; h < 4; ++h) fwd(r[2 * h], r[2 * h + 1], load(kLane.fwd1[g][h]));
    transpose8(r);
    for (int i = 0; i < 8; ++i) store(a + 64 * g + 8 * i, r[i]);
  }
}

// The forward passes in reverse, the final scaling folded into the second pass.
VEKO_AVX2_FN void invntt_tomont(Poly& p) {
  std::int32_t* a = p.c.data();
  for (int g = 0; g < 4; ++g) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i) r[i] = load(a + 64 * g + 8 * i);
    transpose8(r);
    for (int h = 0; h < 4; ++h) inv(r[2 * h], r[2 * h + 1], load(kLane.inv1[g][h]));
    const __m256i z2a = load(kLane.inv2[g][0]), z2b = load(kLane.inv2[g][1]);
    inv(r[0], r[2], z2a);
    inv(r[1], r[3], z2a);
    inv(r[4], r[6], z2b);
    inv(r[5], r[7], z2b);
    const __m256i z4 = load(kLane.inv4[g]);
    for (int i = 0; i < 4; ++i) inv(r[i], r[i + 4], z4);
    transpose8(r);
    // distance 8: pair m of this group is block 4g + m, twiddle index 31 - (4g + m)
    for (int m = 0; m < 4; ++m) inv(r[2 * m], r[2 * m + 1], neg_bc(31 - 4 * g - m));
    // distance 16: the two 32-coefficient halves, twiddle indices 15 - 2g and 14 - 2g
    const __m256i z16a = neg_bc(15 - 2 * g), z16b = neg_bc(14 - 2 * g);
    inv(r[0], r[2], z16a);
    inv(r[1], r[3], z16a);
    inv(r[4], r[6], z16b);
    inv(r[5], r[7], z16b);
    for (int i = 0; i < 8; ++i) store(a + 64 * g + 8 * i, r[i]);
  }
  const __m256i scale = _mm256_set1_epi32(kInvNttScale);
  for (int j0 = 0; j0 < 32; j0 += 8) {
    __m256i r[8];
    for (int t = 0; t < 8; ++t) r[t] = load(a + j0 + 32 * t);
    for (int h = 0; h < 4; ++h) inv(r[2 * h], r[2 * h + 1], neg_bc(7 - h));
    const __m256i z3 = neg_bc(3), z2 = neg_bc(2);
    inv(r[0], r[2], z3);
    inv(r[1], r[3], z3);
    inv(r[4], r[6], z2);
    inv(r[5], r[7], z2);
    const __m256i z1 = neg_bc(1);
    for (int t = 0; t < 4; ++t) inv(r[t], r[t + 4], z1);
    for (int t = 0; t < 8; ++t) store(a + j0 + 32 * t, mont_mul(scale, r[t]));
  }
}

VEKO_AVX2_FN void pointwise_montgomery(Poly& c, const Poly& a, const Poly& b) {
  for (int j = 0; j < kN; j += 8) store(c.c.data() + j, mont_mul(load(a.c.data() + j), load(b.c.data() + j)));
}

VEKO_AVX2_FN void pointwise_acc_montgomery(Poly& acc, const Poly& a, const Poly& b) {
  for (int j = 0; j < kN; j += 8) {
    const __m256i t = mont_mul(load(a.c.data() + j), load(b.c.data() + j));
    store(acc.c.data() + j, _mm256_add_epi32(load(acc.c.data() + j), t));
  }
}

VEKO_AVX2_FN void poly_caddq_highbits(Poly& w, Poly& w1) {
  for (int j = 0; j < kN; j += 8) {
    const __m256i a = caddq(load(w.c.data() + j));
    __m256i a1, a0;
    decompose(a, a1, a0);
    store(w.c.data() + j, a);
    store(w1.c.data() + j, a1);
  }
}

VEKO_AVX2_FN void poly_sub_lowbits(Poly& r, Poly& r0, const Poly& w, const Poly& cs2) {
  for (int j = 0; j < kN; j += 8) {
    const __m256i v = caddq(reduce32(_mm256_sub_epi32(load(w.c.data() + j), reduce32(load(cs2.c.data() + j)))));
    __m256i a1, a0;
    decompose(v, a1, a0);
    store(r.c.data() + j, v);
    store(r0.c.data() + j, a0);
  }
}

VEKO_AVX2_FN std::uint32_t poly_make_hint(std::uint8_t h[kN], const Poly& r, const Poly& ct0) {
  __m256i count = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi32(1);
  for (int j = 0; j < kN; j += 8) {
    const __m256i rv = load(r.c.data() + j);
    const __m256i sum = caddq(reduce32(_mm256_add_epi32(rv, load(ct0.c.data() + j))));
    __m256i v1, h1, lo;
    decompose(rv, v1, lo);
    decompose(sum, h1, lo);
    // 1 where the high parts differ
    const __m256i bit = _mm256_andnot_si256(_mm256_cmpeq_epi32(v1, h1), one);
    count = _mm256_add_epi32(count, bit);
    // 32-bit lanes of 0/1 down to bytes: pack to 16 bits, then to 8, then gather the two halves.
    const __m256i w16 = _mm256_packs_epi32(bit, bit);
    const __m256i w8 = _mm256_packs_epi16(w16, w16);
    const std::uint32_t lo4 = static_cast<std::uint32_t>(_mm256_extract_epi32(w8, 0));
    const std::uint32_t hi4 = static_cast<std::uint32_t>(_mm256_extract_epi32(w8, 4));
    std::memcpy(h + j, &lo4, 4);
    std::memcpy(h + j + 4, &hi4, 4);
  }
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), count);
  std::uint32_t total = 0;
  for (std::uint32_t c : lanes) total += c;
  return total;
}

VEKO_AVX2_FN void poly_use_hint(Poly& w1, const Poly& a, const std::uint8_t h[kN]) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i fifteen = _mm256_set1_epi32(15);
  for (int j = 0; j < kN; j += 8) {
    __m256i a1, a0;
    decompose(caddq(load(a.c.data() + j)), a1, a0);
    const __m256i hint = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(h + j)));
    const __m256i use = _mm256_cmpgt_epi32(hint, _mm256_setzero_si256());
    // +1 where a0 > 0, else -1; applied only where the hint is set, then taken mod 16.
    const __m256i delta = _mm256_sub_epi32(_mm256_setzero_si256(),
                                           _mm256_or_si256(_mm256_cmpgt_epi32(a0, _mm256_setzero_si256()), one));
    store(w1.c.data() + j, _mm256_and_si256(_mm256_add_epi32(a1, _mm256_and_si256(delta, use)), fifteen));
  }
}

// Eight 23-bit candidates per 24 bytes, compacted with a permutation looked up by the accept mask.
// The matrix is public, so the table index may depend on the candidates. Reads stay below len.
VEKO_AVX2_FN int rej_uniform(std::int32_t* out, int max_out, const std::uint8_t* buf, std::size_t len,
                             std::size_t& pos) {
  const __m256i shuffle = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                           0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i mask = _mm256_set1_epi32((1 << 23) - 1);
  const __m256i q = _mm256_set1_epi32(kQ);
  int n = 0;
  while (pos + 28 <= len && n + 8 <= max_out) {
    const __m256i v = _mm256_and_si256(_mm256_shuffle_epi8(load_halves(buf + pos, 12), shuffle), mask);
    const auto accept = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v))));
    const __m256i idx = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kCompact[accept])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), _mm256_permutevar8x32_epi32(v, idx));
    n += __builtin_popcount(accept);
    pos += 24;
  }
  return n;
}

// 20-bit fields, four per 10 bytes: byte offsets 0, 2, 5, 7 and bit shifts 0, 4, 0, 4 in each half.
// The packed bytes are copied into a padded buffer first so the 16-byte loads never read past the
// caller's data.
VEKO_AVX2_FN void unpack_z(Poly& a, const std::uint8_t* in) {
  alignas(32) std::uint8_t buf[kPolyZBytes + 16];
  std::memcpy(buf, in, kPolyZBytes);
  std::memset(buf + kPolyZBytes, 0, 16);
  const __m256i shuffle = _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1,  //
                                           0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  const __m256i mask = _mm256_set1_epi32((1 << 20) - 1);
  const __m256i gamma1 = _mm256_set1_epi32(kGamma1);
  for (int g = 0; g < kN / 8; ++g) {
    __m256i v = _mm256_shuffle_epi8(load_halves(buf + 20 * g, 10), shuffle);
    v = _mm256_and_si256(_mm256_srlv_epi32(v, shifts), mask);
    store(a.c.data() + 8 * g, _mm256_sub_epi32(gamma1, v));
  }
  secure_wipe(buf, sizeof(buf));
}

// 10-bit fields, four per 5 bytes: byte offsets 0, 1, 2, 3 and bit shifts 0, 2, 4, 6.
VEKO_AVX2_FN void unpack_t1(Poly& a, const std::uint8_t* in) {
  alignas(32) std::uint8_t buf[kPolyT1Bytes + 16];
  std::memcpy(buf, in, kPolyT1Bytes);
  std::memset(buf + kPolyT1Bytes, 0, 16);
  const __m256i shuffle = _mm256_setr_epi8(0, 1, -1, -1, 1, 2, -1, -1, 2, 3, -1, -1, 3, 4, -1, -1,  //
                                           0, 1, -1, -1, 1, 2, -1, -1, 2, 3, -1, -1, 3, 4, -1, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i mask = _mm256_set1_epi32((1 << 10) - 1);
  for (int g = 0; g < kN / 8; ++g) {
    __m256i v = _mm256_shuffle_epi8(load_halves(buf + 10 * g, 5), shuffle);
    store(a.c.data() + 8 * g, _mm256_and_si256(_mm256_srlv_epi32(v, shifts), mask));
  }
}

}  // namespace veko::mldsa87::detail::avx2

#endif
