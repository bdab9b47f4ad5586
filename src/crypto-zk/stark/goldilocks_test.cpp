/*
 * Checks the field arithmetic and the subgroup routines against fixed reference values and against
 * their algebraic laws. The arithmetic tests compare gl_mul, gl_add and gl_sub to 128-bit modular
 * reference results. The root tests pin the roots of unity and their exact orders. The NTT tests
 * compare the transforms with direct evaluation and require every round trip to come back exactly.
 * The Lagrange tests require an indicator on the subgroup and a sum of one elsewhere. A death test
 * makes sure that sizes which are not powers of two abort.
 */
#include "crypto-zk/stark/goldilocks.hpp"

#include <gtest/gtest.h>

#include <random>

namespace veko {
namespace {

constexpr FieldElement P = kGoldilocksP;

// Expected values below were computed with Python's arbitrary-precision integers.
TEST(Goldilocks, ArithmeticMatchesBigIntegerReference) {
  struct Case {
    FieldElement a, b, mul, add, sub;
  };
  // 0xFFFFFFFF00000000 is p - 1 = -1, so its square is 1 and its double is -2 = p - 2. 2^63 + 2^63
  // = 2^64, which is 2^32 - 1 mod p. (p - 1) * 2 = p - 2 and (p - 1) + 2 wraps to 1.
  constexpr Case kCases[] = {
      {0xFFFFFFFF00000000, 0xFFFFFFFF00000000, 0x1, 0xfffffffeffffffff, 0x0},
      {0x123456789abcdef0, 0xfedcba9876543210, 0xfaeafd1f6c7bbad4, 0x11111112111110ff, 0x13579bdf2468ace1},
      {0x8000000000000000, 0x8000000000000000, 0xfffffffec0000001, 0xffffffff, 0x0},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xfffffffe00000001, 0x1fffffffe, 0x0},
      {P - 1, 2, 0xfffffffeffffffff, 0x1, 0xfffffffefffffffe},
      {12345, 0, 0, 12345, 12345},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(gl_mul(c.a, c.b), c.mul);
    EXPECT_EQ(gl_add(c.a, c.b), c.add);
    EXPECT_EQ(gl_sub(c.a, c.b), c.sub);
  }
  EXPECT_EQ(gl_inv(0x123456789abcdef0), 0xcc82422076a04151u);
  // 3 * 0xaaaaaaaa00000001 = 2^64 + 0xFFFFFFFE00000003. Replacing 2^64 with 2^32 - 1 gives p + 1,
  // which is 1.
  EXPECT_EQ(gl_inv(3), 0xaaaaaaaa00000001u);
}

TEST(Goldilocks, ReductionAndInverseEdges) {
  EXPECT_EQ(gl_reduce(P), 0u);
  EXPECT_EQ(gl_reduce(P + 5), 5u);
  // 2^64 - 1 exceeds p by 2^32 - 2, the single subtraction gl_reduce makes.
  EXPECT_EQ(gl_reduce(0xFFFFFFFFFFFFFFFF), 0xFFFFFFFEu);
  EXPECT_EQ(gl_inv(0), 0u);
  EXPECT_EQ(gl_inv(P - 1), P - 1);
  EXPECT_EQ(gl_pow(5, 0), 1u);
  // The loop in gl_pow never runs for e = 0, so even 0^0 is 1.
  EXPECT_EQ(gl_pow(0, 0), 1u);
}

TEST(Goldilocks, RandomElementsObeyFieldLaws) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    FieldElement a = gl_reduce(rng()), b = gl_reduce(rng()), c = gl_reduce(rng());
    ASSERT_LT(gl_mul(a, b), P);
    // The 128-bit product reduced with % is an independent reference for the special-form
    // reduction.
    ASSERT_EQ(gl_mul(a, b), static_cast<FieldElement>(static_cast<unsigned __int128>(a) * b % P));
    ASSERT_EQ(gl_add(a, b), static_cast<FieldElement>((static_cast<unsigned __int128>(a) + b) % P));
    ASSERT_EQ(gl_add(gl_sub(a, b), b), a);
    ASSERT_EQ(gl_mul(a, gl_add(b, c)), gl_add(gl_mul(a, b), gl_mul(a, c)));
    if (a != 0) {
      ASSERT_EQ(gl_mul(a, gl_inv(a)), 1u);
    }
  }
}

TEST(Goldilocks, RootsOfUnityHaveExactOrder) {
  struct Case {
    std::uint64_t n;
    FieldElement root;
  };
  // n = 2 gives -1. n = 4 gives 2^48, whose square 2^96 is -1 mod p. n = 1 gives 1 because the
  // exponent is all of p - 1.
  constexpr Case kCases[] = {
      {1, 1}, {2, P - 1}, {4, 0x1000000000000}, {8, 0xfffffffeff000001}, {16, 0xefffffff00000001},
      {std::uint64_t{1} << 32, 0x185629dcda58878c},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.n);
    FieldElement w = goldilocks_root_of_unity(c.n);
    EXPECT_EQ(w, c.root);
    EXPECT_EQ(gl_pow(w, c.n), 1u);
    if (c.n > 1) {
      EXPECT_EQ(gl_pow(w, c.n / 2), P - 1);  // so index i + n/2 is the point -x
    }
  }
}

