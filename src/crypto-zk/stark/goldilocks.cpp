/*
 * Implements roots of unity, a radix-2 NTT, coset evaluation and interpolation, and Lagrange basis
 * evaluation over the power-of-two subgroups of the field. It builds on the inline field
 * arithmetic. ntt_in_place is the core of the file. evaluate_on_subgroup pads the coefficients
 * with zeros and runs the NTT forward. coset_evaluate first scales coefficient i by shift^i, and
 * coset_interpolate runs the NTT backward and then undoes that scaling with shift^-i. A bad size
 * prints a message to stderr and aborts instead of returning an error.
 */
#include "crypto-zk/stark/goldilocks.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace veko {

namespace {

[[noreturn]] void size_violation(const char* what, std::uint64_t n) {
  std::fprintf(stderr, "goldilocks: %s: tamaño %llu no es una potencia de dos admitida\n", what,
               static_cast<unsigned long long>(n));
  std::abort();
}

// Reverses only the low `bits` bits of x, so with bits = 3, x = 1 (001) gives 4 (100).
std::uint64_t reverse_bits(std::uint64_t x, int bits) {
  std::uint64_t r = 0;
  for (int b = 0; b < bits; ++b) {
    r = r << 1 | (x & 1);
    x >>= 1;
  }
  return r;
}

}  // namespace

// For a power of two the trailing-zero count is its exponent, so 8 gives 3.
int log2_exact(std::uint64_t n) { return std::countr_zero(n); }

FieldElement goldilocks_root_of_unity(std::uint64_t n) {
  if (!is_power_of_two(n) || n > (std::uint64_t{1} << 32)) size_violation("raíz de la unidad", n);
  // 0xFFFFFFFF00000000 is p - 1 = 2^32 * (2^32 - 1), so the shift divides it exactly for every n
  // up to 2^32. For example, n = 2 gives 7^((p-1)/2) = p - 1.
  return gl_pow(kGoldilocksGenerator, 0xFFFFFFFF00000000ULL >> log2_exact(n));
}

void ntt_in_place(std::span<FieldElement> v, bool inverse) {
  const std::uint64_t n = v.size();
  if (!is_power_of_two(n)) size_violation("NTT", n);
  if (n == 1) return;
  const int bits = log2_exact(n);
  // Bit-reversal permutation, so that the stages below can work in natural order. Swapping only
  // when i < r moves each pair once.
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t r = reverse_bits(i, bits);
    if (i < r) std::swap(v[i], v[r]);
  }
  // Stage m merges pairs of blocks of m/2 into blocks of m. wm is a primitive m-th root, and f
  // steps through wm^j for j = 0..m/2-1.
  for (std::uint64_t m = 2; m <= n; m <<= 1) {
    FieldElement wm = goldilocks_root_of_unity(m);
    // The inverse transform uses w^-1 at every stage and divides by n once at the end.
    if (inverse) wm = gl_inv(wm);
    const std::uint64_t half = m / 2;
    for (std::uint64_t s = 0; s < n; s += m) {
      FieldElement f = 1;
      for (std::uint64_t j = 0; j < half; ++j) {
        FieldElement u = v[s + j];
        FieldElement t = gl_mul(f, v[s + j + half]);
        v[s + j] = gl_add(u, t);
        v[s + j + half] = gl_sub(u, t);
        f = gl_mul(f, wm);
      }
    }
  }
  if (inverse) {
    const FieldElement n_inv = gl_inv(n);
    for (auto& x : v) x = gl_mul(x, n_inv);
  }
}

std::vector<FieldElement> evaluate_on_subgroup(std::span<const FieldElement> coeffs, std::uint64_t domain_size) {
  // More coefficients than points is refused rather than folded onto the domain.
  if (!is_power_of_two(domain_size) || coeffs.size() > domain_size) size_violation("evaluación", domain_size);
  std::vector<FieldElement> out(domain_size, 0);
  std::copy(coeffs.begin(), coeffs.end(), out.begin());
  ntt_in_place(out, false);
  return out;
}

std::vector<FieldElement> coset_evaluate(std::span<const FieldElement> coeffs, std::uint64_t domain_size,
                                         FieldElement shift) {
  // P(shift*x) has coefficients c_i * shift^i, so evaluating the scaled polynomial on H gives P on
  // shift*H. With shift 7, c_1 becomes 7*c_1.
  std::vector<FieldElement> scaled(coeffs.begin(), coeffs.end());
  FieldElement power = 1;
  for (auto& c : scaled) {
    c = gl_mul(c, power);
    power = gl_mul(power, shift);
  }
  return evaluate_on_subgroup(scaled, domain_size);
}

std::vector<FieldElement> coset_interpolate(std::span<const FieldElement> evals, FieldElement shift) {
  std::vector<FieldElement> out(evals.begin(), evals.end());
  ntt_in_place(out, true);
  // Dividing coefficient i by shift^i turns the interpolant of P(shift*x) back into P.
  const FieldElement shift_inv = gl_inv(shift);
  FieldElement power = 1;
  for (auto& c : out) {
    c = gl_mul(c, power);
    power = gl_mul(power, shift_inv);
  }
  return out;
}

FieldElement lagrange_basis_eval(FieldElement x, std::uint64_t n, std::uint64_t k) {
  const FieldElement w = gl_pow(goldilocks_root_of_unity(n), k);
  const FieldElement xn = gl_pow(x, n);
  // x^n = 1 means x lies in the subgroup, where L_k is the indicator of w^k. This branch also
  // avoids the zero denominator at x = w^k.
  if (xn == 1) return x == w ? 1 : 0;
  // L_k(x) = w^k (x^n - 1) / (n (x - w^k)). At x = 0 this gives w^k(-1) / (n(-w^k)) = 1/n.
  FieldElement r = gl_mul(w, gl_sub(xn, 1));
  r = gl_mul(r, gl_inv(gl_reduce(n)));
  return gl_mul(r, gl_inv(gl_sub(x, w)));
}

}  // namespace veko
