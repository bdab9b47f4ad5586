// FFT over doubles for polynomials modulo X^n + 1. A polynomial of degree n in FFT form holds its
// values at n/2 roots (the other half are conjugates): real parts in [0, n/2), imaginary parts in
// [n/2, n). The operation order of each complex product is part of the key and signature format,
// since results must be reproducible bit for bit.

#include "crypto-pqc/falcon/falcon_internal.hpp"

#include <cmath>

namespace veko::falcon {

// The table is stored as interleaved pairs, with the real part at even indices and the imaginary
// part at odd ones. It is indexed by 2·k for the k-th root.
const double kRoots[2048] = {
#include "crypto-pqc/falcon/falcon_roots.inc"
};

namespace {

// Both products are computed into locals before any write. This lets dre and dim alias the inputs,
// as in the in-place calls below.
inline void cmul(double& dre, double& dim, double are, double aim, double bre, double bim) {
  double re = are * bre - aim * bim;
  double im = are * bim + aim * bre;
  dre = re;
  dim = im;
}

// This takes one reciprocal of |b|^2 and then multiplies a by conj(b) scaled by it. The fixed
// order keeps the results bit-exact.
inline void cdiv(double& dre, double& dim, double are, double aim, double bre, double bim) {
  double m = bre * bre + bim * bim;
  m = 1.0 / m;
  bre = bre * m;
  bim = (-bim) * m;
  cmul(dre, dim, are, aim, bre, bim);
}

}  // namespace

// The transform works in place, starting at layer 1, because the first layer is folded into the
// complex packing. For logn = 10 it runs layers 1 to 9. The first layer has one group of 256
// butterflies pairing j with j + 256; the last has 256 groups of one butterfly each.
void fft(double* f, unsigned logn) {
  std::size_t n = std::size_t{1} << logn;
  std::size_t hn = n >> 1;
  std::size_t t = hn;
  std::size_t m = 2;
  for (unsigned u = 1; u < logn; u++, m <<= 1) {
    std::size_t ht = t >> 1;
    std::size_t hm = m >> 1;
    for (std::size_t i1 = 0, j1 = 0; i1 < hm; i1++, j1 += t) {
      std::size_t j2 = j1 + ht;
      double s_re = kRoots[((m + i1) << 1) + 0];
      double s_im = kRoots[((m + i1) << 1) + 1];
      for (std::size_t j = j1; j < j2; j++) {
        double x_re = f[j];
        double x_im = f[j + hn];
        double y_re = f[j + ht];
        double y_im = f[j + ht + hn];
        cmul(y_re, y_im, y_re, y_im, s_re, s_im);
        f[j] = x_re + y_re;
        f[j + hn] = x_im + y_im;
        f[j + ht] = x_re - y_re;
        f[j + ht + hn] = x_im - y_im;
      }
    }
    t = ht;
  }
}

// The forward layers run in reverse with conjugated roots. The sum and difference are taken first,
// and only the difference is multiplied, which undoes the forward butterfly.
void ifft(double* f, unsigned logn) {
  std::size_t n = std::size_t{1} << logn;
  std::size_t t = 1;
  std::size_t m = n;
  std::size_t hn = n >> 1;
  for (unsigned u = logn; u > 1; u--) {
    std::size_t hm = m >> 1;
    std::size_t dt = t << 1;
    for (std::size_t i1 = 0, j1 = 0; j1 < hn; i1++, j1 += dt) {
      std::size_t j2 = j1 + t;
      double s_re = kRoots[((hm + i1) << 1) + 0];
      double s_im = -kRoots[((hm + i1) << 1) + 1];
      for (std::size_t j = j1; j < j2; j++) {
        double x_re = f[j];
        double x_im = f[j + hn];
        double y_re = f[j + t];
        double y_im = f[j + t + hn];
        f[j] = x_re + y_re;
        f[j + hn] = x_im + y_im;
        x_re = x_re - y_re;
        x_im = x_im - y_im;
        cmul(f[j + t], f[j + t + hn], x_re, x_im, s_re, s_im);
      }
    }
    t = dt;
    m = hm;
  }
  if (logn > 0) {
    // The first layer is folded into the complex packing, hence the division by n/2.
    double ni = std::ldexp(1.0, 1 - static_cast<int>(logn));
    for (std::size_t u = 0; u < n; u++) f[u] = f[u] * ni;
  }
}

void poly_add(double* a, const double* b, unsigned logn) {
  std::size_t n = std::size_t{1} << logn;
  for (std::size_t u = 0; u < n; u++) a[u] = a[u] + b[u];
}

void poly_sub(double* a, const double* b, unsigned logn) {
  std::size_t n = std::size_t{1} << logn;
  for (std::size_t u = 0; u < n; u++) a[u] = a[u] - b[u];
}

void poly_neg(double* a, unsigned logn) {
  std::size_t n = std::size_t{1} << logn;
  for (std::size_t u = 0; u < n; u++) a[u] = -a[u];
}

// The adjoint conjugates each value, so only the imaginary half is negated.
void poly_adj_fft(double* a, unsigned logn) {
  std::size_t n = std::size_t{1} << logn;
  for (std::size_t u = n >> 1; u < n; u++) a[u] = -a[u];
}

void poly_mul_fft(double* a, const double* b, unsigned logn) {
  std::size_t hn = (std::size_t{1} << logn) >> 1;
  for (std::size_t u = 0; u < hn; u++) {
    cmul(a[u], a[u + hn], a[u], a[u + hn], b[u], b[u + hn]);
  }
}

void poly_muladj_fft(double* a, const double* b, unsigned logn) {
  std::size_t hn = (std::size_t{1} << logn) >> 1;
  for (std::size_t u = 0; u < hn; u++) {
    cmul(a[u], a[u + hn], a[u], a[u + hn], b[u], -b[u + hn]);
  }
}

// a·adj(a) = |a|^2 is real, so the imaginary half is set to exactly 0.0.
void poly_mulselfadj_fft(double* a, unsigned logn) {
  std::size_t hn = (std::size_t{1} << logn) >> 1;
  for (std::size_t u = 0; u < hn; u++) {
    double re = a[u];
    double im = a[u + hn];
    a[u] = re * re + im * im;
    a[u + hn] = 0.0;
  }
}

void poly_mulconst(double* a, double x, unsigned logn) {
  std::size_t n = std::size_t{1} << logn;
  for (std::size_t u = 0; u < n; u++) a[u] = a[u] * x;
}

// The result 1/(|a|^2 + |b|^2) is real. Only the first hn entries of d are written; its imaginary
// half is left untouched.
void poly_invnorm2_fft(double* d, const double* a, const double* b, unsigned logn) {
  std::size_t hn = (std::size_t{1} << logn) >> 1;
  for (std::size_t u = 0; u < hn; u++) {
    double a_re = a[u], a_im = a[u + hn];
    double b_re = b[u], b_im = b[u + hn];
    d[u] = 1.0 / ((a_re * a_re + a_im * a_im) + (b_re * b_re + b_im * b_im));
  }
}

void poly_add_muladj_fft(double* d, const double* F, const double* G, const double* f,
                         const double* g, unsigned logn) {
  std::size_t hn = (std::size_t{1} << logn) >> 1;
  for (std::size_t u = 0; u < hn; u++) {
    double a_re, a_im, b_re, b_im;
    cmul(a_re, a_im, F[u], F[u + hn], f[u], -f[u + hn]);
    cmul(b_re, b_im, G[u], G[u + hn], g[u], -g[u + hn]);
    d[u] = a_re + b_re;
    d[u + hn] = a_im + b_im;
  }
}

// b is self-adjoint, so only its real half b[u] is read, and it scales both halves of a.
void poly_mul_autoadj_fft(double* a, const double* b, unsigned logn) {
  std::size_t hn = (std::size_t{1} << logn) >> 1;
  for (std::size_t u = 0; u < hn; u++) {
    a[u] = a[u] * b[u];
    a[u + hn] = a[u + hn] * b[u];
  }
}

void poly_div_autoadj_fft(double* a, const double* b, unsigned logn) {
  std::size_t hn = (std::size_t{1} << logn) >> 1;
  for (std::size_t u = 0; u < hn; u++) {
    double ib = 1.0 / b[u];
    a[u] = a[u] * ib;
    a[u + hn] = a[u + hn] * ib;
  }
}

// This computes the LDL factors of the 2×2 Gram matrix in place. With mu = g01/g00, g11 becomes
// g11 - mu·adj(g01) and g01 becomes adj(mu), while g00 is unchanged.
void poly_LDL_fft(const double* g00, double* g01, double* g11, unsigned logn) {
  std::size_t hn = (std::size_t{1} << logn) >> 1;
  for (std::size_t u = 0; u < hn; u++) {
    double g00_re = g00[u], g00_im = g00[u + hn];
    double g01_re = g01[u], g01_im = g01[u + hn];
    double g11_re = g11[u], g11_im = g11[u + hn];
    double mu_re, mu_im;
    cdiv(mu_re, mu_im, g01_re, g01_im, g00_re, g00_im);
    cmul(g01_re, g01_im, mu_re, mu_im, g01_re, -g01_im);
    g11[u] = g11_re - g01_re;
    g11[u + hn] = g11_im - g01_im;
    g01[u] = mu_re;
    // The factor is stored as its conjugate, so the imaginary part is negated.
    g01[u + hn] = -mu_im;
  }
}

// Adjacent value pairs a, b give f0 = (a + b)/2 and f1 = (a - b)·conj(root u + hn)/2. The initial
// assignments handle logn = 1, where qn = 0 and the loop does not run. For larger logn the loop
// overwrites them at u = 0.
void poly_split_fft(double* f0, double* f1, const double* f, unsigned logn) {
  std::size_t n = std::size_t{1} << logn;
  std::size_t hn = n >> 1;
  std::size_t qn = hn >> 1;
  f0[0] = f[0];
  f1[0] = f[hn];
  for (std::size_t u = 0; u < qn; u++) {
    double a_re = f[(u << 1) + 0];
    double a_im = f[(u << 1) + 0 + hn];
    double b_re = f[(u << 1) + 1];
    double b_im = f[(u << 1) + 1 + hn];
    double t_re = a_re + b_re;
    double t_im = a_im + b_im;
    f0[u] = t_re * 0.5;
    f0[u + qn] = t_im * 0.5;
    t_re = a_re - b_re;
    t_im = a_im - b_im;
    cmul(t_re, t_im, t_re, t_im, kRoots[((u + hn) << 1) + 0], -kRoots[((u + hn) << 1) + 1]);
    f1[u] = t_re * 0.5;
    f1[u + qn] = t_im * 0.5;
  }
}

// This inverts poly_split_fft: the values at positions 2u and 2u + 1 become f0 ± root·f1, with the
// same logn = 1 special case.
void poly_merge_fft(double* f, const double* f0, const double* f1, unsigned logn) {
  std::size_t n = std::size_t{1} << logn;
  std::size_t hn = n >> 1;
  std::size_t qn = hn >> 1;
  f[0] = f0[0];
  f[hn] = f1[0];
  for (std::size_t u = 0; u < qn; u++) {
    double a_re = f0[u];
    double a_im = f0[u + qn];
    double b_re, b_im;
    cmul(b_re, b_im, f1[u], f1[u + qn], kRoots[((u + hn) << 1) + 0],
         kRoots[((u + hn) << 1) + 1]);
    f[(u << 1) + 0] = a_re + b_re;
    f[(u << 1) + 0 + hn] = a_im + b_im;
    f[(u << 1) + 1] = a_re - b_re;
    f[(u << 1) + 1 + hn] = a_im - b_im;
  }
}

}  // namespace veko::falcon
