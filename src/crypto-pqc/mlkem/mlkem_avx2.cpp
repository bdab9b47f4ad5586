#include "crypto-pqc/mlkem/mlkem_avx2.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <array>
#include <cstring>

#include "common/secure.hpp"

#include "crypto-pqc/mlkem/ntt_constants.hpp"

#define VEKO_AVX2 __attribute__((target("avx2"), always_inline)) inline
#define VEKO_AVX2_FN __attribute__((target("avx2")))

namespace veko::mlkem_detail::avx2 {
namespace {

constexpr std::int16_t kQ16 = 3329;
constexpr std::uint16_t kQinv16 = 62209;  // q^-1 mod 2^16
constexpr std::int16_t kBarrett = 20159;  // round(2^26 / q)

// z 2^16 mod q, centered, and its product with q^-1 mod 2^16: the two factors of a Montgomery
// multiplication by z.
constexpr std::int16_t to_mont(std::uint32_t z) {
  std::int32_t v = static_cast<std::int32_t>((static_cast<std::uint64_t>(z) << 16) % kQ);
  if (v > static_cast<std::int32_t>(kQ / 2)) v -= static_cast<std::int32_t>(kQ);
  return static_cast<std::int16_t>(v);
}
constexpr std::int16_t mont_q(std::int16_t zm) {
  return static_cast<std::int16_t>(
      static_cast<std::uint16_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(zm)) * kQinv16));
}

// The three innermost layers (distance 8, 4, 2) run on pairs of registers after in-register
// shuffles (see shuffle8/4/2 below); lane l of the first register of group m then holds the
// coefficient given by these functions, the second register the coefficient `distance` above it.
constexpr int coeff8(int m, int l) { return 32 * m + (l < 8 ? l : 16 + l - 8); }
constexpr int coeff4(int m, int l) {
  const int h = l / 8, w = l % 8;
  return w < 4 ? coeff8(m, 8 * h + w) : coeff8(m, 8 * h + w - 4) + 8;
}
constexpr int coeff2(int m, int l) {
  const int u = l / 2, e = l % 2;
  return u % 2 == 0 ? coeff4(m, 2 * u + e) : coeff4(m, 2 * (u - 1) + e) + 4;
}

// Twiddle index of the butterfly whose lower coefficient is j, at distance len.
constexpr int fwd_k(int len, int j) { return 128 / len + j / (2 * len); }
constexpr int inv_k(int len, int j) { return 2 * (128 / len) - 1 - j / (2 * len); }

struct Twiddles {
  alignas(32) std::int16_t f8[8][2][16], f4[8][2][16], f2[8][2][16];
  alignas(32) std::int16_t i8[8][2][16], i4[8][2][16], i2[8][2][16];
  alignas(32) std::int16_t gamma[16][2][16];  // odd lanes: gamma of the pair, even lanes unused
  std::int16_t reg[128][2];                    // by twiddle index, for the register layers
};

constexpr void set(std::int16_t (&dst)[2][16], int l, std::uint32_t z) {
  dst[0][l] = to_mont(z);
  dst[1][l] = mont_q(dst[0][l]);
}

constexpr Twiddles make_twiddles() {
  Twiddles t{};
  for (int m = 0; m < 8; ++m) {
    for (int l = 0; l < 16; ++l) {
      set(t.f8[m], l, kZetas[fwd_k(8, coeff8(m, l))]);
      set(t.f4[m], l, kZetas[fwd_k(4, coeff4(m, l))]);
      set(t.f2[m], l, kZetas[fwd_k(2, coeff2(m, l))]);
      set(t.i8[m], l, kZetas[inv_k(8, coeff8(m, l))]);
      set(t.i4[m], l, kZetas[inv_k(4, coeff4(m, l))]);
      set(t.i2[m], l, kZetas[inv_k(2, coeff2(m, l))]);
    }
  }
  for (int c = 0; c < 16; ++c) {
    for (int l = 0; l < 16; ++l) set(t.gamma[c], l, l % 2 == 1 ? kGammas[8 * c + l / 2] : 0);
  }
  for (int k = 0; k < 128; ++k) {
    t.reg[k][0] = to_mont(kZetas[k]);
    t.reg[k][1] = mont_q(t.reg[k][0]);
  }
  return t;
}
constexpr Twiddles kTw = make_twiddles();

