#include "crypto-pqc/mlkem/mlkem.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "common/os_random.hpp"
#include "crypto-pqc/keccak/keccak.hpp"
#include "crypto-pqc/keccak/keccak_x4.hpp"
#include "crypto-pqc/mlkem/mlkem_avx2.hpp"
#include "crypto-pqc/mlkem/ntt_constants.hpp"
#include "crypto-pqc/pqc_path.hpp"

namespace veko {
namespace {

// ML-KEM-1024: module rank 4, noise parameter 2 for both samplings, ciphertext compression to 11
// bits (u) and 5 bits (v).
constexpr unsigned kQ = 3329;
constexpr unsigned kN = 256;
constexpr unsigned kK = 4;
constexpr unsigned kDu = 11;
constexpr unsigned kDv = 5;
constexpr std::size_t kPolyBytes = 384;               // 256 coefficients of 12 bits
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;  // 1536
constexpr std::size_t kCtUBytes = kK * kN * kDu / 8;    // 1408
constexpr std::size_t kCtVBytes = kN * kDv / 8;         // 160
static_assert(kPolyVecBytes + 32 == kMlKemEncapsKeySize);
static_assert(2 * kPolyVecBytes + 96 == kMlKemDecapsKeySize);
static_assert(kCtUBytes + kCtVBytes == kMlKemCiphertextSize);

// Offsets inside the decapsulation key: s (1536) | encapsulation key (1568) | H(ek) (32) | z (32).
constexpr std::size_t kDkEkOffset = kPolyVecBytes;
constexpr std::size_t kDkHashOffset = kDkEkOffset + kMlKemEncapsKeySize;
constexpr std::size_t kDkZOffset = kDkHashOffset + 32;

// Coefficients are kept canonical, in [0, q), in 16 bits.
struct Poly {
  std::uint16_t c[kN];
};
using PolyVec = std::array<Poly, kK>;

// Zeroes a local secret when the scope ends, on every path.
struct Scrub {
  void* p;
  std::size_t n;
  ~Scrub() { secure_wipe(p, n); }
};

// floor(x / q) by a multiply and a shift, exact for x < 3.4e8; every caller stays below 2^28. The
// division is never left to the compiler, whose unoptimised code would use a data-dependent divide.
inline std::uint32_t div_q(std::uint32_t x) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(x) * 330282857ULL) >> 40);
}
inline std::uint16_t reduce(std::uint32_t x) { return static_cast<std::uint16_t>(x - div_q(x) * kQ); }
// x in [0, 2q) to [0, q) without a branch.
inline std::uint16_t csub(std::uint32_t x) {
  std::uint32_t y = x - kQ;
  y += static_cast<std::uint32_t>(static_cast<std::int32_t>(y) >> 31) & kQ;
  return static_cast<std::uint16_t>(y);
}

using mlkem_detail::kGammas;
using mlkem_detail::kInvNttScale;
using mlkem_detail::kZetas;

// The vector forms return exactly the portable results (mlkem_avx2.hpp); only the speed depends
// on the path.
inline bool use_avx2() {
#if defined(__x86_64__)
  return pqc_active_path() != PqcPath::kPortable;
#else
  return false;
#endif
}

void ntt(Poly& f) {
#if defined(__x86_64__)
  if (use_avx2()) return mlkem_detail::avx2::ntt(f.c);
#endif
  unsigned k = 1;
  for (unsigned len = 128; len >= 2; len >>= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = kZetas[k++];
      for (unsigned j = start; j < start + len; ++j) {
        const std::uint32_t t = reduce(zeta * f.c[j + len]);
        const std::uint32_t a = f.c[j];
        f.c[j + len] = csub(a + kQ - t);
        f.c[j] = csub(a + t);
      }
    }
  }
}

