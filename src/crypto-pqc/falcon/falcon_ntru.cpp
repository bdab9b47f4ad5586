// Solving the NTRU equation f*G - g*F = q for Falcon-1024 key generation.
//
// The pair (f, g) is pushed down by field norms to degree 1, where the equation becomes a Bezout
// identity between the two resultants; each level's solution is lifted one level up and
// size-reduced against (f, g) by Babai's round-off. Keys must come out exactly as in the Falcon
// reference design, so two things follow it step by step: the levels of degree 2 to 256 reduce on
// its fixed schedule with its approximations (which decides which pairs are abandoned), and the
// top level applies its single round-off step (integer products, then division in FFT form over
// doubles), which fixes (F, G) uniquely within the coset F + Z[x]*f. The level of degree 512 only
// has to hand a small solution to the top level, so it reduces until nothing moves.

#include "crypto-pqc/falcon/falcon_internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/secure.hpp"

namespace veko::falcon {

namespace {

using i128 = __int128;

// Polynomial with big-integer coefficients: n coefficients of L 32-bit limbs each, two's
// complement, least significant limb first.
struct ZPoly {
  std::size_t n = 0;
  std::size_t L = 1;
  std::vector<std::uint32_t> d;

  ZPoly() = default;
  ZPoly(std::size_t n_, std::size_t L_) : n(n_), L(L_), d(n_ * L_, 0) {}
  ZPoly(const ZPoly&) = default;
  ZPoly& operator=(const ZPoly&) = default;
  ZPoly(ZPoly&&) = default;
  ZPoly& operator=(ZPoly&&) = default;
  ~ZPoly() {
    if (!d.empty()) secure_wipe(d.data(), d.capacity() * sizeof(std::uint32_t));
  }
  std::uint32_t* c(std::size_t i) { return d.data() + i * L; }
  const std::uint32_t* c(std::size_t i) const { return d.data() + i * L; }
};

bool limb_neg(const std::uint32_t* x, std::size_t L) { return (x[L - 1] >> 31) != 0; }

// Limbs needed for one coefficient, sign bit included.
std::size_t needed_limbs(const std::uint32_t* x, std::size_t L) {
  std::uint32_t ext = limb_neg(x, L) ? 0xFFFFFFFFu : 0;
  std::size_t k = L;
  while (k > 1 && x[k - 1] == ext && ((x[k - 2] >> 31) != 0) == (ext != 0)) k--;
  return k;
}

void trim(ZPoly& p) {
  std::size_t nl = 1;
  for (std::size_t i = 0; i < p.n; i++) nl = std::max(nl, needed_limbs(p.c(i), p.L));
  if (nl == p.L) return;
  ZPoly r(p.n, nl);
  for (std::size_t i = 0; i < p.n; i++) std::memcpy(r.c(i), p.c(i), nl * sizeof(std::uint32_t));
  p = std::move(r);
}

// Bit length of |x| (of -x-1 for negative x; close enough for scaling decisions).
std::size_t coef_bitlen(const std::uint32_t* x, std::size_t L) {
  std::uint32_t ext = limb_neg(x, L) ? 0xFFFFFFFFu : 0;
  for (std::size_t k = L; k-- > 0;) {
    std::uint32_t w = x[k] ^ ext;
    if (w != 0) return k * 32 + (32 - static_cast<std::size_t>(__builtin_clz(w)));
  }
  return 0;
}

std::size_t max_bitlen(const ZPoly& p) {
  std::size_t m = 0;
  for (std::size_t i = 0; i < p.n; i++) m = std::max(m, coef_bitlen(p.c(i), p.L));
  return m;
}

// x / 2^sh as a double.
double coef_to_double(const std::uint32_t* x, std::size_t L, std::size_t sh) {
  std::size_t top = needed_limbs(x, L);
  double r = static_cast<double>(static_cast<std::int32_t>(x[top - 1]));
  std::size_t low = top - 1;
  for (int k = 0; k < 3 && low > 0; k++) {
    low--;
    r = r * 4294967296.0 + static_cast<double>(x[low]);
  }
  return std::ldexp(r, static_cast<int>(low * 32) - static_cast<int>(sh));
}

ZPoly from_i64(const std::int64_t* v, std::size_t n) {
  ZPoly p(n, 2);
  for (std::size_t i = 0; i < n; i++) {
    auto u = static_cast<std::uint64_t>(v[i]);
    p.c(i)[0] = static_cast<std::uint32_t>(u);
    p.c(i)[1] = static_cast<std::uint32_t>(u >> 32);
  }
  return p;
}

ZPoly from_i128(const i128* v, std::size_t n) {
  ZPoly p(n, 4);
  for (std::size_t i = 0; i < n; i++) {
    auto u = static_cast<unsigned __int128>(v[i]);
    for (int k = 0; k < 4; k++) p.c(i)[k] = static_cast<std::uint32_t>(u >> (32 * k));
  }
  trim(p);
  return p;
}

// Coefficient as int64; only called when max_bitlen(p) <= 62.
std::int64_t coef_i64(const ZPoly& p, std::size_t i) {
  const std::uint32_t* x = p.c(i);
  std::uint64_t lo = x[0];
  std::uint64_t hi = p.L > 1 ? x[1] : (limb_neg(x, p.L) ? 0xFFFFFFFFu : 0);
  return static_cast<std::int64_t>(lo | (hi << 32));
}

// Magnitude of a coefficient into mag (L limbs); returns the sign.
bool coef_abs(std::uint32_t* mag, const std::uint32_t* x, std::size_t L) {
  bool neg = limb_neg(x, L);
  if (!neg) {
    std::memcpy(mag, x, L * sizeof(std::uint32_t));
    return false;
  }
  std::uint64_t carry = 1;
  for (std::size_t k = 0; k < L; k++) {
    std::uint64_t w = static_cast<std::uint64_t>(~x[k]) + carry;
    mag[k] = static_cast<std::uint32_t>(w);
    carry = w >> 32;
  }
  return true;
}

// dst (Ldst limbs) = +/- src (Lsrc limbs), sign-extended; Ldst must exceed Lsrc when negating.
void set_coef(std::uint32_t* dst, std::size_t Ldst, const std::uint32_t* src, std::size_t Lsrc,
              bool negate) {
  std::uint32_t ext = limb_neg(src, Lsrc) ? 0xFFFFFFFFu : 0;
  std::uint64_t carry = 1;
  for (std::size_t k = 0; k < Ldst; k++) {
    std::uint32_t w = k < Lsrc ? src[k] : ext;
    if (negate) {
      std::uint64_t t = static_cast<std::uint64_t>(~w) + carry;
      dst[k] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    } else {
      dst[k] = w;
    }
  }
}

// Negacyclic product of plain integer polynomials (values small enough for int64).
void mul_i64(std::int64_t* out, const std::int64_t* a, const std::int64_t* b, std::size_t n) {
  std::fill(out, out + n, 0);
  for (std::size_t i = 0; i < n; i++) {
    std::int64_t ai = a[i];
    if (ai == 0) continue;
    for (std::size_t j = 0; j < n - i; j++) out[i + j] += ai * b[j];
    for (std::size_t j = n - i; j < n; j++) out[i + j - n] -= ai * b[j];
  }
}

// Negacyclic product modulo X^n + 1.
ZPoly mul(const ZPoly& a, const ZPoly& b) {
  const std::size_t n = a.n;
  std::size_t ba = max_bitlen(a);
  std::size_t bb = max_bitlen(b);
  std::size_t logn = 0;
  while ((std::size_t{1} << logn) < n) logn++;
  if (ba <= 62 && bb <= 62 && ba + bb + logn + 2 <= 126) {
    std::vector<std::int64_t> av(n), bv(n);
    for (std::size_t i = 0; i < n; i++) {
      av[i] = coef_i64(a, i);
      bv[i] = coef_i64(b, i);
    }
    if (ba + bb + logn + 2 <= 62) {
      // Small coefficients (the top levels): plain 64-bit accumulators.
      std::vector<std::int64_t> acc(n, 0);
      mul_i64(acc.data(), av.data(), bv.data(), n);
      ZPoly r = from_i64(acc.data(), n);
      trim(r);
      secure_wipe(av.data(), n * sizeof(std::int64_t));
      secure_wipe(bv.data(), n * sizeof(std::int64_t));
      secure_wipe(acc.data(), n * sizeof(std::int64_t));
      return r;
    }
    std::vector<i128> acc(n, 0);
    for (std::size_t i = 0; i < n; i++) {
      i128 ai = av[i];
      if (ai == 0) continue;
      for (std::size_t j = 0; j < n - i; j++) acc[i + j] += ai * bv[j];
      for (std::size_t j = n - i; j < n; j++) acc[i + j - n] -= ai * bv[j];
    }
    ZPoly r = from_i128(acc.data(), n);
    secure_wipe(av.data(), n * sizeof(std::int64_t));
    secure_wipe(bv.data(), n * sizeof(std::int64_t));
    secure_wipe(acc.data(), n * sizeof(i128));
    return r;
  }
  const std::size_t La = a.L, Lb = b.L, Lc = a.L + b.L + 1;
  std::vector<std::uint32_t> am(n * La), bm(n * Lb), prod(La + Lb);
  std::vector<std::uint8_t> as(n), bs(n);
  std::vector<std::size_t> al(n), bl(n);
  for (std::size_t i = 0; i < n; i++) {
    as[i] = coef_abs(&am[i * La], a.c(i), La);
    bs[i] = coef_abs(&bm[i * Lb], b.c(i), Lb);
    std::size_t k = La;
    while (k > 0 && am[i * La + k - 1] == 0) k--;
    al[i] = k;
    k = Lb;
    while (k > 0 && bm[i * Lb + k - 1] == 0) k--;
    bl[i] = k;
  }
  ZPoly r(n, Lc);
  for (std::size_t i = 0; i < n; i++) {
    if (al[i] == 0) continue;
    for (std::size_t j = 0; j < n; j++) {
      if (bl[j] == 0) continue;
      std::size_t la = al[i], lb = bl[j];
      std::fill(prod.begin(), prod.begin() + static_cast<std::ptrdiff_t>(la + lb), 0u);
      for (std::size_t x = 0; x < la; x++) {
        std::uint64_t carry = 0;
        std::uint64_t ax = am[i * La + x];
        for (std::size_t y = 0; y < lb; y++) {
          std::uint64_t w = ax * bm[j * Lb + y] + prod[x + y] + carry;
          prod[x + y] = static_cast<std::uint32_t>(w);
          carry = w >> 32;
        }
        prod[x + lb] = static_cast<std::uint32_t>(carry);
      }
      std::size_t idx = i + j;
      bool neg = (as[i] != bs[j]);
      if (idx >= n) {
        idx -= n;
        neg = !neg;
      }
      std::uint32_t* dst = r.c(idx);
      if (!neg) {
        std::uint64_t carry = 0;
        for (std::size_t k = 0; k < Lc; k++) {
          std::uint64_t w = static_cast<std::uint64_t>(dst[k]) + (k < la + lb ? prod[k] : 0) + carry;
          dst[k] = static_cast<std::uint32_t>(w);
          carry = w >> 32;
          if (k >= la + lb && carry == 0) break;
        }
      } else {
        std::uint64_t borrow = 0;
        for (std::size_t k = 0; k < Lc; k++) {
          std::uint64_t s = (k < la + lb ? prod[k] : 0) + borrow;
          std::uint64_t w = static_cast<std::uint64_t>(dst[k]) - s;
          borrow = (static_cast<std::uint64_t>(dst[k]) < s) ? 1 : 0;
          dst[k] = static_cast<std::uint32_t>(w);
          if (k >= la + lb && borrow == 0) break;
        }
      }
    }
  }
  secure_wipe(am.data(), am.size() * 4);
  secure_wipe(bm.data(), bm.size() * 4);
  secure_wipe(prod.data(), prod.size() * 4);
  trim(r);
  return r;
}

// F -= P * 2^sh, coefficient by coefficient.
void sub_shifted(ZPoly& F, const ZPoly& P, std::size_t sh) {
  const std::size_t n = F.n;
  std::size_t Lr = std::max(F.L, P.L + sh / 32 + 1) + 1;
  ZPoly r(n, Lr);
  std::size_t limb_sh = sh / 32;
  unsigned bit_sh = static_cast<unsigned>(sh % 32);
  for (std::size_t i = 0; i < n; i++) {
    const std::uint32_t* f = F.c(i);
    const std::uint32_t* p = P.c(i);
    std::uint32_t fext = limb_neg(f, F.L) ? 0xFFFFFFFFu : 0;
    std::uint32_t pext = limb_neg(p, P.L) ? 0xFFFFFFFFu : 0;
    auto pl = [&](std::ptrdiff_t k) -> std::uint32_t {
      if (k < 0) return 0;
      return static_cast<std::size_t>(k) < P.L ? p[k] : pext;
    };
    std::uint64_t borrow = 0;
    std::uint32_t* dst = r.c(i);
    for (std::size_t k = 0; k < Lr; k++) {
      std::uint32_t fw = k < F.L ? f[k] : fext;
      auto src = static_cast<std::ptrdiff_t>(k) - static_cast<std::ptrdiff_t>(limb_sh);
      std::uint32_t pw = bit_sh == 0 ? pl(src)
                                     : (pl(src) << bit_sh) | (pl(src - 1) >> (32 - bit_sh));
      std::uint64_t s = static_cast<std::uint64_t>(pw) + borrow;
      borrow = static_cast<std::uint64_t>(fw) < s ? 1 : 0;
      dst[k] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(fw) - s);
    }
  }
  trim(r);
  F = std::move(r);
}

std::int64_t rint_i64(double x, bool& ok) {
  if (!(std::fabs(x) < 4.0e18)) {
    ok = false;
    return 0;
  }
  if (std::fabs(x) >= 4503599627370496.0) return static_cast<std::int64_t>(x);
  return fpr_rint(x);
}

unsigned log2_of(std::size_t n) {
  unsigned l = 0;
  while ((std::size_t{1} << l) < n) l++;
  return l;
}

// Wipes a vector of intermediate values derived from the secret key when it goes out of scope.
template <class T>
struct WipeVec {
  std::vector<T>& v;
  ~WipeVec() { secure_wipe(v.data(), v.size() * sizeof(T)); }
};

// Babai round-off of (F, G) against (f, g) (n >= 2), repeated until no coefficient moves. Used
// where only the coset of the result matters: the level below the top, whose output the top
// level reduces canonically.
bool reduce(ZPoly& F, ZPoly& G, const ZPoly& f, const ZPoly& g) {
  const std::size_t n = f.n;
  const unsigned logn = log2_of(n);
  std::size_t bits_fg = std::max(max_bitlen(f), max_bitlen(g));
  std::size_t sf = bits_fg > 53 ? bits_fg - 53 : 0;
  std::vector<double> buf(6 * n);
  WipeVec<double> wipe{buf};
  double* fa = buf.data();
  double* ga = fa + n;
  double* Fa = ga + n;
  double* Ga = Fa + n;
  double* inv = Ga + n;
  double* num = inv + n;
  for (std::size_t i = 0; i < n; i++) {
    fa[i] = coef_to_double(f.c(i), f.L, sf);
    ga[i] = coef_to_double(g.c(i), g.L, sf);
  }
  fft(fa, logn);
  fft(ga, logn);
  poly_invnorm2_fft(inv, fa, ga, logn);
  std::vector<std::int64_t> k(n);
  WipeVec<std::int64_t> wipe_k{k};
  for (int iter = 0; iter < 4000; iter++) {
    // k is taken with about 30 significant bits: F is scaled so that F/f lands near 2^30, and
    // k*f is shifted back by the same amount.
    std::size_t bits_FG = std::max(max_bitlen(F), max_bitlen(G));
    std::size_t shift = bits_FG > bits_fg + 30 ? bits_FG - bits_fg - 30 : 0;
    for (std::size_t i = 0; i < n; i++) {
      Fa[i] = coef_to_double(F.c(i), F.L, sf + shift);
      Ga[i] = coef_to_double(G.c(i), G.L, sf + shift);
    }
    fft(Fa, logn);
    fft(Ga, logn);
    poly_add_muladj_fft(num, Fa, Ga, fa, ga, logn);
    poly_mul_autoadj_fft(num, inv, logn);
    ifft(num, logn);
    bool ok = true;
    bool any = false;
    for (std::size_t i = 0; i < n; i++) {
      k[i] = rint_i64(num[i], ok);
      any |= k[i] != 0;
    }
    if (!ok) return false;
    if (!any) return true;
    ZPoly kp = from_i64(k.data(), n);
    sub_shifted(F, mul(kp, f), shift);
    sub_shifted(G, mul(kp, g), shift);
  }
  return false;
}

// ---- Size reduction with the reference design's fixed schedule ----
//
// Which (f, g) pairs are abandoned must match the reference design, or the key drawn from a
// seed would differ. Its intermediate levels hold integers as fixed numbers of 31-bit words,
// approximate them by their top ten words, and reduce on a fixed schedule of scales; a
// reduction factor out of the 32-bit range rejects the pair. That schedule is reproduced here
// step by step (same approximations, same floating-point order), over exact integers.

constexpr std::size_t kMaxBlSmall[] = {1, 1, 2, 2, 4, 7, 14, 27, 53, 106, 209};
constexpr std::size_t kMaxBlLarge[] = {2, 2, 5, 7, 12, 21, 40, 78, 157, 308};
// Average bit length of the coefficients of (f, g) at each level, and its standard deviation.
constexpr int kBitAvg[] = {4, 11, 24, 50, 102, 202, 401, 794, 1577, 3138, 6308};
constexpr int kBitStd[] = {0, 1, 1, 1, 1, 2, 4, 5, 8, 13, 25};

std::uint32_t limb_at(const std::uint32_t* x, std::size_t L, std::size_t k) {
  if (k < L) return x[k];
  return limb_neg(x, L) ? 0xFFFFFFFFu : 0;
}

// Bits [pos, pos + nbits) of the two's complement expansion of x, nbits <= 32.
std::uint32_t bits_at(const std::uint32_t* x, std::size_t L, std::size_t pos, unsigned nbits) {
  std::uint64_t lo = limb_at(x, L, pos / 32);
  std::uint64_t hi = limb_at(x, L, pos / 32 + 1);
  std::uint64_t w = (lo | (hi << 32)) >> (pos % 32);
  return static_cast<std::uint32_t>(w & ((std::uint64_t{1} << nbits) - 1));
}

// The value held by 31-bit words [wlo, wlo + rlen) of x, as the reference converts it.
double words_to_fp(const std::uint32_t* x, std::size_t L, std::size_t wlo, std::size_t rlen) {
  std::uint32_t words[10];
  for (std::size_t v = 0; v < rlen; v++) words[v] = bits_at(x, L, 31 * (wlo + v), 31);
  std::uint32_t neg = -(words[rlen - 1] >> 30);
  std::uint32_t xm = neg >> 1;
  std::uint32_t cc = neg & 1;
  double r = 0.0;
  double fsc = 1.0;
  for (std::size_t v = 0; v < rlen; v++, fsc = fsc * 2147483648.0) {
    std::uint32_t w = (words[v] ^ xm) + cc;
    cc = w >> 31;
    w &= 0x7FFFFFFF;
    w -= (w << 1) & neg;
    r = r + static_cast<double>(static_cast<std::int32_t>(w)) * fsc;
  }
  return r;
}

// Each coefficient replaced by the signed value of its low 31*words bits.
void keep_words(ZPoly& p, std::size_t words) {
  std::size_t bits = 31 * words;
  std::size_t L = (bits + 31) / 32 + 1;
  ZPoly r(p.n, L);
  for (std::size_t i = 0; i < p.n; i++) {
    const std::uint32_t* x = p.c(i);
    bool neg = ((bits_at(x, p.L, bits - 1, 1)) != 0);
    for (std::size_t k = 0; k < L; k++) {
      std::size_t pos = 32 * k;
      std::uint32_t w;
      if (pos + 32 <= bits) {
        w = bits_at(x, p.L, pos, 32);
      } else if (pos < bits) {
        auto nb = static_cast<unsigned>(bits - pos);
        w = bits_at(x, p.L, pos, nb);
        if (neg) w |= ~((std::uint32_t{1} << nb) - 1);
      } else {
        w = neg ? 0xFFFFFFFFu : 0;
      }
      r.c(i)[k] = w;
    }
  }
  trim(r);
  p = std::move(r);
}

bool reduce_scheduled(ZPoly& F, ZPoly& G, const ZPoly& f, const ZPoly& g, unsigned depth) {
  const std::size_t n = f.n;
  const unsigned logn = log2_of(n);
  const std::size_t slen = kMaxBlSmall[depth];
  const std::size_t llen = kMaxBlLarge[depth];
  std::vector<double> buf(5 * n);
  WipeVec<double> wipe{buf};
  double* rt1 = buf.data();
  double* rt2 = rt1 + n;
  double* rt3 = rt2 + n;
  double* rt4 = rt3 + n;
  double* rt5 = rt4 + n;
  std::size_t rlen = std::min<std::size_t>(slen, 10);
  for (std::size_t u = 0; u < n; u++) {
    rt3[u] = words_to_fp(f.c(u), f.L, slen - rlen, rlen);
    rt4[u] = words_to_fp(g.c(u), g.L, slen - rlen, rlen);
  }
  const int scale_fg = 31 * static_cast<int>(slen - rlen);
  const int minbl_fg = kBitAvg[depth] - 6 * kBitStd[depth];
  const int maxbl_fg = kBitAvg[depth] + 6 * kBitStd[depth];
  fft(rt3, logn);
  fft(rt4, logn);
  poly_invnorm2_fft(rt5, rt3, rt4, logn);
  poly_adj_fft(rt3, logn);
  poly_adj_fft(rt4, logn);

  std::size_t FGlen = llen;
  int maxbl_FG = 31 * static_cast<int>(llen);
  int scale_k = maxbl_FG - minbl_fg;
  std::vector<std::int64_t> k(n);
  WipeVec<std::int64_t> wipe_k{k};
  for (;;) {
    rlen = std::min<std::size_t>(FGlen, 10);
    int scale_FG = 31 * static_cast<int>(FGlen - rlen);
    for (std::size_t u = 0; u < n; u++) {
      rt1[u] = words_to_fp(F.c(u), F.L, FGlen - rlen, rlen);
      rt2[u] = words_to_fp(G.c(u), G.L, FGlen - rlen, rlen);
    }
    fft(rt1, logn);
    fft(rt2, logn);
    poly_mul_fft(rt1, rt3, logn);
    poly_mul_fft(rt2, rt4, logn);
    poly_add(rt2, rt1, logn);
    poly_mul_autoadj_fft(rt2, rt5, logn);
    ifft(rt2, logn);

    int dc = scale_k - scale_FG + scale_fg;
    double pt;
    if (dc < 0) {
      dc = -dc;
      pt = 2.0;
    } else {
      pt = 0.5;
    }
    double pdc = 1.0;
    while (dc != 0) {
      if ((dc & 1) != 0) pdc = pdc * pt;
      dc >>= 1;
      pt = pt * pt;
    }
    bool any = false;
    for (std::size_t u = 0; u < n; u++) {
      double xv = rt2[u] * pdc;
      if (!(-2147483647.0 < xv) || !(xv < 2147483647.0)) return false;
      k[u] = static_cast<std::int32_t>(fpr_rint(xv));
      any |= k[u] != 0;
    }
    if (any) {
      ZPoly kp = from_i64(k.data(), n);
      sub_shifted(F, mul(kp, f), static_cast<std::size_t>(scale_k));
      sub_shifted(G, mul(kp, g), static_cast<std::size_t>(scale_k));
    }
    int new_maxbl_FG = scale_k + maxbl_fg + 10;
    if (new_maxbl_FG < maxbl_FG) {
      maxbl_FG = new_maxbl_FG;
      if (static_cast<int>(FGlen) * 31 >= maxbl_FG + 31) FGlen--;
    }
    if (scale_k <= 0) break;
    scale_k -= 25;
    if (scale_k < 0) scale_k = 0;
  }
  keep_words(F, std::min(FGlen, slen));
  keep_words(G, std::min(FGlen, slen));
  return true;
}

// f(x) = f0(x^2) + x*f1(x^2)  ->  f0^2 - x*f1^2.
ZPoly field_norm(const ZPoly& f) {
  const std::size_t hn = f.n / 2;
  ZPoly f0(hn, f.L), f1(hn, f.L);
  for (std::size_t i = 0; i < hn; i++) {
    std::memcpy(f0.c(i), f.c(2 * i), f.L * 4);
    std::memcpy(f1.c(i), f.c(2 * i + 1), f.L * 4);
  }
  ZPoly a = mul(f0, f0);
  ZPoly b = mul(f1, f1);
  // x * b modulo x^hn + 1: shift by one, the wrapped coefficient negated.
  ZPoly xb(hn, b.L + 1);
  for (std::size_t i = 1; i < hn; i++) set_coef(xb.c(i), xb.L, b.c(i - 1), b.L, false);
  set_coef(xb.c(0), xb.L, b.c(hn - 1), b.L, true);
  sub_shifted(a, xb, 0);
  return a;
}

// F(x) = F'(x^2) * g(-x) from the half-degree solution (likewise G from G' and f).
ZPoly lift(const ZPoly& Fp, const ZPoly& g) {
  const std::size_t hn = g.n / 2;
  ZPoly g0(hn, g.L), g1(hn, g.L);
  for (std::size_t i = 0; i < hn; i++) {
    std::memcpy(g0.c(i), g.c(2 * i), g.L * 4);
    std::memcpy(g1.c(i), g.c(2 * i + 1), g.L * 4);
  }
  ZPoly A = mul(Fp, g0);
  ZPoly B = mul(Fp, g1);
  std::size_t L = std::max(A.L, B.L) + 1;
  ZPoly r(g.n, L);
  for (std::size_t i = 0; i < hn; i++) {
    set_coef(r.c(2 * i), L, A.c(i), A.L, false);
    set_coef(r.c(2 * i + 1), L, B.c(i), B.L, true);
  }
  trim(r);
  return r;
}

// u*f + v*g = 1 for positive integers f, g (degree-0 polynomials), by Euclid's algorithm with
// quotients estimated in floating point.
bool bezout(ZPoly& u_out, ZPoly& v_out, const ZPoly& f, const ZPoly& g) {
  ZPoly a = f, b = g;
  ZPoly xa(1, 1), ya(1, 1), xb(1, 1), yb(1, 1);
  xa.c(0)[0] = 1;
  yb.c(0)[0] = 1;
  // Invariants: xa*f + ya*g = a, xb*f + yb*g = b, a, b >= 0.
  for (int guard = 0; guard < 200000; guard++) {
    if (max_bitlen(b) == 0 && !limb_neg(b.c(0), b.L)) {
      // b == 0: a is the gcd, which must be 1.
      if (needed_limbs(a.c(0), a.L) != 1 || a.c(0)[0] != 1) return false;
      u_out = xa;
      v_out = ya;
      return true;
    }
    // a -= q*b until a < b, then swap.
    for (;;) {
      std::size_t la = max_bitlen(a), lb = max_bitlen(b);
      if (la < lb) break;
      std::size_t sa = la > 60 ? la - 60 : 0;
      std::size_t sb = lb > 60 ? lb - 60 : 0;
      double qd = coef_to_double(a.c(0), a.L, sa) / coef_to_double(b.c(0), b.L, sb);
      int e = static_cast<int>(sa - sb);
      std::size_t qsh = 0;
      int qe;
      std::frexp(qd, &qe);
      if (qe + e > 58) {
        qsh = static_cast<std::size_t>(qe + e - 58);
        qd = std::ldexp(qd, e - static_cast<int>(qsh));
      } else {
        qd = std::ldexp(qd, e);
      }
      auto q = static_cast<std::int64_t>(qd * (1.0 - 1.0e-12));
      if (q == 0) {
        if (qsh > 0) {
          q = 1;
        } else {
          // a and b have the same length and a may still be >= b.
          ZPoly t = a;
          sub_shifted(t, b, 0);
          if (limb_neg(t.c(0), t.L)) break;
          q = 1;
        }
      }
      ZPoly qp = from_i64(&q, 1);
      sub_shifted(a, mul(qp, b), qsh);
      sub_shifted(xa, mul(qp, xb), qsh);
      sub_shifted(ya, mul(qp, yb), qsh);
      if (limb_neg(a.c(0), a.L)) return false;  // the estimate must never overshoot
    }
    std::swap(a, b);
    std::swap(xa, xb);
    std::swap(ya, yb);
  }
  return false;
}

ZPoly small_poly(const std::int8_t* x, std::size_t n) {
  ZPoly p(n, 1);
  for (std::size_t i = 0; i < n; i++) p.c(i)[0] = static_cast<std::uint32_t>(static_cast<std::int32_t>(x[i]));
  return p;
}

}  // namespace

