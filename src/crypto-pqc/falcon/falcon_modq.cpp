// Arithmetic modulo q = 12289: the negacyclic NTT, the public key h = g/f, the recovery of G from
// (f, g, F), and the verification equation.

#include "crypto-pqc/falcon/falcon_internal.hpp"

#include <array>

#include "common/secure.hpp"

namespace veko::falcon {

namespace {

// 7 has order 2048 modulo 12289, so it is a primitive 2n-th root of unity for n = 1024.
constexpr std::uint32_t kPsi = 7;

// Twiddle table for the NTT modulo q. zetas[k] is kPsi raised to the kLogN-bit reversal of k, and
// n_inv is kN^-1 mod q.
struct NttTables {
  std::array<std::uint16_t, kN> zetas{};
  std::uint32_t n_inv = 0;
};

// Square-and-multiply modulo kQ. Products stay below 2^32 only while b < kQ (12288^2 is about
// 1.5e8), so callers pass reduced bases.
constexpr std::uint32_t pow_mod(std::uint32_t b, std::uint32_t e) {
  std::uint32_t r = 1;
  while (e) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return r;
}

constexpr NttTables make_tables() {
  NttTables t;
  for (std::uint32_t k = 0; k < kN; k++) {
    std::uint32_t r = 0;
    // Reverses the low kLogN bits of k. For example, k = 1 gives r = 512, so zetas[1] = 7^512.
    for (unsigned b = 0; b < kLogN; b++) r |= ((k >> b) & 1) << (kLogN - 1 - b);
    t.zetas[k] = static_cast<std::uint16_t>(pow_mod(kPsi, r));
  }
  t.n_inv = pow_mod(kN, kQ - 2);
  return t;
}

constexpr NttTables kTables = make_tables();
// psi^n = -1 is the property a negacyclic transform modulo X^1024 + 1 relies on.
static_assert(pow_mod(kPsi, 1024) == kQ - 1);

}  // namespace

std::uint32_t mq_mul(std::uint32_t a, std::uint32_t b) { return a * b % kQ; }

std::uint32_t mq_inv(std::uint32_t a) { return pow_mod(a, kQ - 2); }

// In-place forward transform with Cooley-Tukey butterflies. Inputs must already lie in [0, q).
// zetas[0] is never read because k is pre-incremented.
void mq_ntt(std::uint16_t* a) {
  std::size_t k = 0;
  for (std::size_t len = kN / 2; len >= 1; len >>= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      std::uint32_t zeta = kTables.zetas[++k];
      for (std::size_t j = start; j < start + len; j++) {
        std::uint32_t t = zeta * a[j + len] % kQ;
        std::uint32_t x = a[j];
        // Adding kQ before subtracting t keeps the unsigned difference non-negative, so a single
        // conditional subtraction brings it back into range.
        std::uint32_t d = x + kQ - t;
        a[j + len] = static_cast<std::uint16_t>(d >= kQ ? d - kQ : d);
        a[j] = static_cast<std::uint16_t>(x + t >= kQ ? x + t - kQ : x + t);
      }
    }
  }
}

// Gentleman-Sande butterflies that walk the zeta table backwards and use each entry negated. A
// final pass multiplies every coefficient by kN^-1 mod q.
void mq_intt(std::uint16_t* a) {
  std::size_t k = kN;
  for (std::size_t len = 1; len < kN; len <<= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      std::uint32_t zeta = kQ - kTables.zetas[--k];
      for (std::size_t j = start; j < start + len; j++) {
        std::uint32_t x = a[j];
        std::uint32_t y = a[j + len];
        std::uint32_t s = x + y;
        a[j] = static_cast<std::uint16_t>(s >= kQ ? s - kQ : s);
        a[j + len] = static_cast<std::uint16_t>(zeta * (x + kQ - y) % kQ);
      }
    }
  }
  for (std::size_t j = 0; j < kN; j++) a[j] = static_cast<std::uint16_t>(a[j] * kTables.n_inv % kQ);
}

