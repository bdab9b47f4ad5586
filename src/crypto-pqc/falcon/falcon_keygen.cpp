// Falcon-1024 key generation: (f, g) drawn coefficient by coefficient from a discrete Gaussian
// fed by SHAKE256, rejected unless short enough (also after Gram-Schmidt orthogonalisation),
// invertible modulo q, and completed by an NTRU solution (F, G) that fits the 8-bit encoding.

#include "crypto-pqc/falcon/falcon_internal.hpp"

#include <vector>

#include "common/secure.hpp"

namespace veko::falcon {

namespace {

// Discrete Gaussian of sigma = 1.17*sqrt(q/2048) scaled to 2^63: entry 0 is P(x = 0); entry k
// is P(|x| >= k+1 | x != 0).
constexpr std::uint64_t kGauss[] = {
    1283868770400643928u, 6416574995475331444u, 4078260278032692663u, 2353523259288686585u,
    1227179971273316331u, 575931623374121527u,  242543240509105209u,  91437049221049666u,
    30799446349977173u,   9255276791179340u,    2478152334826140u,    590642893610164u,
    125206034929641u,     23590435911403u,      3948334035941u,       586753615614u,
    77391054539u,         9056793210u,          940121950u,           86539696u,
    7062824u,             510971u,              32764u,               1862u,
    94u,                  4u,                   0u};

std::uint64_t rng_u64(Shake256& rng) {
  std::uint8_t b[8];
  rng.squeeze(MutableByteSpan(b, 8));
  std::uint64_t r = 0;
  for (int i = 0; i < 8; i++) r |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  secure_wipe(b, sizeof b);
  return r;
}

int mkgauss(Shake256& rng) {
  std::uint64_t r = rng_u64(rng);
  auto neg = static_cast<std::uint32_t>(r >> 63);
  r &= ~(std::uint64_t{1} << 63);
  auto f = static_cast<std::uint32_t>((r - kGauss[0]) >> 63);
  std::uint32_t v = 0;
  r = rng_u64(rng);
  r &= ~(std::uint64_t{1} << 63);
  for (std::uint32_t k = 1; k < sizeof(kGauss) / sizeof(kGauss[0]); k++) {
    std::uint32_t t = static_cast<std::uint32_t>((r - kGauss[k]) >> 63) ^ 1;
    v |= k & -(t & (f ^ 1));
    f |= t;
  }
  v = (v ^ -neg) + neg;
  return static_cast<std::int32_t>(v);
}

// The coefficient sum is forced odd, so that the resultant with X^n + 1 is odd.
void poly_small_mkgauss(Shake256& rng, std::int8_t* f) {
  unsigned mod2 = 0;
  for (std::size_t u = 0; u < kN; u++) {
    int s;
    for (;;) {
      s = mkgauss(rng);
      if (s < -127 || s > 127) continue;
      if (u == kN - 1) {
        if ((mod2 ^ static_cast<unsigned>(s & 1)) == 0) continue;
      } else {
        mod2 ^= static_cast<unsigned>(s & 1);
      }
      break;
    }
    f[u] = static_cast<std::int8_t>(s);
  }
}

std::uint32_t sqnorm(const std::int8_t* f) {
  std::uint32_t s = 0, ng = 0;
  for (std::size_t u = 0; u < kN; u++) {
    std::int32_t z = f[u];
    s += static_cast<std::uint32_t>(z * z);
    ng |= s;
  }
  return s | -(ng >> 31);
}

}  // namespace

void keygen(Shake256& rng, std::int8_t* f, std::int8_t* g, std::int8_t* F, std::int8_t* G,
            std::uint16_t* h) {
  std::vector<double> tmp(3 * kN);
  for (;;) {
    poly_small_mkgauss(rng, f);
    poly_small_mkgauss(rng, g);

    int lim = 1 << (kMaxFgBits - 1);
    bool fits = true;
    for (std::size_t u = 0; u < kN; u++) {
      if (f[u] >= lim || f[u] <= -lim || g[u] >= lim || g[u] <= -lim) {
        fits = false;
        break;
      }
    }
    if (!fits) continue;

    // Squared norm of (g, -f) below (1.17^2) * q = 16822.4121.
    std::uint32_t normf = sqnorm(f), normg = sqnorm(g);
    std::uint32_t norm = (normf + normg) | -((normf | normg) >> 31);
    if (norm >= 16823) continue;

    // Same bound for the orthogonalised vector q * (adj f, adj g) / (f adj f + g adj g).
    double* rt1 = tmp.data();
    double* rt2 = rt1 + kN;
    double* rt3 = rt2 + kN;
    for (std::size_t u = 0; u < kN; u++) {
      rt1[u] = static_cast<double>(f[u]);
      rt2[u] = static_cast<double>(g[u]);
    }
    fft(rt1, kLogN);
    fft(rt2, kLogN);
    poly_invnorm2_fft(rt3, rt1, rt2, kLogN);
    poly_adj_fft(rt1, kLogN);
    poly_adj_fft(rt2, kLogN);
    poly_mulconst(rt1, 12289.0, kLogN);
    poly_mulconst(rt2, 12289.0, kLogN);
    poly_mul_autoadj_fft(rt1, rt3, kLogN);
    poly_mul_autoadj_fft(rt2, rt3, kLogN);
    ifft(rt1, kLogN);
    ifft(rt2, kLogN);
    double bnorm = 0.0;
    for (std::size_t u = 0; u < kN; u++) {
      bnorm = bnorm + rt1[u] * rt1[u];
      bnorm = bnorm + rt2[u] * rt2[u];
    }
    if (!(bnorm < 16822.4121)) continue;

    if (!compute_public(h, f, g)) continue;
    if (!solve_ntru(F, G, f, g)) continue;
    break;
  }
  secure_wipe(tmp.data(), tmp.size() * sizeof(double));
}

}  // namespace veko::falcon