bool solve_ntru(std::int8_t* F_out, std::int8_t* G_out, const std::int8_t* f8, const std::int8_t* g8) {
  // Tower of field norms: level 0 is degree 1024, level 10 degree 1.
  std::vector<ZPoly> fs(kLogN + 1), gs(kLogN + 1);
  fs[0] = small_poly(f8, kN);
  gs[0] = small_poly(g8, kN);
  for (unsigned d = 1; d <= kLogN; d++) {
    fs[d] = field_norm(fs[d - 1]);
    gs[d] = field_norm(gs[d - 1]);
  }
  ZPoly u, v;
  if (limb_neg(fs[kLogN].c(0), fs[kLogN].L) || limb_neg(gs[kLogN].c(0), gs[kLogN].L)) return false;
  if (!bezout(u, v, fs[kLogN], gs[kLogN])) return false;
  // Bezout pair as the reference normalises it: Res(f)*u - Res(g)*v = 1 with 0 <= u < Res(g);
  // then G = q*u and F = q*v, which must fit the deepest level's 209 words as signed values.
  {
    const ZPoly& rf = fs[kLogN];
    const ZPoly& rg = gs[kLogN];
    if (limb_neg(u.c(0), u.L)) {
      // u += Res(g), v = Res(f) - v_euclid
      ZPoly nu = u;
      ZPoly neg_rg(1, 1);
      sub_shifted(neg_rg, rg, 0);
      sub_shifted(nu, neg_rg, 0);
      ZPoly nv = rf;
      sub_shifted(nv, v, 0);
      u = std::move(nu);
      v = std::move(nv);
    } else {
      ZPoly nv(1, 1);
      sub_shifted(nv, v, 0);
      v = std::move(nv);
    }
  }
  std::int64_t qv = kQ;
  ZPoly qp = from_i64(&qv, 1);
  ZPoly G = mul(qp, u);
  ZPoly F = mul(qp, v);
  if (limb_neg(F.c(0), F.L) || limb_neg(G.c(0), G.L) ||
      max_bitlen(F) >= 31 * kMaxBlSmall[kLogN] || max_bitlen(G) >= 31 * kMaxBlSmall[kLogN]) {
    return false;
  }
  for (unsigned d = kLogN - 1; d >= 1; d--) {
    ZPoly F2 = lift(F, gs[d]);
    ZPoly G2 = lift(G, fs[d]);
    F = std::move(F2);
    G = std::move(G2);
    // The reference rebuilds the unreduced values in a fixed number of words.
    if (std::max(max_bitlen(F), max_bitlen(G)) + 2 > 31 * kMaxBlLarge[d]) return false;
    bool ok = d >= 2 ? reduce_scheduled(F, G, fs[d], gs[d], d) : reduce(F, G, fs[d], gs[d]);
    if (!ok) return false;
  }

  // Top level, with plain 64-bit integers: the level-1 solution is small.
  const std::size_t n = kN, hn = kN / 2;
  if (std::max(max_bitlen(F), max_bitlen(G)) > 30) return false;
  // Scratch space, wiped on every exit.
  std::vector<std::int64_t> buf(18 * n, 0);
  struct Wipe {
    std::vector<std::int64_t>& b;
    ~Wipe() { secure_wipe(b.data(), b.size() * sizeof(std::int64_t)); }
  } wipe{buf};
  std::int64_t* Fp = buf.data();   // hn
  std::int64_t* Gp = Fp + hn;      // hn
  std::int64_t* f0 = Gp + hn;      // hn
  std::int64_t* f1 = f0 + hn;      // hn
  std::int64_t* g0 = f1 + hn;      // hn
  std::int64_t* g1 = g0 + hn;      // hn
  std::int64_t* t = g1 + hn;       // hn
  std::int64_t* F1 = t + n;        // n
  std::int64_t* G1 = F1 + n;
  std::int64_t* fl = G1 + n;
  std::int64_t* gl = fl + n;
  std::int64_t* fa = gl + n;
  std::int64_t* ga = fa + n;
  std::int64_t* num = ga + n;
  std::int64_t* den = num + n;
  std::int64_t* t2 = den + n;
  std::int64_t* kk = t2 + n;
  for (std::size_t i = 0; i < hn; i++) {
    Fp[i] = coef_i64(F, i);
    Gp[i] = coef_i64(G, i);
    f0[i] = f8[2 * i];
    f1[i] = f8[2 * i + 1];
    g0[i] = g8[2 * i];
    g1[i] = g8[2 * i + 1];
  }
  for (std::size_t i = 0; i < n; i++) {
    fl[i] = f8[i];
    gl[i] = g8[i];
  }
  // F1 = F'(x^2) g(-x), G1 = G'(x^2) f(-x)
  mul_i64(t, Fp, g0, hn);
  for (std::size_t i = 0; i < hn; i++) F1[2 * i] = t[i];
  mul_i64(t, Fp, g1, hn);
  for (std::size_t i = 0; i < hn; i++) F1[2 * i + 1] = -t[i];
  mul_i64(t, Gp, f0, hn);
  for (std::size_t i = 0; i < hn; i++) G1[2 * i] = t[i];
  mul_i64(t, Gp, f1, hn);
  for (std::size_t i = 0; i < hn; i++) G1[2 * i + 1] = -t[i];
  // adj(f)[0] = f[0], adj(f)[i] = -f[n - i]
  fa[0] = fl[0];
  ga[0] = gl[0];
  for (std::size_t i = 1; i < n; i++) {
    fa[i] = -fl[n - i];
    ga[i] = -gl[n - i];
  }
  // k = round((F1*adj(f) + G1*adj(g)) / (f*adj(f) + g*adj(g))), the quotient taken in FFT form.
  mul_i64(num, F1, fa, n);
  mul_i64(t2, G1, ga, n);
  for (std::size_t i = 0; i < n; i++) num[i] += t2[i];
  mul_i64(den, fl, fa, n);
  mul_i64(t2, gl, ga, n);
  for (std::size_t i = 0; i < n; i++) den[i] += t2[i];
  for (std::size_t i = 0; i < n; i++) {
    // Both are taken modulo p = 2147473409 in the reference; larger values could not be rebuilt.
    constexpr std::int64_t kHalfP = 1073736704;
    if (num[i] > kHalfP || num[i] < -kHalfP || den[i] > kHalfP || den[i] < -kHalfP) {
      return false;
    }
  }
  std::vector<double> rt2(hn), rt3(n);
  for (std::size_t i = 0; i < n; i++) rt3[i] = static_cast<double>(den[i]);
  fft(rt3.data(), kLogN);
  std::memcpy(rt2.data(), rt3.data(), hn * sizeof(double));
  for (std::size_t i = 0; i < n; i++) rt3[i] = static_cast<double>(num[i]);
  fft(rt3.data(), kLogN);
  poly_div_autoadj_fft(rt3.data(), rt2.data(), kLogN);
  ifft(rt3.data(), kLogN);
  for (std::size_t i = 0; i < n; i++) kk[i] = static_cast<std::int32_t>(fpr_rint(rt3[i]));
  secure_wipe(rt2.data(), hn * sizeof(double));
  secure_wipe(rt3.data(), n * sizeof(double));
  // F = F1 - k*f, G = G1 - k*g; both must fit the 8-bit secret-key encoding.
  mul_i64(num, kk, fl, n);
  mul_i64(den, kk, gl, n);
  for (std::size_t i = 0; i < n; i++) {
    std::int64_t Fi = F1[i] - num[i];
    std::int64_t Gi = G1[i] - den[i];
    if (Fi < -127 || Fi > 127 || Gi < -127 || Gi > 127) return false;
    F_out[i] = static_cast<std::int8_t>(Fi);
    G_out[i] = static_cast<std::int8_t>(Gi);
    F1[i] = Fi;
    G1[i] = Gi;
  }
  // f*G - g*F must be exactly q.
  mul_i64(num, fl, G1, n);
  mul_i64(den, gl, F1, n);
  for (std::size_t i = 0; i < n; i++) {
    if (num[i] - den[i] != (i == 0 ? static_cast<std::int64_t>(kQ) : 0)) return false;
  }
  return true;
}

}  // namespace veko::falcon