TEST(GoldilocksNtt, MatchesDirectEvaluationAndInvertsExactly) {
  // P(x) = 1 + 2x + 3x^2 + 4x^3 + 5x^4 on H_8 and on the coset 7*H_8 (reference: Python).
  const std::vector<FieldElement> coeffs{1, 2, 3, 4, 5};
  // Index 0 is P(1) = 1+2+3+4+5 = 15, and index 4 is P(-1) = 1-2+3-4+5 = 3.
  const std::vector<FieldElement> on_h8{0xf, 0x2fbfffe0003fc, 0xfffdffff00000004, 0xfffcfdfefc0001fd,
                                        0x3, 0x3040001fffbfc, 0x2000000000003, 0xfffd01ff03fffdfd};
  // Index 0 is P(7) = 1+14+147+1372+12005 = 13539 = 0x34e3, and index 4 is P(-7) = 10767 = 0x2a0f.
  const std::vector<FieldElement> on_coset{0x34e3, 0x8da3fff2052d1c, 0xfab1ffff00002e54, 0xff6cf1f9a3ffdf1d,
                                           0x2a0f, 0x985c000dfa751c, 0x54e000000002e53, 0xff6d0e045bffc31d};
  EXPECT_EQ(evaluate_on_subgroup(coeffs, 8), on_h8);
  EXPECT_EQ(coset_evaluate(coeffs, 8, 7), on_coset);
  std::vector<FieldElement> padded = coeffs;
  padded.resize(8, 0);
  // Interpolation returns N coefficients, so the degree-4 polynomial comes back with three zero
  // coefficients appended.
  EXPECT_EQ(coset_interpolate(on_coset, 7), padded);
  std::vector<FieldElement> back = on_h8;
  ntt_in_place(back, true);
  EXPECT_EQ(back, padded);
}

TEST(GoldilocksNtt, RoundTripsAndEdgeSizes) {
  std::mt19937_64 rng(11);
  for (std::uint64_t n : {1, 2, 4, 16, 64, 256}) {
    SCOPED_TRACE(n);
    std::vector<FieldElement> v(n);
    for (auto& x : v) x = gl_reduce(rng());
    std::vector<FieldElement> w = v;
    ntt_in_place(w, false);
    if (n == 1) {
      EXPECT_EQ(w, v);
    }
    // Spot-check against the definition values[i] = sum_j c_j w^(ij).
    FieldElement root = goldilocks_root_of_unity(n);
    // Indices 0, n-1 and n/2 cover the first point, the last point and the point -1. For n = 1,
    // all three are index 0.
    for (std::uint64_t i : {std::uint64_t{0}, n - 1, n / 2}) {
      FieldElement x = gl_pow(root, i), acc = 0;
      // Horner's rule from the highest coefficient down gives sum_j v[j] x^j independently of the
      // NTT.
      for (std::uint64_t j = n; j-- > 0;) acc = gl_add(gl_mul(acc, x), v[j]);
      EXPECT_EQ(w[i], acc);
    }
    ntt_in_place(w, true);
    EXPECT_EQ(w, v);
    auto coset = coset_evaluate(v, n, 7);
    EXPECT_EQ(coset_interpolate(coset, 7), v);
  }
  // A constant polynomial has the same value at every point. Empty coefficients give the zero
  // polynomial.
  EXPECT_EQ(evaluate_on_subgroup(std::vector<FieldElement>{42}, 16), std::vector<FieldElement>(16, 42));
  EXPECT_EQ(evaluate_on_subgroup({}, 8), std::vector<FieldElement>(8, 0));
}

TEST(GoldilocksLagrange, IndicatorOnSubgroupAndPartitionOfUnity) {
  for (std::uint64_t n : {1, 4, 16}) {
    SCOPED_TRACE(n);
    FieldElement root = goldilocks_root_of_unity(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      for (std::uint64_t k = 0; k < n; ++k) {
        EXPECT_EQ(lagrange_basis_eval(gl_pow(root, i), n, k), i == k ? 1u : 0u);
      }
    }
    // x = 0 reaches the 1/n path of lagrange_basis_eval. The other two values are off the
    // subgroup, so the division formula is used.
    for (FieldElement x : {FieldElement{7}, FieldElement{0}, FieldElement{0x123456789}}) {
      FieldElement sum = 0;
      for (std::uint64_t k = 0; k < n; ++k) sum = gl_add(sum, lagrange_basis_eval(x, n, k));
      EXPECT_EQ(sum, 1u);
    }
  }
}

TEST(GoldilocksDeath, SizesThatAreNotPowersOfTwoAbort) {
  // The threadsafe style re-executes the test binary for each death statement instead of forking
  // the running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<FieldElement> three(3);
  EXPECT_DEATH(ntt_in_place(three, false), "");
  std::vector<FieldElement> none;
  // Zero is not a power of two, so an empty span aborts as well.
  EXPECT_DEATH(ntt_in_place(none, false), "");
  EXPECT_DEATH(goldilocks_root_of_unity(12), "");
  // Five coefficients cannot fit on four points.
  EXPECT_DEATH(evaluate_on_subgroup(std::vector<FieldElement>(5), 4), "");
}

}  // namespace
}  // namespace veko
