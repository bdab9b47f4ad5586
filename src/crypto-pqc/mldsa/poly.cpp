/*
 * Polynomial arithmetic, sampling and packing for ML-DSA-87, each public entry choosing at run
 * time between the AVX-512, AVX2 and portable forms of the same computation. Arithmetic entries
 * first try the vector form for the active path and otherwise run the scalar loop. Samplers turn
 * SHAKE output into coefficients, by rejection for the matrix and eta polynomials and by a 20-bit
 * unpack for the mask. The batch samplers feed W streams together through KeccakLanes and pad
 * short groups. Packers store each coefficient as a fixed-width unsigned field after subtracting
 * it from an offset (eta, gamma1 or 2^(d-1)), and unpackers undo that offset.
 */
#include "crypto-pqc/mldsa/poly.hpp"
#include "crypto-pqc/mldsa/ntt_constants.hpp"
#include "crypto-pqc/mldsa/poly_avx2.hpp"

#include <cstring>

#include "common/secure.hpp"
#include "crypto-pqc/keccak/keccak.hpp"
#include "crypto-pqc/keccak/keccak_x4.hpp"
#include "crypto-pqc/pqc_path.hpp"

namespace veko::mldsa87::detail {
namespace {

// The vector forms compute the same integers (poly_avx2.hpp), so only the speed depends on this.
inline bool use_avx2() {
#if defined(__x86_64__)
  // True on both the AVX2 and the AVX-512 path, so functions that have only an AVX2 form use it on
  // AVX-512 machines as well.
  return pqc_active_path() != PqcPath::kPortable;
#else
  return false;
#endif
}
inline bool use_avx512() {
#if defined(__x86_64__)
  return pqc_active_path() == PqcPath::kAvx512;
#else
  return false;
#endif
}

// Little-endian bit stream: value i occupies bits i*Bits onward, and every v[i] must be below
// 2^Bits or its high bits spill into the next field. acc never holds more than 7 + Bits bits, and
// kN * Bits is a whole number of bytes for each width used. For example, Bits = 10 writes 2560
// bits, which is 320 bytes.
template <int Bits>
void pack_bits(std::uint8_t* out, const std::uint32_t (&v)[kN]) {
  std::uint64_t acc = 0;
  int nbits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<std::uint64_t>(v[i]) << nbits;
    nbits += Bits;
    while (nbits >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      nbits -= 8;
    }
  }
}

// Reads exactly kN * Bits / 8 bytes, pulling a byte only when fewer than Bits bits are buffered.
template <int Bits>
void unpack_bits(std::uint32_t (&v)[kN], const std::uint8_t* in) {
  std::uint64_t acc = 0;
  int nbits = 0;
  constexpr std::uint64_t kMask = (std::uint64_t{1} << Bits) - 1;
  for (int i = 0; i < kN; ++i) {
    while (nbits < Bits) {
      acc |= static_cast<std::uint64_t>(*in++) << nbits;
      nbits += 8;
    }
    v[i] = static_cast<std::uint32_t>(acc & kMask);
    acc >>= Bits;
    nbits -= Bits;
  }
}

}  // namespace