// For each 8-bit mask of accepted lanes, the indices of those lanes packed to the front.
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

VEKO_AVX2 __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
VEKO_AVX2 void store(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

// a z 2^-16 mod q, in (-q, q), for any 16-bit a and |z| <= q / 2.
VEKO_AVX2 __m256i mont_mul(__m256i a, __m256i zm, __m256i zmq) {
  const __m256i hi = _mm256_mulhi_epi16(a, zm);
  const __m256i m = _mm256_mullo_epi16(a, zmq);
  return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(m, _mm256_set1_epi16(kQ16)));
}

// A representative of a mod q in [-1664, 1664], for every 16-bit a.
VEKO_AVX2 __m256i barrett(__m256i a) {
  __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(kBarrett));
  t = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(512)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ16)));
}

// The canonical representative in [0, q).
VEKO_AVX2 __m256i canonical(__m256i a) {
  const __m256i r = barrett(a);
  return _mm256_add_epi16(r, _mm256_and_si256(_mm256_srai_epi16(r, 15), _mm256_set1_epi16(kQ16)));
}

VEKO_AVX2 void fwd(__m256i& a, __m256i& b, __m256i zm, __m256i zmq) {
  const __m256i t = mont_mul(b, zm, zmq);
  b = _mm256_sub_epi16(a, t);
  a = _mm256_add_epi16(a, t);
}

// (a, b) = (a + b, z (b - a)); the sum is reduced every layer so it never outgrows 16 bits.
VEKO_AVX2 void inv(__m256i& a, __m256i& b, __m256i zm, __m256i zmq) {
  const __m256i t = a;
  a = barrett(_mm256_add_epi16(t, b));
  b = mont_mul(_mm256_sub_epi16(b, t), zm, zmq);
}

// Shuffles that bring coefficients `distance` apart into the same lane of two registers; each is
// its own inverse.
VEKO_AVX2 void shuffle8(__m256i& x, __m256i& y) {
  const __m256i a = _mm256_permute2x128_si256(x, y, 0x20), b = _mm256_permute2x128_si256(x, y, 0x31);
  x = a;
  y = b;
}
VEKO_AVX2 void shuffle4(__m256i& x, __m256i& y) {
  const __m256i a = _mm256_unpacklo_epi64(x, y), b = _mm256_unpackhi_epi64(x, y);
  x = a;
  y = b;
}
VEKO_AVX2 void shuffle2(__m256i& x, __m256i& y) {
  const __m256i a = _mm256_blend_epi32(x, _mm256_slli_epi64(y, 32), 0xAA);
  const __m256i b = _mm256_blend_epi32(_mm256_srli_epi64(x, 32), y, 0xAA);
  x = a;
  y = b;
}

VEKO_AVX2 __m256i tw(const std::int16_t (&t)[2][16], int which) { return load(t[which]); }

}  // namespace

// Coefficient bound: canonical input, and each layer adds less than q in magnitude, so seven
// layers stay below 8q = 26632 < 2^15 without any reduction until the end.
VEKO_AVX2_FN void ntt(std::uint16_t c[256]) {
  for (int len = 128; len >= 16; len >>= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      const int k = fwd_k(len, start);
      const __m256i zm = _mm256_set1_epi16(kTw.reg[k][0]), zmq = _mm256_set1_epi16(kTw.reg[k][1]);
      for (int j = start; j < start + len; j += 16) {
        __m256i a = load(c + j), b = load(c + j + len);
        fwd(a, b, zm, zmq);
        store(c + j, a);
        store(c + j + len, b);
      }
    }
  }
  for (int m = 0; m < 8; ++m) {
    __m256i x = load(c + 32 * m), y = load(c + 32 * m + 16);
    shuffle8(x, y);
    fwd(x, y, tw(kTw.f8[m], 0), tw(kTw.f8[m], 1));
    shuffle4(x, y);
    fwd(x, y, tw(kTw.f4[m], 0), tw(kTw.f4[m], 1));
    shuffle2(x, y);
    fwd(x, y, tw(kTw.f2[m], 0), tw(kTw.f2[m], 1));
    shuffle2(x, y);
    shuffle4(x, y);
    shuffle8(x, y);
    store(c + 32 * m, canonical(x));
    store(c + 32 * m + 16, canonical(y));
  }
}

