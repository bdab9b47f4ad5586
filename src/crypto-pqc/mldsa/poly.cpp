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

namespace {
// The vector forms compute the same integers (poly_avx2.hpp), so only the speed depends on this.
inline bool use_avx2() {
#if defined(__x86_64__)
  return pqc_active_path() != PqcPath::kPortable;
#else
  return false;
#endif
}
}  // namespace

void ntt(Poly& p) {
  if (use_avx2()) return avx2::ntt(p);
  auto& a = p.c;
  int k = 0;
  for (int len = 128; len > 0; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t z = kZetas[++k];
      for (int j = start; j < start + len; ++j) {
        std::int32_t t = montgomery_reduce(z * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

void invntt_tomont(Poly& p) {
  if (use_avx2()) return avx2::invntt_tomont(p);
  auto& a = p.c;
  int k = kN;
  for (int len = 1; len < kN; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t z = -kZetas[--k];
      for (int j = start; j < start + len; ++j) {
        std::int32_t t = a[j];
        // Reducing every sum keeps all values below q after the first layer, so the input may be an
        // unreduced sum of several Montgomery products.
        a[j] = reduce32(t + a[j + len]);
        a[j + len] = montgomery_reduce(z * (t - a[j + len]));
      }
    }
  }
  for (auto& x : a) x = montgomery_reduce(static_cast<std::int64_t>(kInvNttScale) * x);
}

void pointwise_montgomery(Poly& c, const Poly& a, const Poly& b) {
  if (use_avx2()) return avx2::pointwise_montgomery(c, a, b);
  for (int i = 0; i < kN; ++i) c.c[i] = montgomery_reduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

void pointwise_acc_montgomery(Poly& acc, const Poly& a, const Poly& b) {
  if (use_avx2()) return avx2::pointwise_acc_montgomery(acc, a, b);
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
  for (auto& x : a.c) x <<= kD;
}

std::uint32_t poly_exceeds(const Poly& a, std::int32_t bound) {
  std::uint32_t flag = 0;
  for (std::int32_t x : a.c) {
    std::int32_t abs = x - ((x >> 31) & (2 * x));
    flag |= static_cast<std::uint32_t>(bound - 1 - abs) >> 31;
  }
  return flag;
}

std::int32_t use_hint(std::int32_t a, std::uint32_t h) {
  std::int32_t a1, a0;
  decompose(a, a1, a0);
  if (h == 0) return a1;
  return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
}

namespace {

// Accepts 23-bit candidates below q from buf into a.c[n..]; returns the new count. The rate of
// SHAKE128 is a multiple of 3, so no candidate straddles two blocks.
int parse_uniform(Poly& a, int n, const std::uint8_t* buf, std::size_t len) {
  for (std::size_t pos = 0; pos + 3 <= len && n < kN; pos += 3) {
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
    if (z1 < 15 && n < kN) a.c[n++] = kEta - static_cast<std::int32_t>(z1 - 5 * ((z1 * 205) >> 10));
  }
  return n;
}

constexpr std::size_t kUniformBlocks = 5;  // 280 candidates; fewer than 256 accepted is rare
constexpr std::size_t kMaskBlocks = (kPolyZBytes + Shake256::kRate - 1) / Shake256::kRate;

}  // namespace

void sample_uniform(Poly& a, const std::uint8_t rho[32], int row, int col) {
  Shake128 xof;
  xof.absorb(ByteSpan(rho, 32));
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
  const std::uint8_t n2[2] = {static_cast<std::uint8_t>(nonce), static_cast<std::uint8_t>(nonce >> 8)};
  xof.absorb(ByteSpan(n2, 2));
  std::uint8_t buf[Shake256::kRate];
  int n = 0;
  while (n < kN) {
    xof.squeeze_blocks(buf, 1);
    n = parse_eta(a, n, buf, sizeof(buf));
  }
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
  for (int i = 0; i < 8; ++i) signs |= std::uint64_t{buf[i]} << (8 * i);
  std::size_t pos = 8;
  c.c.fill(0);
  for (int i = kN - kTau; i < kN; ++i) {
    int j;
    do {
      if (pos == sizeof(buf)) {
        xof.squeeze_blocks(buf, 1);
        pos = 0;
      }
      j = buf[pos++];
    } while (j > i);
    c.c[i] = c.c[j];
    c.c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
    signs >>= 1;
  }
}

// The batched samplers: groups of four streams; a short last group repeats its last stream into a
// scratch polynomial, which costs nothing since the lanes run together anyway.
void sample_uniform_batch(const UniformJob* jobs, int count, const std::uint8_t rho[32]) {
  if (pqc_active_path() == PqcPath::kPortable) {
    for (int i = 0; i < count; ++i) sample_uniform(*jobs[i].out, rho, jobs[i].row, jobs[i].col);
    return;
  }
  Poly scratch;
  std::uint8_t in[4][34];
  alignas(32) std::uint8_t buf[4][kUniformBlocks * Shake128::kRate];
  for (int base = 0; base < count; base += 4) {
    Poly* out[4];
    for (int j = 0; j < 4; ++j) {
      const int idx = base + j < count ? base + j : count - 1;
      out[j] = base + j < count ? jobs[idx].out : &scratch;
      std::memcpy(in[j], rho, 32);
      in[j][32] = static_cast<std::uint8_t>(jobs[idx].col);
      in[j][33] = static_cast<std::uint8_t>(jobs[idx].row);
    }
    KeccakX4 xof;
    const std::uint8_t* const ins[4] = {in[0], in[1], in[2], in[3]};
    std::uint8_t* const outs[4] = {buf[0], buf[1], buf[2], buf[3]};
    xof.absorb_once(Shake128::kRate, 0x1F, ins, 34);
    xof.squeeze_blocks(outs, kUniformBlocks);
    int n[4];
    for (int j = 0; j < 4; ++j) n[j] = parse_uniform(*out[j], 0, buf[j], sizeof(buf[j]));
    while (n[0] < kN || n[1] < kN || n[2] < kN || n[3] < kN) {
      xof.squeeze_blocks(outs, 1);
      for (int j = 0; j < 4; ++j) n[j] = parse_uniform(*out[j], n[j], buf[j], Shake128::kRate);
    }
  }
}

void sample_eta_batch(Poly* const* out_polys, int count, const std::uint8_t rho_prime[64], std::uint16_t first_nonce) {
  if (pqc_active_path() == PqcPath::kPortable) {
    for (int i = 0; i < count; ++i) sample_eta(*out_polys[i], rho_prime, static_cast<std::uint16_t>(first_nonce + i));
    return;
  }
  Poly scratch;
  std::uint8_t in[4][66];
  alignas(32) std::uint8_t buf[4][Shake256::kRate];
  for (int base = 0; base < count; base += 4) {
    Poly* out[4];
    for (int j = 0; j < 4; ++j) {
      const int idx = base + j < count ? base + j : count - 1;
      out[j] = base + j < count ? out_polys[idx] : &scratch;
      const auto nonce = static_cast<std::uint16_t>(first_nonce + idx);
      std::memcpy(in[j], rho_prime, 64);
      in[j][64] = static_cast<std::uint8_t>(nonce);
      in[j][65] = static_cast<std::uint8_t>(nonce >> 8);
    }
    KeccakX4 xof;
    const std::uint8_t* const ins[4] = {in[0], in[1], in[2], in[3]};
    std::uint8_t* const outs[4] = {buf[0], buf[1], buf[2], buf[3]};
    xof.absorb_once(Shake256::kRate, 0x1F, ins, 66);
    int n[4] = {0, 0, 0, 0};
    while (n[0] < kN || n[1] < kN || n[2] < kN || n[3] < kN) {
      xof.squeeze_blocks(outs, 1);
      for (int j = 0; j < 4; ++j) n[j] = parse_eta(*out[j], n[j], buf[j], Shake256::kRate);
    }
  }
  secure_wipe(in, sizeof(in));
  secure_wipe(buf, sizeof(buf));
  secure_wipe(&scratch, sizeof(scratch));
}

void sample_mask_batch(Poly* const* out_polys, int count, const std::uint8_t rho_pp[64], std::uint16_t first_nonce) {
  if (pqc_active_path() == PqcPath::kPortable) {
    for (int i = 0; i < count; ++i) sample_mask(*out_polys[i], rho_pp, static_cast<std::uint16_t>(first_nonce + i));
    return;
  }
  Poly scratch;
  std::uint8_t in[4][66];
  alignas(32) std::uint8_t buf[4][kMaskBlocks * Shake256::kRate];
  for (int base = 0; base < count; base += 4) {
    Poly* out[4];
    for (int j = 0; j < 4; ++j) {
      const int idx = base + j < count ? base + j : count - 1;
      out[j] = base + j < count ? out_polys[idx] : &scratch;
      const auto nonce = static_cast<std::uint16_t>(first_nonce + idx);
      std::memcpy(in[j], rho_pp, 64);
      in[j][64] = static_cast<std::uint8_t>(nonce);
      in[j][65] = static_cast<std::uint8_t>(nonce >> 8);
    }
    KeccakX4 xof;
    const std::uint8_t* const ins[4] = {in[0], in[1], in[2], in[3]};
    std::uint8_t* const outs[4] = {buf[0], buf[1], buf[2], buf[3]};
    xof.absorb_once(Shake256::kRate, 0x1F, ins, 66);
    xof.squeeze_blocks(outs, kMaskBlocks);
    for (int j = 0; j < 4; ++j) unpack_z(*out[j], buf[j]);
  }
  secure_wipe(in, sizeof(in));
  secure_wipe(buf, sizeof(buf));
  secure_wipe(&scratch, sizeof(scratch));
}

void pack_t1(std::uint8_t* out, const Poly& a) {
  std::uint32_t v[kN];
  for (int i = 0; i < kN; ++i) v[i] = static_cast<std::uint32_t>(a.c[i]);
  pack_bits<10>(out, v);
}

void unpack_t1(Poly& a, const std::uint8_t* in) {
  std::uint32_t v[kN];
  unpack_bits<10>(v, in);
  for (int i = 0; i < kN; ++i) a.c[i] = static_cast<std::int32_t>(v[i]);
}

void pack_t0(std::uint8_t* out, const Poly& a) {
  std::uint32_t v[kN];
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
  for (int i = 0; i < kN; ++i) v[i] = static_cast<std::uint32_t>(kEta - a.c[i]);
  pack_bits<3>(out, v);
  secure_wipe(v, sizeof(v));
}

std::uint32_t unpack_eta(Poly& a, const std::uint8_t* in) {
  std::uint32_t v[kN];
  unpack_bits<3>(v, in);
  std::uint32_t bad = 0;
  for (int i = 0; i < kN; ++i) {
    bad |= (static_cast<std::uint32_t>(2 * kEta) - v[i]) >> 31;
    a.c[i] = kEta - static_cast<std::int32_t>(v[i]);
  }
  secure_wipe(v, sizeof(v));
  return bad;
}

void pack_z(std::uint8_t* out, const Poly& a) {
  std::uint32_t v[kN];
  for (int i = 0; i < kN; ++i) v[i] = static_cast<std::uint32_t>(kGamma1 - a.c[i]);
  pack_bits<20>(out, v);
}

void unpack_z(Poly& a, const std::uint8_t* in) {
  std::uint32_t v[kN];
  unpack_bits<20>(v, in);
  for (int i = 0; i < kN; ++i) a.c[i] = kGamma1 - static_cast<std::int32_t>(v[i]);
  secure_wipe(v, sizeof(v));
}

void pack_w1(std::uint8_t* out, const Poly& a) {
  for (int i = 0; i < kN / 2; ++i)
    out[i] = static_cast<std::uint8_t>(a.c[2 * i] | (a.c[2 * i + 1] << 4));
}

}  // namespace veko::mldsa87::detail
