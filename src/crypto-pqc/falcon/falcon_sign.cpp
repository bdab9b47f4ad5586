// Falcon signing: the message point, the ChaCha20-based sampler PRNG, the discrete Gaussian
// sampler and the fast Fourier sampling over a Gram-matrix tree built on the fly.

#include "crypto-pqc/falcon/falcon_internal.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include "common/secure.hpp"

namespace veko::falcon {

// Fills hm with kN values below kQ, taken as big-endian 16-bit words from 136-byte squeezes of sc.
// A word of 5*kQ or more is dropped, so it costs two bytes with no output and the loop may squeeze
// again. An accepted word is reduced by repeated subtraction: 30000 gives 30000 - 12289 - 12289 =
// 5422. sc is only squeezed here.
void hash_to_point(Shake256& sc, std::uint16_t* hm) {
  std::size_t u = 0;
  std::uint8_t buf[136];
  // pos starts at the end, so the first pass squeezes a fresh block.
  std::size_t pos = sizeof buf;
  while (u < kN) {
    if (pos == sizeof buf) {
      sc.squeeze(MutableByteSpan(buf, sizeof buf));
      pos = 0;
    }
    std::uint32_t w = (static_cast<std::uint32_t>(buf[pos]) << 8) | buf[pos + 1];
    pos += 2;
    if (w < 5 * kQ) {
      while (w >= kQ) w -= kQ;
      hm[u++] = static_cast<std::uint16_t>(w);
    }
  }
  // buf still holds unused output and is wiped before returning.
  secure_wipe(buf, sizeof buf);
}

namespace {

constexpr double kInvSigma = 0.0059386453095331159950250124336477482;
constexpr double kSigmaMin = 1.2982803343442918539708792538826807;
constexpr double kInv2SqrSigma0 = 0.150865048875372721532312163019;
constexpr double kLog2 = 0.69314718055994530941723212145818;
constexpr double kInvLog2 = 1.4426950408889634073599246810018921;
constexpr double kPTwo63 = 9223372036854775808.0;
constexpr double kInverseOfQ = 1.0 / 12289.0;

// ChaCha20 in counter mode, keyed from SHAKE256; eight blocks are produced at a time and
// interleaved by 32-bit words, which fixes the byte order of the stream.
class SamplerPrng {
 public:
  // The 56 squeezed bytes become twelve little-endian key words (bytes 0..47) and a little-endian
  // 64-bit starting counter (bytes 48..55). The first 512-byte buffer is filled at once, so both
  // getters can read from ptr_ = 0.
  explicit SamplerPrng(Shake256& src) {
    std::uint8_t tmp[56];
    src.squeeze(MutableByteSpan(tmp, sizeof tmp));
    for (int i = 0; i < 12; i++) {
      key_[i] = static_cast<std::uint32_t>(tmp[4 * i]) | (static_cast<std::uint32_t>(tmp[4 * i + 1]) << 8) |
                (static_cast<std::uint32_t>(tmp[4 * i + 2]) << 16) |
                (static_cast<std::uint32_t>(tmp[4 * i + 3]) << 24);
    }
    counter_ = 0;
    for (int i = 0; i < 8; i++) counter_ |= static_cast<std::uint64_t>(tmp[48 + i]) << (8 * i);
    secure_wipe(tmp, sizeof tmp);
    refill();
  }
  // The counter is left as it is; copies are deleted, so no second instance can replay the same
  // stream.
  ~SamplerPrng() {
    secure_wipe(key_, sizeof key_);
    secure_wipe(buf_, sizeof buf_);
  }
  SamplerPrng(const SamplerPrng&) = delete;
  SamplerPrng& operator=(const SamplerPrng&) = delete;

  // Returns the next eight buffered bytes as a little-endian value. It refills once ptr_ reaches
  // 503 (512 - 9), so a read never runs past the buffer; the up to nine unread bytes left behind
  // are skipped.
  std::uint64_t get_u64() {
    std::size_t u = ptr_;
    if (u >= sizeof(buf_) - 9) {
      refill();
      u = 0;
    }
    ptr_ = u + 8;
    std::uint64_t r = 0;
    for (int i = 0; i < 8; i++) r |= static_cast<std::uint64_t>(buf_[u + i]) << (8 * i);
    return r;
  }
  // Refills as soon as the last byte is taken, so together with get_u64 this keeps ptr_ below 512
  // between calls.
  unsigned get_u8() {
    unsigned v = buf_[ptr_++];
    if (ptr_ == sizeof buf_) refill();
    return v;
  }