VEKO_AVX2_FN void inv_ntt(std::uint16_t c[256]) {
  for (int m = 0; m < 8; ++m) {
    __m256i x = load(c + 32 * m), y = load(c + 32 * m + 16);
    shuffle8(x, y);
    shuffle4(x, y);
    shuffle2(x, y);
    inv(x, y, tw(kTw.i2[m], 0), tw(kTw.i2[m], 1));
    shuffle2(x, y);
    inv(x, y, tw(kTw.i4[m], 0), tw(kTw.i4[m], 1));
    shuffle4(x, y);
    inv(x, y, tw(kTw.i8[m], 0), tw(kTw.i8[m], 1));
    shuffle8(x, y);
    store(c + 32 * m, x);
    store(c + 32 * m + 16, y);
  }
  for (int len = 16; len <= 128; len <<= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      const int k = inv_k(len, start);
      const __m256i zm = _mm256_set1_epi16(kTw.reg[k][0]), zmq = _mm256_set1_epi16(kTw.reg[k][1]);
      for (int j = start; j < start + len; j += 16) {
        __m256i a = load(c + j), b = load(c + j + len);
        inv(a, b, zm, zmq);
        store(c + j, a);
        store(c + j + len, b);
      }
    }
  }
  constexpr std::int16_t kScale = to_mont(kInvNttScale);
  const __m256i f = _mm256_set1_epi16(kScale), fq = _mm256_set1_epi16(mont_q(kScale));
  for (int j = 0; j < 256; j += 16) store(c + j, canonical(mont_mul(load(c + j), f, fq)));
}

// Eight 12-bit candidates per 12 bytes (two per 3 bytes, low one first), compacted with a
// permutation looked up by the accept mask and narrowed to 16 bits. The matrix is public, so the
// table index may depend on the candidates. Reads stay below len.
VEKO_AVX2_FN unsigned rej_ntt(std::uint16_t* out, unsigned max_out, const std::uint8_t* buf, std::size_t len,
                              std::size_t& pos) {
  const __m256i shuffle = _mm256_setr_epi8(0, 1, -1, -1, 1, 2, -1, -1, 3, 4, -1, -1, 4, 5, -1, -1,  //
                                           0, 1, -1, -1, 1, 2, -1, -1, 3, 4, -1, -1, 4, 5, -1, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  const __m256i mask = _mm256_set1_epi32(0xFFF);
  const __m256i q = _mm256_set1_epi32(kQ16);
  unsigned n = 0;
  while (pos + 22 <= len && n + 8 <= max_out) {
    const __m256i raw = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + pos))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + pos + 6)), 1);
    const __m256i v = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(raw, shuffle), shifts), mask);
    const auto accept = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v))));
    const __m256i idx = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kCompact[accept])));
    const __m256i packed = _mm256_permutevar8x32_epi32(v, idx);
    // 32-bit lanes to 16: pack within each half, then bring the two halves' low quadwords together.
    const __m256i narrow = _mm256_permute4x64_epi64(_mm256_packus_epi32(packed, packed), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), _mm256_castsi256_si128(narrow));
    n += static_cast<unsigned>(__builtin_popcount(accept));
    pos += 12;
  }
  return n;
}

// Per byte, two coefficients: of each nibble the two low bits summed minus the two high bits summed,
// all in byte lanes (no table, no branch: the noise is secret), then widened to 16 bits and made
// canonical.
VEKO_AVX2_FN void cbd2(std::uint16_t out[256], const std::uint8_t buf[128]) {
  const __m128i m55 = _mm_set1_epi8(0x55), m3 = _mm_set1_epi8(3);
  const __m256i q = _mm256_set1_epi16(kQ16);
  for (int i = 0; i < 8; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 16 * i));
    const __m128i t = _mm_add_epi8(_mm_and_si128(v, m55), _mm_and_si128(_mm_srli_epi16(v, 1), m55));
    const __m128i lo = _mm_sub_epi8(_mm_and_si128(t, m3), _mm_and_si128(_mm_srli_epi16(t, 2), m3));
    const __m128i hi = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(t, 4), m3), _mm_and_si128(_mm_srli_epi16(t, 6), m3));
    const __m128i first = _mm_unpacklo_epi8(lo, hi), second = _mm_unpackhi_epi8(lo, hi);
    for (int h = 0; h < 2; ++h) {
      const __m256i c = _mm256_cvtepi8_epi16(h == 0 ? first : second);
      store(out + 32 * i + 16 * h, _mm256_add_epi16(c, _mm256_and_si256(_mm256_srai_epi16(c, 15), q)));
    }
  }
}

