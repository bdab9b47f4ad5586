#include "crypto-pqc/keccak/keccak_x4.hpp"

#include <array>
#include <cstring>

#include "common/le_codec.hpp"
#include "common/secure.hpp"
#include "crypto-pqc/keccak/keccak.hpp"
#include "crypto-pqc/pqc_path.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define VEKO_KECCAK_X86 1
#endif

namespace veko {
namespace {

alignas(32) constexpr std::uint64_t kRc[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

template <int W>
void permute_portable(std::uint64_t* s) {
  std::array<std::uint64_t, 25> one;
  for (int j = 0; j < W; ++j) {
    for (int i = 0; i < 25; ++i) one[i] = s[W * i + j];
    keccak_f1600(one);
    for (int i = 0; i < 25; ++i) s[W * i + j] = one[i];
  }
  secure_wipe(one.data(), sizeof(one));
}

#ifdef VEKO_KECCAK_X86

#define V __m256i
#define LOAD(s, i) _mm256_load_si256(reinterpret_cast<const __m256i*>((s) + 4 * (i)))
#define STORE(s, i, v) _mm256_store_si256(reinterpret_cast<__m256i*>((s) + 4 * (i)), (v))
#define XOR(a, b) _mm256_xor_si256((a), (b))
#define RC(i) _mm256_set1_epi64x(static_cast<long long>(kRc[i]))

// AVX2 has neither rotates nor three-input logic: a rotate is two shifts and an or, chi an andnot
// and an xor.
#define XOR5(a, b, c, d, e) XOR(XOR(XOR((a), (b)), XOR((c), (d))), (e))
#define ROL(a, n) _mm256_or_si256(_mm256_slli_epi64((a), (n)), _mm256_srli_epi64((a), 64 - (n)))
#define CHI(a, b, c) XOR((a), _mm256_andnot_si256((b), (c)))
__attribute__((target("avx2"))) void permute_avx2(std::uint64_t* s) {
#include "crypto-pqc/keccak/keccak_x4_rounds.inc"
}
#undef XOR5
#undef ROL
#undef CHI

// AVX-512VL on the same 256-bit registers: native rotates, and three-input logic for the column
// parities (0x96 = a ^ b ^ c) and chi (0xD2 = a ^ (~b & c)).
#define XOR5(a, b, c, d, e) \
  _mm256_ternarylogic_epi64(_mm256_ternarylogic_epi64((a), (b), (c), 0x96), (d), (e), 0x96)
#define ROL(a, n) _mm256_rol_epi64((a), (n))
#define CHI(a, b, c) _mm256_ternarylogic_epi64((a), (b), (c), 0xD2)
__attribute__((target("avx2,avx512f,avx512vl"))) void permute_avx512(std::uint64_t* s) {
#include "crypto-pqc/keccak/keccak_x4_rounds.inc"
}
#undef XOR5
#undef ROL
#undef CHI
#undef V
#undef LOAD
#undef STORE
#undef XOR
#undef RC

// Eight states in the 512-bit registers.
#define V __m512i
#define LOAD(s, i) _mm512_load_si512(reinterpret_cast<const void*>((s) + 8 * (i)))
#define STORE(s, i, v) _mm512_store_si512(reinterpret_cast<void*>((s) + 8 * (i)), (v))
#define XOR(a, b) _mm512_xor_si512((a), (b))
#define RC(i) _mm512_set1_epi64(static_cast<long long>(kRc[i]))
#define XOR5(a, b, c, d, e) \
  _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64((a), (b), (c), 0x96), (d), (e), 0x96)
// The masked form with every lane selected: GCC 12's plain form starts from an undefined register
// and trips -Wuninitialized.
#define ROL(a, n) _mm512_mask_rol_epi64((a), 0xFF, (a), (n))
#define CHI(a, b, c) _mm512_ternarylogic_epi64((a), (b), (c), 0xD2)
__attribute__((target("avx2,avx512f,avx512vl"))) void permute_x8_avx512(std::uint64_t* s) {
#include "crypto-pqc/keccak/keccak_x4_rounds.inc"
}
#undef XOR5
#undef ROL
#undef CHI
#undef V
#undef LOAD
#undef STORE
#undef XOR
#undef RC

// Writes lane words first .. first + 7 of each of eight interleaved states to out[j] + offset +
// 8 first: an 8 x 8 transpose of 64-bit words (row i = word i of every state, column j = state j),
// so each state's eight words leave in one store instead of eight strided ones. x86 is little-endian,
// so the words' memory order is the byte order the sponge defines.
// GCC 12's AVX-512 intrinsics start several results from an undefined register, which its flow
// analysis then reports once inlined (as "may be used" in the ThreadSanitizer build); every lane is
// written.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx2,avx512f"))) void extract_x8_avx512(const std::uint64_t* s, std::uint8_t* const out[8],
                                                                std::size_t offset, std::size_t first) {
  __m512i r[8];
  for (int k = 0; k < 8; ++k) r[k] = _mm512_load_si512(s + 8 * (first + k));
  __m512i t[8], u[8];
  for (int k = 0; k < 4; ++k) {
    t[2 * k] = _mm512_unpacklo_epi64(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm512_unpackhi_epi64(r[2 * k], r[2 * k + 1]);
  }
  // t[0] = (r0.0 r1.0 | r0.2 r1.2 | r0.4 r1.4 | r0.6 r1.6), t[1] the odd columns, t[2], t[3] rows 2-3 ...
  for (int h = 0; h < 2; ++h) {
    u[4 * h + 0] = _mm512_shuffle_i64x2(t[4 * h + 0], t[4 * h + 2], 0x88);  // columns 0, 4
    u[4 * h + 2] = _mm512_shuffle_i64x2(t[4 * h + 0], t[4 * h + 2], 0xDD);  // columns 2, 6
    u[4 * h + 1] = _mm512_shuffle_i64x2(t[4 * h + 1], t[4 * h + 3], 0x88);  // columns 1, 5
    u[4 * h + 3] = _mm512_shuffle_i64x2(t[4 * h + 1], t[4 * h + 3], 0xDD);  // columns 3, 7
  }
  for (int c = 0; c < 4; ++c) {
    const __m512i lo = _mm512_shuffle_i64x2(u[c], u[4 + c], 0x88);  // column c
    const __m512i hi = _mm512_shuffle_i64x2(u[c], u[4 + c], 0xDD);  // column c + 4
    _mm512_storeu_si512(out[c] + offset + 8 * first, lo);
    _mm512_storeu_si512(out[c + 4] + offset + 8 * first, hi);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

}  // namespace

void keccak_f1600_x4(std::uint64_t states[100]) {
#ifdef VEKO_KECCAK_X86
  switch (pqc_active_path()) {
    case PqcPath::kAvx512:
      permute_avx512(states);
      return;
    case PqcPath::kAvx2:
      permute_avx2(states);
      return;
    case PqcPath::kPortable:
      break;
  }
#endif
  permute_portable<4>(states);
}

void keccak_f1600_x8(std::uint64_t states[200]) {
#ifdef VEKO_KECCAK_X86
  if (pqc_active_path() == PqcPath::kAvx512) {
    permute_x8_avx512(states);
    return;
  }
#endif
  permute_portable<8>(states);
}

template <int W>
KeccakLanes<W>::~KeccakLanes() {
  secure_wipe(s_, sizeof(s_));
}

template <int W>
void KeccakLanes<W>::permute() {
  if constexpr (W == 4) {
    keccak_f1600_x4(s_);
  } else {
    keccak_f1600_x8(s_);
  }
}

template <int W>
void KeccakLanes<W>::absorb_once(std::size_t rate, std::uint8_t domain, const std::uint8_t* const in[W],
                                 std::size_t len) {
  std::uint8_t domains[W];
  std::size_t lens[W];
  for (int j = 0; j < W; ++j) {
    domains[j] = domain;
    lens[j] = len;
  }
  absorb_once(rate, domains, in, lens);
}

template <int W>
void KeccakLanes<W>::absorb_once(std::size_t rate, const std::uint8_t domain[W], const std::uint8_t* const in[W],
                                 const std::size_t len[W]) {
  std::memset(s_, 0, sizeof(s_));
  rate_ = rate;
  // Every lane takes len / rate whole blocks and then its padded last block, so they stay in step.
  const std::size_t whole = len[0] / rate;
  std::uint8_t block[200];
  for (std::size_t b = 0; b <= whole; ++b) {
    for (int j = 0; j < W; ++j) {
      const std::size_t off = b * rate;
      const std::size_t take = b < whole ? rate : len[j] - off;
      std::memset(block, 0, rate);
      if (take != 0) std::memcpy(block, in[j] + off, take);
      if (b == whole) {
        block[take] ^= domain[j];
        block[rate - 1] ^= 0x80;
      }
      for (std::size_t i = 0; i < rate / 8; ++i) s_[W * i + j] ^= load_le64(block + 8 * i);
    }
    permute();
  }
  secure_wipe(block, sizeof(block));
}

template <int W>
void KeccakLanes<W>::squeeze_blocks(std::uint8_t* const out[W], std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b) {
    std::size_t first = 0;  // lane words already written
#ifdef VEKO_KECCAK_X86
    if constexpr (W == 8) {
      if (pqc_active_path() == PqcPath::kAvx512) {
        for (; first + 8 <= rate_ / 8; first += 8) extract_x8_avx512(s_, out, b * rate_, first);
      }
    }
#endif
    for (int j = 0; j < kWays; ++j) {
      std::uint8_t* o = out[j] + b * rate_;
      for (std::size_t i = first; i < rate_ / 8; ++i) store_le64(o + 8 * i, s_[kWays * i + j]);
    }
    permute();
  }
}

template class KeccakLanes<4>;
template class KeccakLanes<8>;

}  // namespace veko