void ntt(Poly& p) {
  // AVX-512 is tested first because use_avx2 is also true on that path.
  if (use_avx512()) return avx512::ntt(p);
  if (use_avx2()) return avx2::ntt(p);
  auto& a = p.c;
  // k is pre-incremented, so kZetas[0] is never used; the 1 + 2 + ... + 128 = 255 butterflies
  // groups consume indices 1 through 255 in order.
  int k = 0;
  for (int len = 128; len > 0; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t z = kZetas[++k];
      for (int j = start; j < start + len; ++j) {
        // montgomery_reduce returns a value in (-q, q), so each of the eight layers widens the
        // coefficients by less than q, which gives the 8q growth bound stated in the header.
        std::int32_t t = montgomery_reduce(z * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

void invntt_tomont(Poly& p) {
  if (use_avx512()) return avx512::invntt_tomont(p);
  if (use_avx2()) return avx2::invntt_tomont(p);
  auto& a = p.c;
  // Walks the same twiddles backwards, from index 255 down to 1, each one negated.
  int k = kN;
  for (int len = 1; len < kN; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t z = -kZetas[--k];
      for (int j = start; j < start + len; ++j) {
        std::int32_t t = a[j];
        // Reducing every sum keeps all values below q after the first layer, so the input may be an
        // unreduced sum of several Montgomery products.
        a[j] = reduce32(t + a[j + len]);
        // The difference is not reduced first; the Montgomery reduction brings the product back
        // into (-q, q).
        a[j + len] = montgomery_reduce(z * (t - a[j + len]));
      }
    }
  }
  // The factor kInvNttScale is 2^56, and the reduction leaves 2^56 * 2^-32 = 2^24 = 2^32 / 256.
  // That both divides by the transform length 256 and adds the promised factor 2^32.
  for (auto& x : a) x = montgomery_reduce(static_cast<std::int64_t>(kInvNttScale) * x);
}

void pointwise_montgomery(Poly& c, const Poly& a, const Poly& b) {
  if (use_avx512()) return avx512::pointwise_montgomery(c, a, b);
  if (use_avx2()) return avx2::pointwise_montgomery(c, a, b);
  for (int i = 0; i < kN; ++i) c.c[i] = montgomery_reduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

void pointwise_acc_montgomery(Poly& acc, const Poly& a, const Poly& b) {
  if (use_avx512()) return avx512::pointwise_acc_montgomery(acc, a, b);
  if (use_avx2()) return avx2::pointwise_acc_montgomery(acc, a, b);
  // Nothing is reduced here, so each call moves acc by less than q in magnitude; a sum of k
  // products stays within k q of its start.
  for (int i = 0; i < kN; ++i) acc.c[i] += montgomery_reduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

void poly_add(Poly& c, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) c.c[i] = a.c[i] + b.c[i];
}

void poly_sub(Poly& c, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) c.c[i] = a.c[i] - b.c[i];
}

void poly_reduce(Poly& a) {
  for (auto& x : a.c) x = reduce32(x);
}

void poly_caddq(Poly& a) {
  for (auto& x : a.c) x = caddq(x);
}

void poly_shiftl(Poly& a) {
  // No reduction: for coefficients below 2^10, the t1 range, the result stays below 2^23.
  for (auto& x : a.c) x <<= kD;
}

std::uint32_t poly_exceeds(const Poly& a, std::int32_t bound) {
  std::uint32_t flag = 0;
  for (std::int32_t x : a.c) {
    // Branch-free absolute value: for negative x the mask is all ones and x - 2x = -x. For
    // example, x = -5 gives -5 - (-10) = 5.
    std::int32_t abs = x - ((x >> 31) & (2 * x));
    // bound - 1 - abs is negative exactly when abs >= bound, so its sign bit sets the flag. For
    // example, bound 10 and abs 10 give -1.
    flag |= static_cast<std::uint32_t>(bound - 1 - abs) >> 31;
  }
  return flag;
}

std::int32_t use_hint(std::int32_t a, std::uint32_t h) {
  std::int32_t a1, a0;
  decompose(a, a1, a0);
  if (h == 0) return a1;
  // High parts range over 0..15 here, so the step wraps modulo 16: a1 = 0 with a0 <= 0 gives 15.
  // Note that a0 = 0 counts as not positive.
  return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
}

namespace {

// Accepts 23-bit candidates below q from buf into a.c[n..]; returns the new count. The rate of
// SHAKE128 is a multiple of 3, so no candidate straddles two blocks.
int parse_uniform(Poly& a, int n, const std::uint8_t* buf, std::size_t len) {
  std::size_t pos = 0;
  // The vector pass consumes 24-byte chunks while enough input and room for eight outputs remain,
  // and advances pos; the scalar loop then finishes from that position.
  if (use_avx2()) n += avx2::rej_uniform(a.c.data() + n, kN - n, buf, len, pos);
  for (; pos + 3 <= len && n < kN; pos += 3) {
    // Masking the top bit of the third byte leaves a 23-bit candidate, which is kept only when it
    // is below q.
    std::uint32_t t = buf[pos] | (std::uint32_t{buf[pos + 1]} << 8) | ((buf[pos + 2] & 0x7Fu) << 16);
    if (t < static_cast<std::uint32_t>(kQ)) a.c[n++] = static_cast<std::int32_t>(t);
  }
  return n;
}

// Accepts half-bytes below 15 as eta - (z mod 5); returns the new count.
int parse_eta(Poly& a, int n, const std::uint8_t* buf, std::size_t len) {
  for (std::size_t pos = 0; pos < len && n < kN; ++pos) {
    std::uint32_t z0 = buf[pos] & 15u, z1 = buf[pos] >> 4;
    // z * 205 >> 10 is floor(z / 5) for z < 15.
    if (z0 < 15) a.c[n++] = kEta - static_cast<std::int32_t>(z0 - 5 * ((z0 * 205) >> 10));
    // The n < kN check is needed because z0 may have filled the last slot.
    if (z1 < 15 && n < kN) a.c[n++] = kEta - static_cast<std::int32_t>(z1 - 5 * ((z1 * 205) >> 10));
  }
  return n;
}

constexpr std::size_t kUniformBlocks = 5;  // 280 candidates; fewer than 256 accepted is rare
// Rounds 640 / 136 up to 5 blocks, 680 bytes, so one squeeze covers a whole packed mask.
constexpr std::size_t kMaskBlocks = (kPolyZBytes + Shake256::kRate - 1) / Shake256::kRate;

}  // namespace

void poly_caddq_highbits(Poly& w, Poly& w1) {
  if (use_avx2()) return avx2::poly_caddq_highbits(w, w1);
  for (int n = 0; n < kN; ++n) {
    std::int32_t a0;
    // decompose needs its input in [0, q), and w itself keeps the corrected value.
    w.c[n] = caddq(w.c[n]);
    decompose(w.c[n], w1.c[n], a0);
  }
}

void poly_sub_lowbits(Poly& r, Poly& r0, const Poly& w, const Poly& cs2) {
  if (use_avx2()) return avx2::poly_sub_lowbits(r, r0, w, cs2);
  for (int n = 0; n < kN; ++n) {
    r.c[n] = freeze(w.c[n] - reduce32(cs2.c[n]));
    std::int32_t r1;
    decompose(r.c[n], r1, r0.c[n]);
  }
}

std::uint32_t poly_make_hint(std::uint8_t h[kN], const Poly& r, const Poly& ct0) {
  if (use_avx2()) return avx2::poly_make_hint(h, r, ct0);
  std::uint32_t count = 0;
  for (int n = 0; n < kN; ++n) {
    std::int32_t h1, v1, lo;
    decompose(r.c[n], v1, lo);
    decompose(freeze(r.c[n] + ct0.c[n]), h1, lo);
    std::uint32_t diff = static_cast<std::uint32_t>(h1 ^ v1);
    // For nonzero diff, either diff or its negation has the top bit set, so bit is 1 exactly when
    // the high parts differ, without a branch.
    std::uint8_t bit = static_cast<std::uint8_t>((diff | (0u - diff)) >> 31);
    h[n] = bit;
    count += bit;
  }
  return count;
}

void poly_use_hint(Poly& w1, const Poly& a, const std::uint8_t h[kN]) {
  if (use_avx2()) return avx2::poly_use_hint(w1, a, h);
  for (int n = 0; n < kN; ++n) w1.c[n] = use_hint(caddq(a.c[n]), h[n]);
}

void sample_uniform(Poly& a, const std::uint8_t rho[32], int row, int col) {
  Shake128 xof;
  xof.absorb(ByteSpan(rho, 32));
  // Column byte before row byte, matching rho || col || row.
  const std::uint8_t index[2] = {static_cast<std::uint8_t>(col), static_cast<std::uint8_t>(row)};
  xof.absorb(ByteSpan(index, 2));
  std::uint8_t buf[kUniformBlocks * Shake128::kRate];
  xof.squeeze_blocks(buf, kUniformBlocks);
  int n = parse_uniform(a, 0, buf, sizeof(buf));
  while (n < kN) {
    xof.squeeze_blocks(buf, 1);
    n = parse_uniform(a, n, buf, Shake128::kRate);
  }
}

void sample_eta(Poly& a, const std::uint8_t rho_prime[64], std::uint16_t nonce) {
  Shake256 xof;
  xof.absorb(ByteSpan(rho_prime, 64));
  // The nonce is absorbed as two little-endian bytes.
  const std::uint8_t n2[2] = {static_cast<std::uint8_t>(nonce), static_cast<std::uint8_t>(nonce >> 8)};
  xof.absorb(ByteSpan(n2, 2));
  std::uint8_t buf[Shake256::kRate];
  int n = 0;
  while (n < kN) {
    xof.squeeze_blocks(buf, 1);
    n = parse_eta(a, n, buf, sizeof(buf));
  }
  // These bytes determine the sampled coefficients, so they are cleared before return.
  secure_wipe(buf, sizeof(buf));
}

void sample_mask(Poly& a, const std::uint8_t rho_pp[64], std::uint16_t nonce) {
  Shake256 xof;
  xof.absorb(ByteSpan(rho_pp, 64));
  const std::uint8_t n2[2] = {static_cast<std::uint8_t>(nonce), static_cast<std::uint8_t>(nonce >> 8)};
  xof.absorb(ByteSpan(n2, 2));
  std::uint8_t buf[kMaskBlocks * Shake256::kRate];
  xof.squeeze_blocks(buf, kMaskBlocks);
  unpack_z(a, buf);
  secure_wipe(buf, sizeof(buf));
}

void sample_in_ball(Poly& c, const std::uint8_t c_tilde[kCTildeBytes]) {
  Shake256 xof;
  xof.absorb(ByteSpan(c_tilde, kCTildeBytes));
  std::uint8_t buf[Shake256::kRate];
  xof.squeeze_blocks(buf, 1);
  std::uint64_t signs = 0;
  // Only tau = 60 of these 64 sign bits are consumed, one per placed coefficient, lowest bit
  // first.
  for (int i = 0; i < 8; ++i) signs |= std::uint64_t{buf[i]} << (8 * i);
  std::size_t pos = 8;
  c.c.fill(0);
  // Shuffle-style placement: for i from 196 to 255, a byte j <= i is drawn by rejection. The entry
  // at j moves to position i, and j receives the next +-1, so exactly tau entries end up nonzero.
  for (int i = kN - kTau; i < kN; ++i) {
    int j;
    do {
      // When the block is used up, the next one is squeezed and reading restarts at offset 0.
      if (pos == sizeof(buf)) {
        xof.squeeze_blocks(buf, 1);
        pos = 0;
      }
      j = buf[pos++];
    } while (j > i);
    // When j == i, the next line overwrites this copy, so position i still gets a sign.
    c.c[i] = c.c[j];
    c.c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
    signs >>= 1;
  }
}

// The batched samplers: groups of W streams (four on AVX2, eight on AVX-512); a short last group
// repeats its last stream into a scratch polynomial, which costs nothing extra since the lanes run
// together anyway.
namespace {

template <int W>
void uniform_lanes(const UniformJob* jobs, int count, const std::uint8_t rho[32]) {
  Poly scratch;
  std::uint8_t in[W][34];
  alignas(32) std::uint8_t buf[W][kUniformBlocks * Shake128::kRate];
  const std::uint8_t* ins[W];
  std::uint8_t* outs[W];
  for (int j = 0; j < W; ++j) {
    ins[j] = in[j];
    outs[j] = buf[j];
  }
  for (int base = 0; base < count; base += W) {
    Poly* out[W];
    for (int j = 0; j < W; ++j) {
      // Lanes past count reuse the last job's input, and their output goes to scratch.
      const int idx = base + j < count ? base + j : count - 1;
      out[j] = base + j < count ? jobs[idx].out : &scratch;
      std::memcpy(in[j], rho, 32);
      in[j][32] = static_cast<std::uint8_t>(jobs[idx].col);
      in[j][33] = static_cast<std::uint8_t>(jobs[idx].row);
    }
    KeccakLanes<W> xof;
    // 0x1F is the SHAKE domain and padding byte; each lane absorbs rho || col || row, 34 bytes.
    xof.absorb_once(Shake128::kRate, 0x1F, ins, 34);
    xof.squeeze_blocks(outs, kUniformBlocks);
    bool more = false;
    int n[W];
    for (int j = 0; j < W; ++j) {
      n[j] = parse_uniform(*out[j], 0, buf[j], sizeof(buf[j]));
      // A lane that is already full gets no further outputs: parse_uniform with n = kN stores
      // nothing. The loop squeezes for every lane until each lane has 256 coefficients.
      more |= n[j] < kN;
    }
    while (more) {
      xof.squeeze_blocks(outs, 1);
      more = false;
      for (int j = 0; j < W; ++j) {
        n[j] = parse_uniform(*out[j], n[j], buf[j], Shake128::kRate);
        more |= n[j] < kN;
      }
    }
  }
}

// Streams SHAKE256(seed || nonce as 2 bytes) for nonces first_nonce + i, i < count, `blocks`
// blocks at first and one more at a time while parse (returning the new count) wants more.
template <int W, typename Parse>
void shake256_lanes(Poly* const* out_polys, int count, const std::uint8_t seed[64], std::uint16_t first_nonce,
                    std::size_t blocks, Parse parse) {
  Poly scratch;
  std::uint8_t in[W][66];
  alignas(32) std::uint8_t buf[W][kMaskBlocks * Shake256::kRate];
  const std::uint8_t* ins[W];
  std::uint8_t* outs[W];
  for (int j = 0; j < W; ++j) {
    ins[j] = in[j];
    outs[j] = buf[j];
  }
  for (int base = 0; base < count; base += W) {
    Poly* out[W];
    for (int j = 0; j < W; ++j) {
      const int idx = base + j < count ? base + j : count - 1;
      out[j] = base + j < count ? out_polys[idx] : &scratch;
      // The 16-bit nonce wraps modulo 2^16.
      const auto nonce = static_cast<std::uint16_t>(first_nonce + idx);
      std::memcpy(in[j], seed, 64);
      in[j][64] = static_cast<std::uint8_t>(nonce);
      in[j][65] = static_cast<std::uint8_t>(nonce >> 8);
    }
    KeccakLanes<W> xof;
    xof.absorb_once(Shake256::kRate, 0x1F, ins, 66);
    xof.squeeze_blocks(outs, blocks);
    bool more = false;
    int n[W];
    for (int j = 0; j < W; ++j) {
      // For eta only the first block of each buffer is filled and parsed. For the mask, all five
      // blocks are used and the loop below never runs.
      n[j] = parse(*out[j], 0, buf[j], blocks * Shake256::kRate);
      more |= n[j] < kN;
    }
    while (more) {
      xof.squeeze_blocks(outs, 1);
      more = false;
      for (int j = 0; j < W; ++j) {
        n[j] = parse(*out[j], n[j], buf[j], Shake256::kRate);
        more |= n[j] < kN;
      }
    }
  }
  secure_wipe(in, sizeof(in));
  secure_wipe(buf, sizeof(buf));
  secure_wipe(&scratch, sizeof(scratch));
}

// unpack_z fills all 256 coefficients from one buffer, so returning kN ends the squeeze loop at
// once.
int parse_mask(Poly& a, int, const std::uint8_t* buf, std::size_t) {
  unpack_z(a, buf);
  return kN;
}

}  // namespace

void sample_uniform_batch(const UniformJob* jobs, int count, const std::uint8_t rho[32]) {
  switch (pqc_active_path()) {
    case PqcPath::kAvx512:
      return uniform_lanes<8>(jobs, count, rho);
    case PqcPath::kAvx2:
      return uniform_lanes<4>(jobs, count, rho);
    case PqcPath::kPortable:
      break;
  }
  // Portable path: the single-stream samplers yield the same polynomials.
  for (int i = 0; i < count; ++i) sample_uniform(*jobs[i].out, rho, jobs[i].row, jobs[i].col);
}

void sample_eta_batch(Poly* const* out, int count, const std::uint8_t rho_prime[64], std::uint16_t first_nonce) {
  switch (pqc_active_path()) {
    case PqcPath::kAvx512:
      return shake256_lanes<8>(out, count, rho_prime, first_nonce, 1, parse_eta);
    case PqcPath::kAvx2:
      return shake256_lanes<4>(out, count, rho_prime, first_nonce, 1, parse_eta);
    case PqcPath::kPortable:
      break;
  }
  for (int i = 0; i < count; ++i) sample_eta(*out[i], rho_prime, static_cast<std::uint16_t>(first_nonce + i));
}

void sample_mask_batch(Poly* const* out, int count, const std::uint8_t rho_pp[64], std::uint16_t first_nonce) {
  switch (pqc_active_path()) {
    case PqcPath::kAvx512:
      return shake256_lanes<8>(out, count, rho_pp, first_nonce, kMaskBlocks, parse_mask);
    case PqcPath::kAvx2:
      return shake256_lanes<4>(out, count, rho_pp, first_nonce, kMaskBlocks, parse_mask);
    case PqcPath::kPortable:
      break;
  }
  for (int i = 0; i < count; ++i) sample_mask(*out[i], rho_pp, static_cast<std::uint16_t>(first_nonce + i));
}

void pack_t1(std::uint8_t* out, const Poly& a) {
  std::uint32_t v[kN];
  for (int i = 0; i < kN; ++i) v[i] = static_cast<std::uint32_t>(a.c[i]);
  pack_bits<10>(out, v);
}

void unpack_t1(Poly& a, const std::uint8_t* in) {
  if (use_avx2()) return avx2::unpack_t1(a, in);
  std::uint32_t v[kN];
  unpack_bits<10>(v, in);
  for (int i = 0; i < kN; ++i) a.c[i] = static_cast<std::int32_t>(v[i]);
}

void pack_t0(std::uint8_t* out, const Poly& a) {
  std::uint32_t v[kN];
  // Maps t0 in (-2^12, 2^12] to [0, 2^13): a = 4096 gives 0, and a = -4095 gives 8191.
  for (int i = 0; i < kN; ++i) v[i] = static_cast<std::uint32_t>((1 << (kD - 1)) - a.c[i]);
  pack_bits<kD>(out, v);
  secure_wipe(v, sizeof(v));
}

void unpack_t0(Poly& a, const std::uint8_t* in) {
  std::uint32_t v[kN];
  unpack_bits<kD>(v, in);
  for (int i = 0; i < kN; ++i) a.c[i] = (1 << (kD - 1)) - static_cast<std::int32_t>(v[i]);
  secure_wipe(v, sizeof(v));
}

void pack_eta(std::uint8_t* out, const Poly& a) {
  std::uint32_t v[kN];
  // Maps [-2, 2] to [0, 4] for 3-bit fields.
  for (int i = 0; i < kN; ++i) v[i] = static_cast<std::uint32_t>(kEta - a.c[i]);
  pack_bits<3>(out, v);
  secure_wipe(v, sizeof(v));
}

std::uint32_t unpack_eta(Poly& a, const std::uint8_t* in) {
  std::uint32_t v[kN];
  unpack_bits<3>(v, in);
  std::uint32_t bad = 0;
  for (int i = 0; i < kN; ++i) {
    // 4 - v wraps negative when v > 4, for example v = 5 gives -1, so bad collects a sign bit
    // without branching. The coefficient is written either way.
    bad |= (static_cast<std::uint32_t>(2 * kEta) - v[i]) >> 31;
    a.c[i] = kEta - static_cast<std::int32_t>(v[i]);
  }
  secure_wipe(v, sizeof(v));
  return bad;
}

void pack_z(std::uint8_t* out, const Poly& a) {
  std::uint32_t v[kN];
  // Maps (-gamma1, gamma1] to [0, 2^20): a = gamma1 gives 0, and a = 1 - gamma1 gives 2^20 - 1.
  for (int i = 0; i < kN; ++i) v[i] = static_cast<std::uint32_t>(kGamma1 - a.c[i]);
  pack_bits<20>(out, v);
}

void unpack_z(Poly& a, const std::uint8_t* in) {
  if (use_avx2()) return avx2::unpack_z(a, in);
  std::uint32_t v[kN];
  unpack_bits<20>(v, in);
  for (int i = 0; i < kN; ++i) a.c[i] = kGamma1 - static_cast<std::int32_t>(v[i]);
  secure_wipe(v, sizeof(v));
}

void pack_w1(std::uint8_t* out, const Poly& a) {
  // Two 4-bit coefficients per byte, even index in the low nibble; each coefficient must be below
  // 16.
  for (int i = 0; i < kN / 2; ++i)
    out[i] = static_cast<std::uint8_t>(a.c[2 * i] | (a.c[2 * i + 1] << 4));
}

}  // namespace veko::mldsa87::detail