void inv_ntt(Poly& f) {
#if defined(__x86_64__)
  if (use_avx2()) return mlkem_detail::avx2::inv_ntt(f.c);
#endif
  unsigned k = 127;
  for (unsigned len = 2; len <= 128; len <<= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = kZetas[k--];
      for (unsigned j = start; j < start + len; ++j) {
        const std::uint32_t a = f.c[j];
        const std::uint32_t b = f.c[j + len];
        f.c[j] = csub(a + b);
        f.c[j + len] = reduce(zeta * (b + kQ - a));
      }
    }
  }
  for (auto& x : f.c) x = reduce(x * kInvNttScale);
}

// Unreduced accumulator of a sum of products in the NTT domain. Each product pair adds less than
// 2 q^2 per coefficient, so four terms plus one canonical addend stay far below 2^28.
struct Acc {
  std::uint32_t c[kN];
};

inline void basemul_acc(Acc& acc, const Poly& a, const Poly& b) {
  for (unsigned i = 0; i < 128; ++i) {
    const std::uint32_t a0 = a.c[2 * i], a1 = a.c[2 * i + 1];
    const std::uint32_t b0 = b.c[2 * i], b1 = b.c[2 * i + 1];
    acc.c[2 * i] += a0 * b0 + reduce(a1 * b1) * kGammas[i];
    acc.c[2 * i + 1] += a0 * b1 + a1 * b0;
  }
}

inline void acc_to_poly(Poly& out, const Acc& acc) {
  for (unsigned i = 0; i < kN; ++i) out.c[i] = reduce(acc.c[i]);
}

// out = sum over j of a[j] * b[j] in the NTT domain, canonical.
void polyvec_basemul(Poly& out, const PolyVec& a, const PolyVec& b) {
#if defined(__x86_64__)
  if (use_avx2()) {
    const std::uint16_t* pa[kK] = {a[0].c, a[1].c, a[2].c, a[3].c};
    const std::uint16_t* pb[kK] = {b[0].c, b[1].c, b[2].c, b[3].c};
    mlkem_detail::avx2::basemul_sum(out.c, pa, pb, kK);
    return;
  }
#endif
  Acc acc{};
  Scrub scrub_acc{&acc, sizeof(acc)};
  for (unsigned j = 0; j < kK; ++j) basemul_acc(acc, a[j], b[j]);
  acc_to_poly(out, acc);
}

// Uniform sampling of an NTT-domain polynomial from SHAKE128(rho || x || y) by rejection of 12-bit
// candidates of 3329 or more. Three blocks of 168 bytes nearly always suffice; the rate is a
// multiple of 3, so no candidate pair straddles two blocks.
constexpr std::size_t kNttBlocks = 3;

unsigned parse_ntt(Poly& out, unsigned n, const std::uint8_t* buf, std::size_t len) {
  std::size_t pos = 0;
#if defined(__x86_64__)
  if (use_avx2()) n += mlkem_detail::avx2::rej_ntt(out.c + n, kN - n, buf, len, pos);
#endif
  for (; pos + 3 <= len && n < kN; pos += 3) {
    const unsigned d1 = buf[pos] | (static_cast<unsigned>(buf[pos + 1] & 0x0F) << 8);
    const unsigned d2 = (buf[pos + 1] >> 4) | (static_cast<unsigned>(buf[pos + 2]) << 4);
    if (d1 < kQ) out.c[n++] = static_cast<std::uint16_t>(d1);
    if (d2 < kQ && n < kN) out.c[n++] = static_cast<std::uint16_t>(d2);
  }
  return n;
}

void sample_ntt(Poly& out, const std::uint8_t rho[32], std::uint8_t x, std::uint8_t y) {
  Shake128 xof;
  xof.absorb(ByteSpan(rho, 32)).absorb_byte(x).absorb_byte(y);
  std::uint8_t buf[kNttBlocks * Shake128::kRate];
  xof.squeeze_blocks(buf, kNttBlocks);
  unsigned n = parse_ntt(out, 0, buf, sizeof(buf));
  while (n < kN) {
    xof.squeeze_blocks(buf, 1);
    n = parse_ntt(out, n, buf, Shake128::kRate);
  }
}