// 12-bit fields, two per 3 bytes: per 16 coefficients 24 bytes, loaded as two overlapping 16-byte
// halves (bytes 0..15 and 12..27 of a padded copy) and reduced with one conditional subtraction,
// as decode12 does.
VEKO_AVX2_FN void decode12(std::uint16_t out[256], const std::uint8_t in[384]) {
  alignas(32) std::uint8_t buf[384 + 16];
  std::memcpy(buf, in, 384);
  std::memset(buf + 384, 0, 16);
  const __m256i shuffle = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                           0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
  const __m256i mask = _mm256_set1_epi16(0xFFF);
  const __m256i q = _mm256_set1_epi16(kQ16);
  for (int g = 0; g < 16; ++g) {
    const __m256i raw = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 24 * g))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 24 * g + 12)), 1);
    const __m256i w = _mm256_shuffle_epi8(raw, shuffle);
    // even 16-bit lanes: low 12 bits; odd lanes: shifted down by 4
    const __m256i even = _mm256_and_si256(w, mask);
    const __m256i odd = _mm256_srli_epi16(w, 4);
    const __m256i v = _mm256_blend_epi16(even, odd, 0xAA);
    const __m256i r = _mm256_sub_epi16(v, q);
    store(out + 16 * g, _mm256_add_epi16(r, _mm256_and_si256(_mm256_srai_epi16(r, 15), q)));
  }
  secure_wipe(buf, sizeof(buf));
}

// Per pair (a0 + a1 X)(b0 + b1 X) mod X^2 - gamma = (a0 b0 + a1 b1 gamma) + (a0 b1 + a1 b0) X: the
// second factor is rewritten as (b0, b1 gamma) and (b1, b0), and one multiply-add of 16-bit pairs
// into 32 bits gives each half. All terms are non-negative and below 2 q^2, so eight products sum
// below 2^28 and reduce exactly with the same multiply-shift quotient as the portable code.
VEKO_AVX2_FN void basemul_sum(std::uint16_t out[256], const std::uint16_t* const a[], const std::uint16_t* const b[],
                              unsigned count) {
  const __m256i swap = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4,
                                        5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m256i q16 = _mm256_set1_epi16(kQ16);
  const __m256i q32 = _mm256_set1_epi32(kQ16);
  const __m256i div_mul = _mm256_set1_epi32(330282857);
  for (int c = 0; c < 16; ++c) {
    const __m256i gm = tw(kTw.gamma[c], 0), gmq = tw(kTw.gamma[c], 1);
    __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
    for (unsigned j = 0; j < count; ++j) {
      const __m256i x = load(a[j] + 16 * c), y = load(b[j] + 16 * c);
      __m256i g = mont_mul(y, gm, gmq);
      g = _mm256_add_epi16(g, _mm256_and_si256(_mm256_srai_epi16(g, 15), q16));
      even = _mm256_add_epi32(even, _mm256_madd_epi16(x, _mm256_blend_epi16(y, g, 0xAA)));
      odd = _mm256_add_epi32(odd, _mm256_madd_epi16(x, _mm256_shuffle_epi8(y, swap)));
    }
    __m256i r[2] = {even, odd};
    for (auto& v : r) {
      const __m256i qe = _mm256_srli_epi64(_mm256_mul_epu32(v, div_mul), 40);
      const __m256i qo = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(v, 32), div_mul), 40);
      const __m256i quo = _mm256_or_si256(qe, _mm256_slli_epi64(qo, 32));
      v = _mm256_sub_epi32(v, _mm256_mullo_epi32(quo, q32));
    }
    store(out + 16 * c, _mm256_or_si256(r[0], _mm256_slli_epi32(r[1], 16)));
  }
}

}  // namespace veko::mlkem_detail::avx2

#endif