namespace {

// Lifts signed small coefficients into [0, q); for example, -3 becomes 12286.
void small_to_mq(std::uint16_t* out, const std::int8_t* x) {
  for (std::size_t u = 0; u < kN; u++) {
    int v = x[u];
    out[u] = static_cast<std::uint16_t>(v < 0 ? v + static_cast<int>(kQ) : v);
  }
}

}  // namespace

// Computes h = g / f as pointwise division in NTT form, using h itself as scratch for g. It fails
// as soon as an NTT coefficient of f is zero, meaning f is not invertible mod q. On failure h is
// left in NTT form, only partly divided.
bool compute_public(std::uint16_t* h, const std::int8_t* f, const std::int8_t* g) {
  std::array<std::uint16_t, kN> ft;
  small_to_mq(ft.data(), f);
  small_to_mq(h, g);
  mq_ntt(ft.data());
  mq_ntt(h);
  bool ok = true;
  for (std::size_t u = 0; u < kN && ok; u++) {
    if (ft[u] == 0) {
      ok = false;
    } else {
      h[u] = static_cast<std::uint16_t>(mq_mul(h[u], mq_inv(ft[u])));
    }
  }
  secure_wipe(ft.data(), sizeof ft);
  if (ok) mq_intt(h);
  return ok;
}

// Computes G = g*F / f mod q. The loop runs to the end even when f is not invertible, because
// mq_inv(0) returns 0. The result is rejected afterwards by ok.
bool complete_private(std::int8_t* G, const std::int8_t* f, const std::int8_t* g,
                      const std::int8_t* F) {
  std::array<std::uint16_t, kN> t1, t2, t3;
  small_to_mq(t1.data(), g);
  small_to_mq(t2.data(), F);
  small_to_mq(t3.data(), f);
  mq_ntt(t1.data());
  mq_ntt(t2.data());
  mq_ntt(t3.data());
  bool ok = true;
  for (std::size_t u = 0; u < kN; u++) {
    if (t3[u] == 0) ok = false;
    t1[u] = static_cast<std::uint16_t>(mq_mul(mq_mul(t1[u], t2[u]), mq_inv(t3[u])));
  }
  mq_intt(t1.data());
  for (std::size_t u = 0; u < kN; u++) {
    int w = t1[u];
    // Centres the value into [-6144, 6144]; for example, 12288 becomes -1.
    if (w > static_cast<int>(kQ / 2)) w -= static_cast<int>(kQ);
    if (w < -127 || w > 127) ok = false;
    G[u] = static_cast<std::int8_t>(w);
  }
  secure_wipe(t1.data(), sizeof t1);
  secure_wipe(t2.data(), sizeof t2);
  secure_wipe(t3.data(), sizeof t3);
  return ok;
}

// Takes hm (c0) in [0, q), s2 with |s2| < q, and h already in NTT form. It checks whether the
// squared norm of (s2*h - c0, s2) stays within kL2Bound.
bool verify_raw(const std::uint16_t* hm, const std::int16_t* s2, const std::uint16_t* h_ntt) {
  std::array<std::uint16_t, kN> tt;
  for (std::size_t u = 0; u < kN; u++) {
    int v = s2[u];
    tt[u] = static_cast<std::uint16_t>(v < 0 ? v + static_cast<int>(kQ) : v);
  }
  mq_ntt(tt.data());
  for (std::size_t u = 0; u < kN; u++) tt[u] = static_cast<std::uint16_t>(mq_mul(tt[u], h_ntt[u]));
  mq_intt(tt.data());
  // -s1 = s2*h - c0; the norm does not care about the sign.
  std::uint64_t norm = 0;
  for (std::size_t u = 0; u < kN; u++) {
    int w = static_cast<int>(tt[u]) - static_cast<int>(hm[u]);
    if (w < 0) w += static_cast<int>(kQ);
    if (w > static_cast<int>(kQ / 2)) w -= static_cast<int>(kQ);
    // Since |w| <= 6144, w*w is below 3.8e7 and fits in int.
    norm += static_cast<std::uint64_t>(w * w);
    norm += static_cast<std::uint64_t>(static_cast<int>(s2[u]) * static_cast<int>(s2[u]));
  }
  return norm <= kL2Bound;
}

}  // namespace veko::falcon