 private:
  static std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

  // Computes eight blocks for counter values counter_ .. counter_+7, then stores counter_+8 and
  // resets ptr_. State words 4..15 all come from key_, with the counter XORed into words 14 and
  // 15, and the feed-forward adds back those same input words. Word v of block u goes
  // little-endian to byte 32*v + 4*u, so bytes 0..3 are word 0 of block 0 and bytes 4..7 are word
  // 0 of block 1.
  void refill() {
    static constexpr std::uint32_t kCw[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    std::uint64_t cc = counter_;
    for (std::size_t u = 0; u < 8; u++) {
      std::uint32_t st[16];
      std::memcpy(&st[0], kCw, sizeof kCw);
      std::memcpy(&st[4], key_, sizeof key_);
      st[14] ^= static_cast<std::uint32_t>(cc);
      st[15] ^= static_cast<std::uint32_t>(cc >> 32);
      auto qround = [&st](int a, int b, int c, int d) {
        st[a] += st[b]; st[d] ^= st[a]; st[d] = rotl(st[d], 16);
        st[c] += st[d]; st[b] ^= st[c]; st[b] = rotl(st[b], 12);
        st[a] += st[b]; st[d] ^= st[a]; st[d] = rotl(st[d], 8);
        st[c] += st[d]; st[b] ^= st[c]; st[b] = rotl(st[b], 7);
      };
      // Ten double rounds, each four column quarter-rounds and then four diagonal ones.
      for (int i = 0; i < 10; i++) {
        qround(0, 4, 8, 12);
        qround(1, 5, 9, 13);
        qround(2, 6, 10, 14);
        qround(3, 7, 11, 15);
        qround(0, 5, 10, 15);
        qround(1, 6, 11, 12);
        qround(2, 7, 8, 13);
        qround(3, 4, 9, 14);
      }
      for (std::size_t v = 0; v < 4; v++) st[v] += kCw[v];
      for (std::size_t v = 4; v < 14; v++) st[v] += key_[v - 4];
      st[14] += key_[10] ^ static_cast<std::uint32_t>(cc);
      st[15] += key_[11] ^ static_cast<std::uint32_t>(cc >> 32);
      cc++;
      for (std::size_t v = 0; v < 16; v++) {
        std::size_t o = (u << 2) + (v << 5);
        buf_[o + 0] = static_cast<std::uint8_t>(st[v]);
        buf_[o + 1] = static_cast<std::uint8_t>(st[v] >> 8);
        buf_[o + 2] = static_cast<std::uint8_t>(st[v] >> 16);
        buf_[o + 3] = static_cast<std::uint8_t>(st[v] >> 24);
      }
      secure_wipe(st, sizeof st);
    }
    counter_ = cc;
    ptr_ = 0;
  }

  std::uint32_t key_[12];
  std::uint64_t counter_;
  std::uint8_t buf_[512];
  std::size_t ptr_ = 0;
};

// Half-Gaussian of standard deviation 1.8205 by a reverse cumulative table with 72-bit entries
// (three 24-bit limbs, most significant first).
int gaussian0(SamplerPrng& p) {
  // Eighteen rows of three limbs; the loop reads each row in reverse, so w0 is its least
  // significant limb.
  static constexpr std::uint32_t kDist[] = {
      10745844u, 3068844u,  3741698u,  5559083u, 1580863u,  8248194u,  2260429u, 13669192u,
      2736639u,  708981u,   4421575u,  10046180u, 169348u,  7122675u,  4136815u, 30538u,
      13063405u, 7650655u,  4132u,     14505003u, 7826148u, 417u,      16768101u, 11363290u,
      31u,       8444042u,  8086568u,  1u,        12844466u, 265321u,  0u,        1232676u,
      13644283u, 0u,        38047u,    9111839u,  0u,        870u,     6138264u,  0u,
      14u,       12545723u, 0u,        0u,        3104126u,  0u,       0u,        28824u,
      0u,        0u,        198u,      0u,        0u,        1u};
  // Draws 72 random bits: v0 and v1 are the low two 24-bit limbs of lo, and v2 is lo's top 16 bits
  // with hi as its upper 8 bits.
  std::uint64_t lo = p.get_u64();
  std::uint32_t hi = p.get_u8();
  std::uint32_t v0 = static_cast<std::uint32_t>(lo) & 0xFFFFFF;
  std::uint32_t v1 = static_cast<std::uint32_t>(lo >> 24) & 0xFFFFFF;
  std::uint32_t v2 = static_cast<std::uint32_t>(lo >> 48) | (hi << 16);
  int z = 0;
  // The borrow of v - w is carried limb by limb. Limbs are below 2^24, so bit 31 of a uint32
  // difference is set exactly when it went negative, and the final cc is 1 iff v < w. z counts the
  // rows above v, from 0 to 18, with no branch on the random value.
  for (std::size_t u = 0; u < sizeof(kDist) / sizeof(kDist[0]); u += 3) {
    std::uint32_t w0 = kDist[u + 2];
    std::uint32_t w1 = kDist[u + 1];
    std::uint32_t w2 = kDist[u + 0];
    std::uint32_t cc = (v0 - w0) >> 31;
    cc = (v1 - w1 - cc) >> 31;
    cc = (v2 - w2 - cc) >> 31;
    z += static_cast<int>(cc);
  }
  return z;
}

// exp(-x) * ccs scaled by 2^63, for 0 <= x < log(2); Horner evaluation of a degree-12
// approximation.
std::uint64_t expm_p63(double x, double ccs) {
  // Each step y = c - y*d folds in the next coefficient with alternating sign; the result is
  // scaled by ccs, then multiplied by 2^63 and truncated to an integer.
  double d = x;
  double y = 0.000000002073772366009083061987;
  y = 0.000000025299506379442070029551 - y * d;
  y = 0.000000275607356160477811864927 - y * d;
  y = 0.000002755586350219122514855659 - y * d;
  y = 0.000024801566833585381209939524 - y * d;
  y = 0.000198412739277311890541063977 - y * d;
  y = 0.001388888894063186997887560103 - y * d;
  y = 0.008333333327800835146903501993 - y * d;
  y = 0.041666666666110491190622155955 - y * d;
  y = 0.166666666666984014666397229121 - y * d;
  y = 0.500000000000019206858326015208 - y * d;
  y = 0.999999999999994892974086724280 - y * d;
  y = 1.000000000000000000000000000000 - y * d;
  y *= ccs;
  return static_cast<std::uint64_t>(y * kPTwo63);
}

// A bit that is 1 with probability ccs * exp(-x).
int ber_exp(SamplerPrng& p, double x, double ccs) {
  // Splits x as s*ln2 + r with s = x/ln2 truncated and r in [0, ln2), so exp(-x) = 2^-s * exp(-r)
  // and expm_p63 only sees its valid range. For x = 1.0, s = 1 and r ≈ 0.3069.
  int s = static_cast<int>(static_cast<std::int64_t>(x * kInvLog2));
  double r = x - static_cast<double>(s) * kLog2;
  auto sw = static_cast<std::uint32_t>(s);
  // Clamps s to 63 without a branch. When sw > 63, 63 - sw wraps, its top bit makes an all-ones
  // mask, and sw becomes 63; otherwise the mask is zero. This keeps the shift below 64.
  sw ^= (sw ^ 63) & -((63 - sw) >> 31);
  s = static_cast<int>(sw);
  // Doubling moves the 2^63-scaled value to 2^64 scale (less one), and the shift applies the 2^-s
  // factor, giving the threshold z.
  std::uint64_t z = ((expm_p63(r, ccs) << 1) - 1) >> s;
  // Compares random bytes with z from the most significant byte down and stops at the first byte
  // that differs or after eight. Bit 31 of w is set only when the random byte is smaller, so the
  // result is 1 when the random 64-bit number is below z. An early difference means fewer bytes
  // are drawn.
  int i = 64;
  std::uint32_t w;
  do {
    i -= 8;
    w = p.get_u8() - (static_cast<std::uint32_t>(z >> i) & 0xFF);
  } while (!w && i > 0);
  return static_cast<int>(w >> 31);
}

// Rejection sampler centred on mu, with s = floor(mu) and r = mu - s in [0,1). Each candidate
// comes from gaussian0 plus a sign bit and is kept with probability ccs*exp(-x). Here dss =
// isigma^2/2, and x is (z - r)^2 * dss less z0^2 scaled by kInv2SqrSigma0.
int sample_z(SamplerPrng& p, double mu, double isigma) {
  int s = static_cast<int>(fpr_floor(mu));
  double r = mu - static_cast<double>(s);
  double dss = (isigma * isigma) * 0.5;
  double ccs = isigma * kSigmaMin;
  for (;;) {
    int z0 = gaussian0(p);
    int b = static_cast<int>(p.get_u8()) & 1;
    // b = 1 gives 1 + z0 (1, 2, ...) and b = 0 gives -z0 (0, -1, ...), so each integer has exactly
    // one (b, z0) pair. For mu = 3.7 (s = 3, r = 0.7), b = 0 with z0 = 2 gives z = -2, and the
    // result is 1 if accepted.
    int z = b + ((b << 1) - 1) * z0;
    double x = static_cast<double>(z) - r;
    x = (x * x) * dss;
    x = x - static_cast<double>(z0 * z0) * kInv2SqrSigma0;
    if (ber_exp(p, x, ccs)) return s + z;
  }
}

// Recursive sampling on FFT-form polynomials of size 2^logn. It replaces t0 and t1 by sampled
// values and overwrites g00, g01, g11 and tmp. t1 is sampled first, and t0 is corrected with the
// LDL-updated g01 times (t1 - sampled t1) before t0 is sampled.
void ff_sampling(SamplerPrng& p, double* t0, double* t1, double* g00, double* g01, double* g11,
                 unsigned logn, double* tmp) {
  // At degree one, sqrt(g00[0]) * kInvSigma is the isigma used for both coordinates.
  if (logn == 0) {
    double leaf = std::sqrt(g00[0]) * kInvSigma;
    t0[0] = static_cast<double>(sample_z(p, t0[0], leaf));
    t1[0] = static_cast<double>(sample_z(p, t1[0], leaf));
    return;
  }
  std::size_t n = std::size_t{1} << logn;
  std::size_t hn = n >> 1;

  poly_LDL_fft(g00, g01, g11, logn);

  // Each split writes its halves to tmp[0..hn) and tmp[hn..n) and is copied back, so g00 and g11
  // hold split halves in place.
  poly_split_fft(tmp, tmp + hn, g00, logn);
  std::memcpy(g00, tmp, n * sizeof *tmp);
  poly_split_fft(tmp, tmp + hn, g11, logn);
  std::memcpy(g11, tmp, n * sizeof *tmp);
  // The LDL-updated g01 is saved in tmp[0..n) for the t0 correction, freeing g01.
  std::memcpy(tmp, g01, n * sizeof *g01);
  // The first half of each split is copied into g01, so each recursive call gets its three Gram
  // inputs (first half, second half, first half again) as disjoint arrays.
  std::memcpy(g01, g00, hn * sizeof *g00);
  std::memcpy(g01 + hn, g11, hn * sizeof *g00);

  // The recursive call's scratch starts at tmp+2n; the merged result is written there only after
  // the call returns.
  double* z1 = tmp + n;
  poly_split_fft(z1, z1 + hn, t1, logn);
  ff_sampling(p, z1, z1 + hn, g11, g11 + hn, g01 + hn, logn - 1, z1 + n);
  poly_merge_fft(tmp + (n << 1), z1, z1 + hn, logn);

  // z1 becomes t1 minus the sample, t1 takes the sample, and t0 gains the saved g01 times that
  // difference.
  std::memcpy(z1, t1, n * sizeof *t1);
  poly_sub(z1, tmp + (n << 1), logn);
  std::memcpy(t1, tmp + (n << 1), n * sizeof *tmp);
  poly_mul_fft(tmp, z1, logn);
  poly_add(t0, tmp, logn);

  // The t0 branch reuses tmp from its start and takes g01 as the repeated first half of g00's
  // split.
  double* z0 = tmp;
  poly_split_fft(z0, z0 + hn, t0, logn);
  ff_sampling(p, z0, z0 + hn, g00, g00 + hn, g01, logn - 1, z0 + n);
  poly_merge_fft(t0, z0, z0 + hn, logn);
}

void small_to_fpr(double* r, const std::int8_t* t) {
  for (std::size_t u = 0; u < kN; u++) r[u] = static_cast<double>(t[u]);
}

// Basis B = [[g, -f], [G, -F]] in FFT form.
void load_basis(double* b00, double* b01, double* b10, double* b11, const std::int8_t* f,
                const std::int8_t* g, const std::int8_t* F, const std::int8_t* G) {
  small_to_fpr(b01, f);
  small_to_fpr(b00, g);
  small_to_fpr(b11, F);
  small_to_fpr(b10, G);
  // Each polynomial is transformed before its negation; because the FFT is linear, this gives the
  // same result as negating first.
  fft(b01, kLogN);
  fft(b00, kLogN);
  fft(b11, kLogN);
  fft(b10, kLogN);
  poly_neg(b01, kLogN);
  poly_neg(b11, kLogN);
}

// Adds the squared s2 coefficients to the s1 norm sqn. ng ORs every running sum and starts
// all-ones if sqn already has bit 31 set. Any sum reaching 2^31 therefore forces sqn to
// 0xFFFFFFFF, and the kL2Bound test fails instead of wrapping.
bool is_short_half(std::uint32_t sqn, const std::int16_t* s2) {
  std::uint32_t ng = -(sqn >> 31);
  for (std::size_t u = 0; u < kN; u++) {
    std::int32_t z = s2[u];
    sqn += static_cast<std::uint32_t>(z * z);
    ng |= sqn;
  }
  sqn |= -(ng >> 31);
  return sqn <= kL2Bound;
}

// One signing try in a work area of 9n doubles: basis and Gram matrix, target, ff_sampling, then
// the sample times the basis, giving s1 = hm - round(t0) and s2 = -round(t1). s2 is written only
// when the joint norm passes; on false it is left untouched.
bool sign_attempt(SamplerPrng& p, std::int16_t* s2, const std::int8_t* f, const std::int8_t* g,
                  const std::int8_t* F, const std::int8_t* G, const std::uint16_t* hm,
                  double* tmp) {
  const std::size_t n = kN;
  // b00..b11 fill the first four n-blocks, and t0 and t1 the next two.
  double* b00 = tmp;
  double* b01 = b00 + n;
  double* b10 = b01 + n;
  double* b11 = b10 + n;
  load_basis(b00, b01, b10, b11, f, g, F, G);

  // Gram matrix G = B * adj(B): g00, g01 and g11 replace b00, b01 and b10.
  double* t0 = b11 + n;
  double* t1 = t0 + n;
  // The cross terms are formed before the in-place updates overwrite b00 and b01; b01 (-f) is
  // saved into t0 before it becomes g01.
  std::memcpy(t0, b01, n * sizeof *b01);
  poly_mulselfadj_fft(t0, kLogN);
  std::memcpy(t1, b00, n * sizeof *b00);
  poly_muladj_fft(t1, b10, kLogN);
  poly_mulselfadj_fft(b00, kLogN);
  poly_add(b00, t0, kLogN);
  std::memcpy(t0, b01, n * sizeof *b01);
  poly_muladj_fft(b01, b11, kLogN);
  poly_add(b01, t1, kLogN);
  poly_mulselfadj_fft(b10, kLogN);
  std::memcpy(t1, b11, n * sizeof *b11);
  poly_mulselfadj_fft(t1, kLogN);
  poly_add(b10, t1, kLogN);

  double* g00 = b00;
  double* g01 = b01;
  double* g11 = b10;
  // The saved -f at 4n now serves as b01, and t0 and t1 move to the next two blocks.
  b01 = t0;
  t0 = b01 + n;
  t1 = t0 + n;

  // Target (hm, 0) in the basis, scaled by 1/q.
  for (std::size_t u = 0; u < n; u++) t0[u] = static_cast<double>(hm[u]);
  fft(t0, kLogN);
  double ni = kInverseOfQ;
  std::memcpy(t1, t0, n * sizeof *t0);
  // With b01 = -f and b11 = -F, t1 becomes hm*f/q and t0 becomes -hm*F/q.
  poly_mul_fft(t1, b01, kLogN);
  poly_mulconst(t1, -ni, kLogN);
  poly_mul_fft(t0, b11, kLogN);
  poly_mulconst(t0, ni, kLogN);

  // The target is moved over b11 and the saved -f, neither needed again. 3n..5n then holds t0 and
  // t1, and 5n..9n gives ff_sampling four blocks of scratch.
  std::memcpy(b11, t0, n * 2 * sizeof *t0);
  t0 = g11 + n;
  t1 = t0 + n;

  ff_sampling(p, t0, t1, g00, g01, g11, kLogN, t1 + n);

  b00 = tmp;
  b01 = b00 + n;
  b10 = b01 + n;
  b11 = b10 + n;
  // The sample is shifted up one block before load_basis rewrites blocks 0..3, which include t0 at
  // 3n; the ranges overlap, hence memmove.
  std::memmove(b11 + n, t0, n * 2 * sizeof *t0);
  t0 = b11 + n;
  t1 = t0 + n;
  load_basis(b00, b01, b10, b11, f, g, F, G);
  double* tx = t1 + n;
  double* ty = tx + n;

  // Multiplies the row (t0, t1) by the basis: t0*b00 + t1*b10 and t0*b01 + t1*b11. tx and ty keep
  // the old t0 available for both.
  std::memcpy(tx, t0, n * sizeof *t0);
  std::memcpy(ty, t1, n * sizeof *t1);
  poly_mul_fft(tx, b00, kLogN);
  poly_mul_fft(ty, b10, kLogN);
  poly_add(tx, ty, kLogN);
  std::memcpy(ty, t0, n * sizeof *t0);
  poly_mul_fft(ty, b01, kLogN);

  std::memcpy(t0, tx, n * sizeof *tx);
  poly_mul_fft(t1, b11, kLogN);
  poly_add(t1, ty, kLogN);
  ifft(t0, kLogN);
  ifft(t1, kLogN);

  // Squared norm of s1 uses the same saturation as is_short_half, so a sum reaching 2^31 fails the
  // bound.
  std::uint32_t sqn = 0;
  std::uint32_t ng = 0;
  for (std::size_t u = 0; u < n; u++) {
    std::int32_t z = static_cast<std::int32_t>(hm[u]) - static_cast<std::int32_t>(fpr_rint(t0[u]));
    sqn += static_cast<std::uint32_t>(z * z);
    ng |= sqn;
  }
  sqn |= -(ng >> 31);

  std::int16_t s2tmp[kN];
  // A local copy lets a rejected try leave the caller's s2 as it was; the copy is wiped either
  // way.
  for (std::size_t u = 0; u < n; u++) s2tmp[u] = static_cast<std::int16_t>(-fpr_rint(t1[u]));
  bool ok = is_short_half(sqn, s2tmp);
  if (ok) std::memcpy(s2, s2tmp, sizeof s2tmp);
  secure_wipe(s2tmp, sizeof s2tmp);
  return ok;
}

}  // namespace

// Allocates the 9*kN-double work area once and repeats sign_attempt until one passes. Each try
// builds a new SamplerPrng that squeezes 56 fresh bytes from rng, so no try reuses sampler output.
// The work area is wiped after the last try.
void sign(std::int16_t* s2, Shake256& rng, const std::int8_t* f, const std::int8_t* g,
          const std::int8_t* F, const std::int8_t* G, const std::uint16_t* hm) {
  std::vector<double> tmp(9 * kN);
  for (;;) {
    SamplerPrng p(rng);
    bool ok = sign_attempt(p, s2, f, g, F, G, hm, tmp.data());
    if (ok) break;
  }
  secure_wipe(tmp.data(), tmp.size() * sizeof(double));
}

}  // namespace veko::falcon