// Centered binomial noise with eta = 2 from 128 bytes of PRF output.
void cbd2(Poly& out, const std::uint8_t buf[128]) {
#if defined(__x86_64__)
  if (use_avx2()) return mlkem_detail::avx2::cbd2(out.c, buf);
#endif
  for (unsigned w = 0; w < 32; ++w) {
    std::uint32_t v;
    std::memcpy(&v, buf + 4 * w, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    // Per 4-bit group: two bits summed into a, the next two into b; the coefficient is a - b.
    const std::uint32_t t = (v & 0x55555555u) + ((v >> 1) & 0x55555555u);
    for (unsigned j = 0; j < 8; ++j) {
      const std::uint32_t a = (t >> (4 * j)) & 3u;
      const std::uint32_t b = (t >> (4 * j + 2)) & 3u;
      out.c[8 * w + j] = csub(a + kQ - b);
    }
  }
}

// PRF(sigma, nonce) = SHAKE256(sigma || nonce), 128 bytes.
void sample_cbd2(Poly& out, const std::uint8_t sigma[32], std::uint8_t nonce) {
  std::uint8_t buf[128];
  Scrub scrub{buf, sizeof(buf)};
  Shake256 prf;
  prf.absorb(ByteSpan(sigma, 32)).absorb_byte(nonce);
  prf.squeeze(MutableByteSpan(buf, sizeof(buf)));
  cbd2(out, buf);
}

// Batched samplers: the same polynomials as the single calls, W SHAKE streams at a time on the
// vector paths (four on AVX2, eight on AVX-512). A short last group repeats its last stream into a
// scratch polynomial, except a lone one, which the single sponge does for less.
struct NttJob {
  Poly* out;
  std::uint8_t x, y;
};

template <int W>
unsigned ntt_lanes(const NttJob* jobs, unsigned count, const std::uint8_t rho[32]) {
  Poly scratch;
  std::uint8_t in[W][34];
  alignas(32) std::uint8_t buf[W][kNttBlocks * Shake128::kRate];
  const std::uint8_t* ins[W];
  std::uint8_t* outs[W];
  for (int j = 0; j < W; ++j) {
    ins[j] = in[j];
    outs[j] = buf[j];
  }
  unsigned base = 0;
  for (; count - base >= 2; base += W) {
    Poly* out[W];
    for (unsigned j = 0; j < W; ++j) {
      const unsigned idx = base + j < count ? base + j : count - 1;
      out[j] = base + j < count ? jobs[idx].out : &scratch;
      std::memcpy(in[j], rho, 32);
      in[j][32] = jobs[idx].x;
      in[j][33] = jobs[idx].y;
    }
    KeccakLanes<W> xof;
    xof.absorb_once(Shake128::kRate, 0x1F, ins, 34);
    xof.squeeze_blocks(outs, kNttBlocks);
    bool more = false;
    unsigned n[W];
    for (unsigned j = 0; j < W; ++j) {
      n[j] = parse_ntt(*out[j], 0, buf[j], sizeof(buf[j]));
      more |= n[j] < kN;
    }
    while (more) {
      xof.squeeze_blocks(outs, 1);
      more = false;
      for (unsigned j = 0; j < W; ++j) {
        n[j] = parse_ntt(*out[j], n[j], buf[j], Shake128::kRate);
        more |= n[j] < kN;
      }
    }
    if (base + W >= count) return count;
  }
  return base;
}

void sample_ntt_batch(const NttJob* jobs, unsigned count, const std::uint8_t rho[32]) {
  unsigned done = 0;
  switch (pqc_active_path()) {
    case PqcPath::kAvx512:
      done = ntt_lanes<8>(jobs, count, rho);
      break;
    case PqcPath::kAvx2:
      done = ntt_lanes<4>(jobs, count, rho);
      break;
    case PqcPath::kPortable:
      break;
  }
  for (; done < count; ++done) sample_ntt(*jobs[done].out, rho, jobs[done].x, jobs[done].y);
}

template <int W>
unsigned cbd2_lanes(Poly* const* out_polys, unsigned count, const std::uint8_t seed[32], std::uint8_t first_nonce) {
  Poly scratch;
  Scrub scrub_scratch{&scratch, sizeof(scratch)};
  std::uint8_t in[W][33];
  Scrub scrub_in{in, sizeof(in)};
  alignas(32) std::uint8_t buf[W][Shake256::kRate];
  Scrub scrub_buf{buf, sizeof(buf)};
  const std::uint8_t* ins[W];
  std::uint8_t* outs[W];
  for (int j = 0; j < W; ++j) {
    ins[j] = in[j];
    outs[j] = buf[j];
  }
  unsigned base = 0;
  for (; count - base >= 2; base += W) {
    Poly* out[W];
    for (unsigned j = 0; j < W; ++j) {
      const unsigned idx = base + j < count ? base + j : count - 1;
      out[j] = base + j < count ? out_polys[idx] : &scratch;
      std::memcpy(in[j], seed, 32);
      in[j][32] = static_cast<std::uint8_t>(first_nonce + idx);
    }
    KeccakLanes<W> xof;
    xof.absorb_once(Shake256::kRate, 0x1F, ins, 33);
    xof.squeeze_blocks(outs, 1);
    for (unsigned j = 0; j < W; ++j) cbd2(*out[j], buf[j]);
    if (base + W >= count) return count;
  }
  return base;
}

void sample_cbd2_batch(Poly* const* out_polys, unsigned count, const std::uint8_t seed[32], std::uint8_t first_nonce) {
  unsigned done = 0;
  switch (pqc_active_path()) {
    case PqcPath::kAvx512:
      done = cbd2_lanes<8>(out_polys, count, seed, first_nonce);
      break;
    case PqcPath::kAvx2:
      done = cbd2_lanes<4>(out_polys, count, seed, first_nonce);
      break;
    case PqcPath::kPortable:
      break;
  }
  for (; done < count; ++done)
    sample_cbd2(*out_polys[done], seed, static_cast<std::uint8_t>(first_nonce + done));
}

// The matrix A (transposed when `transpose`), all k^2 entries: A[i][j] from SHAKE128(rho || j || i).
void sample_matrix(std::array<PolyVec, kK>& a, const std::uint8_t rho[32], bool transpose) {
  NttJob jobs[kK * kK];
  for (unsigned i = 0; i < kK; ++i) {
    for (unsigned j = 0; j < kK; ++j) {
      const auto x = static_cast<std::uint8_t>(transpose ? i : j), y = static_cast<std::uint8_t>(transpose ? j : i);
      jobs[i * kK + j] = NttJob{&a[i][j], x, y};
    }
  }
  sample_ntt_batch(jobs, kK * kK, rho);
}

void encode12(std::uint8_t* out, const Poly& p) {
  for (unsigned i = 0; i < kN / 2; ++i) {
    const unsigned a = p.c[2 * i], b = p.c[2 * i + 1];
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

// 12-bit decoding reduced mod q; used for the secret vector, where reduction (not refusal) is the
// rule, and for encapsulation keys that have already passed the modulus check.
void decode12(Poly& p, const std::uint8_t* in) {
#if defined(__x86_64__)
  if (use_avx2()) return mlkem_detail::avx2::decode12(p.c, in);
#endif
  for (unsigned i = 0; i < kN / 2; ++i) {
    const unsigned a = in[3 * i] | (static_cast<unsigned>(in[3 * i + 1] & 0x0F) << 8);
    const unsigned b = (in[3 * i + 1] >> 4) | (static_cast<unsigned>(in[3 * i + 2]) << 4);
    p.c[2 * i] = csub(a);
    p.c[2 * i + 1] = csub(b);
  }
}

// Little-endian bit packing of d-bit values, d < 12.
template <unsigned D>
void pack_bits(std::uint8_t* out, const std::uint16_t* v, std::size_t count) {
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (std::size_t i = 0; i < count; ++i) {
    acc |= static_cast<std::uint32_t>(v[i]) << bits;
    bits += D;
    while (bits >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

template <unsigned D>
void unpack_bits(std::uint16_t* v, const std::uint8_t* in, std::size_t count) {
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (std::size_t i = 0; i < count; ++i) {
    while (bits < D) {
      acc |= static_cast<std::uint32_t>(*in++) << bits;
      bits += 8;
    }
    v[i] = static_cast<std::uint16_t>(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
  }
}

// round(2^d x / q) mod 2^d, and its approximate inverse round(q y / 2^d).
template <unsigned D>
inline std::uint16_t compress(std::uint32_t x) {
  return static_cast<std::uint16_t>(div_q((x << D) + (kQ - 1) / 2) & ((1u << D) - 1));
}
template <unsigned D>
inline std::uint16_t decompress(std::uint32_t y) {
  return static_cast<std::uint16_t>((y * kQ + (1u << (D - 1))) >> D);
}

// First coefficient of a 12-bit encoded vector that is 3329 or more, or -1 when every one is reduced.
long first_unreduced(const std::uint8_t* in, std::size_t polys) {
  for (std::size_t i = 0; i < polys * kN / 2; ++i) {
    const unsigned a = in[3 * i] | (static_cast<unsigned>(in[3 * i + 1] & 0x0F) << 8);
    const unsigned b = (in[3 * i + 1] >> 4) | (static_cast<unsigned>(in[3 * i + 2]) << 4);
    if (a >= kQ) return static_cast<long>(2 * i);
    if (b >= kQ) return static_cast<long>(2 * i + 1);
  }
  return -1;
}

// The public-key encryption underneath the KEM.

// Writes t-hat || rho to ek and s-hat to dk_pke.
void pke_keygen(std::uint8_t* ek, std::uint8_t* dk_pke, const ByteArray<32>& d) {
  std::uint8_t seed_in[33];
  std::memcpy(seed_in, d.data(), 32);
  seed_in[32] = static_cast<std::uint8_t>(kK);
  ByteArray<64> rho_sigma = sha3_512(ByteSpan(seed_in, sizeof(seed_in)));
  Scrub scrub_seed{seed_in, sizeof(seed_in)};
  Scrub scrub_rs{rho_sigma.data(), rho_sigma.size()};
  const std::uint8_t* rho = rho_sigma.data();
  const std::uint8_t* sigma = rho_sigma.data() + 32;

  PolyVec s, e;
  Scrub scrub_s{s.data(), sizeof(s)};
  Scrub scrub_e{e.data(), sizeof(e)};
  {
    Poly* noise[2 * kK] = {&s[0], &s[1], &s[2], &s[3], &e[0], &e[1], &e[2], &e[3]};
    sample_cbd2_batch(noise, 2 * kK, sigma, 0);
  }
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);

  std::array<PolyVec, kK> a;
  sample_matrix(a, rho, false);
  Poly t;
  for (unsigned i = 0; i < kK; ++i) {
    polyvec_basemul(t, a[i], s);
    for (unsigned n = 0; n < kN; ++n) t.c[n] = csub(t.c[n] + e[i].c[n]);
    encode12(ek + i * kPolyBytes, t);
    encode12(dk_pke + i * kPolyBytes, s[i]);
  }
  std::memcpy(ek + kPolyVecBytes, rho, 32);
}

// Encrypts the 32-byte message m under ek (already checked) with coins r into ct.
void pke_encrypt(std::uint8_t* ct, const std::uint8_t* ek, const std::uint8_t m[32], const std::uint8_t r[32]) {
  const std::uint8_t* rho = ek + kPolyVecBytes;
  PolyVec y, e1;
  Poly e2;
  Scrub scrub_y{y.data(), sizeof(y)};
  Scrub scrub_e1{e1.data(), sizeof(e1)};
  Scrub scrub_e2{&e2, sizeof(e2)};
  {
    Poly* noise[2 * kK + 1] = {&y[0], &y[1], &y[2], &y[3], &e1[0], &e1[1], &e1[2], &e1[3], &e2};
    sample_cbd2_batch(noise, 2 * kK + 1, r, 0);
  }
  for (auto& p : y) ntt(p);

  std::array<PolyVec, kK> a_t;  // the transposed matrix: entries sampled with the indices swapped
  sample_matrix(a_t, rho, true);
  Poly u;
  Scrub scrub_u{&u, sizeof(u)};
  std::uint16_t packed[kN];
  for (unsigned i = 0; i < kK; ++i) {
    polyvec_basemul(u, a_t[i], y);
    inv_ntt(u);
    for (unsigned n = 0; n < kN; ++n) packed[n] = compress<kDu>(csub(u.c[n] + e1[i].c[n]));
    pack_bits<kDu>(ct + i * (kN * kDu / 8), packed, kN);
  }

  PolyVec t_hat;
  for (unsigned j = 0; j < kK; ++j) decode12(t_hat[j], ek + j * kPolyBytes);
  Poly v;
  Scrub scrub_v{&v, sizeof(v)};
  polyvec_basemul(v, t_hat, y);
  inv_ntt(v);
  for (unsigned n = 0; n < kN; ++n) {
    const std::uint32_t bit = (m[n / 8] >> (n % 8)) & 1u;
    const std::uint32_t mu = bit * ((kQ + 1) / 2);
    packed[n] = compress<kDv>(reduce(v.c[n] + e2.c[n] + mu));
  }
  pack_bits<kDv>(ct + kCtUBytes, packed, kN);
  secure_wipe(packed, sizeof(packed));
}

void pke_decrypt(std::uint8_t m[32], const std::uint8_t* dk_pke, const std::uint8_t* ct) {
  std::uint16_t unpacked[kN];
  PolyVec u, s;
  Scrub scrub_s{s.data(), sizeof(s)};
  for (unsigned j = 0; j < kK; ++j) {
    unpack_bits<kDu>(unpacked, ct + j * (kN * kDu / 8), kN);
    for (unsigned n = 0; n < kN; ++n) u[j].c[n] = decompress<kDu>(unpacked[n]);
    ntt(u[j]);
    decode12(s[j], dk_pke + j * kPolyBytes);
  }
  Poly w;
  Scrub scrub_w{&w, sizeof(w)};
  polyvec_basemul(w, s, u);
  inv_ntt(w);
  unpack_bits<kDv>(unpacked, ct + kCtUBytes, kN);
  std::memset(m, 0, 32);
  for (unsigned n = 0; n < kN; ++n) {
    const std::uint32_t v = decompress<kDv>(unpacked[n]);
    const std::uint32_t diff = csub(v + kQ - w.c[n]);
    m[n / 8] |= static_cast<std::uint8_t>(compress<1>(diff) << (n % 8));
  }
}

// H(ek) = SHA3-256(ek) and J(z || c) = SHAKE256(z || c, 32). Both take twelve blocks of the same
// rate, so the vector paths run them as two lanes of one four-way permutation.
void key_hash_and_rejection_secret(ByteArray<32>& h, SecretArray<32>& rejected, const std::uint8_t* ek,
                                   const std::uint8_t* z, const std::uint8_t* ct) {
  static_assert(kMlKemEncapsKeySize / Shake256::kRate == (32 + kMlKemCiphertextSize) / Shake256::kRate);
  if (pqc_active_path() == PqcPath::kPortable) {
    h = sha3_256(ByteSpan(ek, kMlKemEncapsKeySize));
    Shake256 j;
    j.absorb(ByteSpan(z, 32)).absorb(ByteSpan(ct, kMlKemCiphertextSize));
    j.squeeze(rejected.mutable_span());
    return;
  }
  std::uint8_t zc[32 + kMlKemCiphertextSize];
  Scrub scrub_zc{zc, sizeof(zc)};
  std::memcpy(zc, z, 32);
  std::memcpy(zc + 32, ct, kMlKemCiphertextSize);
  const std::uint8_t* const in[4] = {ek, zc, ek, ek};
  const std::uint8_t domains[4] = {0x06, 0x1F, 0x06, 0x06};
  const std::size_t lens[4] = {kMlKemEncapsKeySize, sizeof(zc), kMlKemEncapsKeySize, kMlKemEncapsKeySize};
  alignas(32) std::uint8_t out[4][Shake256::kRate];
  Scrub scrub_out{out, sizeof(out)};
  std::uint8_t* const outs[4] = {out[0], out[1], out[2], out[3]};
  KeccakX4 x4;
  x4.absorb_once(Shake256::kRate, domains, in, lens);
  x4.squeeze_blocks(outs, 1);
  std::memcpy(h.data(), out[0], 32);
  std::memcpy(rejected.data(), out[1], 32);
}

}  // namespace

std::string MlKemError::message() const {
  switch (kind_) {
    case Kind::kEncapsKeyLength:
      return fmt::format("la clave de encapsulación tiene {} bytes en lugar de {}", value_,
                         kMlKemEncapsKeySize);
    case Kind::kEncapsKeyModulus:
      return fmt::format("el coeficiente {} de la clave de encapsulación no es menor que {}", value_, kQ);
    case Kind::kDecapsKeyLength:
      return fmt::format("la clave de desencapsulación tiene {} bytes en lugar de {}", value_,
                         kMlKemDecapsKeySize);
    case Kind::kDecapsKeyHash:
      return "el hash de la clave de encapsulación no coincide dentro de la clave de desencapsulación";
    case Kind::kCiphertextLength:
      return fmt::format("el texto cifrado tiene {} bytes en lugar de {}", value_, kMlKemCiphertextSize);
    case Kind::kRandom:
      return text_;
  }
  return {};
}

MlKemKeyPair mlkem_keygen_derand(const ByteArray<32>& d, const ByteArray<32>& z) {
  MlKemKeyPair kp;
  kp.encaps_key.resize(kMlKemEncapsKeySize);
  kp.decaps_key.resize(kMlKemDecapsKeySize);
  std::uint8_t* dk = kp.decaps_key.data();
  pke_keygen(kp.encaps_key.data(), dk, d);
  std::memcpy(dk + kDkEkOffset, kp.encaps_key.data(), kMlKemEncapsKeySize);
  const ByteArray<32> h = sha3_256(kp.encaps_key);
  std::memcpy(dk + kDkHashOffset, h.data(), 32);
  std::memcpy(dk + kDkZOffset, z.data(), 32);
  return kp;
}

std::expected<MlKemKeyPair, MlKemError> mlkem_keygen() {
  SecretArray<64> seeds;
  if (auto r = os_random(seeds.mutable_span()); !r) return std::unexpected(MlKemError::random(r.error().message()));
  SecretArray<32> d, z;
  std::memcpy(d.data(), seeds.data(), 32);
  std::memcpy(z.data(), seeds.data() + 32, 32);
  return mlkem_keygen_derand(d.bytes, z.bytes);
}

std::expected<void, MlKemError> mlkem_check_encaps_key(ByteSpan encaps_key) {
  if (encaps_key.size() != kMlKemEncapsKeySize)
    return std::unexpected(MlKemError::encaps_key_length(encaps_key.size()));
  if (long bad = first_unreduced(encaps_key.data(), kK); bad >= 0)
    return std::unexpected(MlKemError::encaps_key_modulus(static_cast<std::uint64_t>(bad)));
  return {};
}

std::expected<MlKemEncapsulation, MlKemError> mlkem_encaps_derand(ByteSpan encaps_key, const ByteArray<32>& m) {
  VEKO_CHECK(mlkem_check_encaps_key(encaps_key));
  // (K, r) = G(m || H(ek))
  std::uint8_t g_in[64];
  Scrub scrub_in{g_in, sizeof(g_in)};
  std::memcpy(g_in, m.data(), 32);
  const ByteArray<32> h = sha3_256(encaps_key);
  std::memcpy(g_in + 32, h.data(), 32);
  ByteArray<64> kr = sha3_512(ByteSpan(g_in, sizeof(g_in)));
  Scrub scrub_kr{kr.data(), kr.size()};

  MlKemEncapsulation out;
  out.ciphertext.resize(kMlKemCiphertextSize);
  pke_encrypt(out.ciphertext.data(), encaps_key.data(), m.data(), kr.data() + 32);
  std::memcpy(out.shared_secret.data(), kr.data(), 32);
  return out;
}

std::expected<MlKemEncapsulation, MlKemError> mlkem_encaps(ByteSpan encaps_key) {
  // Check before drawing, so a bad key costs no randomness and reports the key's fault.
  VEKO_CHECK(mlkem_check_encaps_key(encaps_key));
  SecretArray<32> m;
  if (auto r = os_random(m.mutable_span()); !r) return std::unexpected(MlKemError::random(r.error().message()));
  return mlkem_encaps_derand(encaps_key, m.bytes);
}

std::expected<SecretArray<kMlKemSharedSecretSize>, MlKemError> mlkem_decaps(ByteSpan decaps_key,
                                                                            ByteSpan ciphertext) {
  if (ciphertext.size() != kMlKemCiphertextSize)
    return std::unexpected(MlKemError::ciphertext_length(ciphertext.size()));
  if (decaps_key.size() != kMlKemDecapsKeySize)
    return std::unexpected(MlKemError::decaps_key_length(decaps_key.size()));
  const std::uint8_t* dk = decaps_key.data();
  const std::uint8_t* ek = dk + kDkEkOffset;
  // Rejection secret J(z || c), computed always so that timing does not reveal which one is used.
  SecretArray<32> rejected;
  ByteArray<32> h;
  key_hash_and_rejection_secret(h, rejected, ek, dk + kDkZOffset, ciphertext.data());
  if (!ct_equal(h, ByteSpan(dk + kDkHashOffset, 32))) return std::unexpected(MlKemError::decaps_key_hash());

  // m' = Decrypt(s, c); (K', r') = G(m' || h)
  std::uint8_t g_in[64];
  Scrub scrub_in{g_in, sizeof(g_in)};
  pke_decrypt(g_in, dk, ciphertext.data());
  std::memcpy(g_in + 32, dk + kDkHashOffset, 32);
  ByteArray<64> kr = sha3_512(ByteSpan(g_in, sizeof(g_in)));
  Scrub scrub_kr{kr.data(), kr.size()};

  std::uint8_t reenc[kMlKemCiphertextSize];
  pke_encrypt(reenc, ek, g_in, kr.data() + 32);
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kMlKemCiphertextSize; ++i) diff |= static_cast<std::uint8_t>(reenc[i] ^ ciphertext[i]);
  // mask = 0xFF when the ciphertexts differ, 0x00 when they agree; no branch on the secret outcome.
  const std::uint8_t mask = static_cast<std::uint8_t>(-static_cast<std::int32_t>((static_cast<std::uint32_t>(diff) + 0xFFu) >> 8));

  SecretArray<kMlKemSharedSecretSize> out;
  for (std::size_t i = 0; i < 32; ++i)
    out.bytes[i] = static_cast<std::uint8_t>((kr[i] & ~mask) | (rejected.bytes[i] & mask));
  secure_wipe(reenc, sizeof(reenc));
  return out;
}

}  // namespace veko
