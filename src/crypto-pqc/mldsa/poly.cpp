#include "crypto-pqc/mldsa/poly.hpp"

#include "common/secure.hpp"
#include "crypto-pqc/keccak/keccak.hpp"

namespace veko::mldsa87::detail {
namespace {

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

constexpr std::uint64_t kMont = pow_mod(2, 32);  // 2^32 mod q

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
constexpr std::array<std::int32_t, kN> kZetas = make_zetas();
static_assert(pow_mod(1753, 256) == static_cast<std::uint64_t>(kQ - 1), "1753 must have order 512");

// 2^64 / 256 mod q: the final scaling of the inverse transform (see invntt_tomont).
constexpr std::int32_t kInvNttScale = centered(pow_mod(2, 56));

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

void ntt(Poly& p) {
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
  for (int i = 0; i < kN; ++i) c.c[i] = montgomery_reduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

void pointwise_acc_montgomery(Poly& acc, const Poly& a, const Poly& b) {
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

void sample_uniform(Poly& a, const std::uint8_t rho[32], int row, int col) {
  Shake128 xof;
  xof.absorb(ByteSpan(rho, 32));
  const std::uint8_t index[2] = {static_cast<std::uint8_t>(col), static_cast<std::uint8_t>(row)};
  xof.absorb(ByteSpan(index, 2));
  // Five blocks hold 280 candidates; fewer than 256 of them are accepted with negligible probability.
  constexpr std::size_t kBlocks = 5;
  std::uint8_t buf[kBlocks * Shake128::kRate];
  xof.squeeze_blocks(buf, kBlocks);
  std::size_t len = sizeof(buf);
  int n = 0;
  for (;;) {
    for (std::size_t pos = 0; pos + 3 <= len && n < kN; pos += 3) {
      std::uint32_t t = buf[pos] | (std::uint32_t{buf[pos + 1]} << 8) | ((buf[pos + 2] & 0x7Fu) << 16);
      if (t < static_cast<std::uint32_t>(kQ)) a.c[n++] = static_cast<std::int32_t>(t);
    }
    if (n == kN) return;
    xof.squeeze_blocks(buf, 1);  // the rate is a multiple of 3: no candidate straddles blocks
    len = Shake128::kRate;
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
    for (std::size_t pos = 0; pos < sizeof(buf) && n < kN; ++pos) {
      std::uint32_t z0 = buf[pos] & 15u, z1 = buf[pos] >> 4;
      // eta - (z mod 5) for z < 15; z * 205 >> 10 is floor(z / 5) on that range.
      if (z0 < 15) a.c[n++] = kEta - static_cast<std::int32_t>(z0 - 5 * ((z0 * 205) >> 10));
      if (z1 < 15 && n < kN) a.c[n++] = kEta - static_cast<std::int32_t>(z1 - 5 * ((z1 * 205) >> 10));
    }
  }
  secure_wipe(buf, sizeof(buf));
}

void sample_mask(Poly& a, const std::uint8_t rho_pp[64], std::uint16_t nonce) {
  Shake256 xof;
  xof.absorb(ByteSpan(rho_pp, 64));
  const std::uint8_t n2[2] = {static_cast<std::uint8_t>(nonce), static_cast<std::uint8_t>(nonce >> 8)};
  xof.absorb(ByteSpan(n2, 2));
  constexpr std::size_t kBlocks = (kPolyZBytes + Shake256::kRate - 1) / Shake256::kRate;
  std::uint8_t buf[kBlocks * Shake256::kRate];
  xof.squeeze_blocks(buf, kBlocks);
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
