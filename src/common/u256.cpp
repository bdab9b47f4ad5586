#include "common/u256.hpp"

#include <algorithm>
#include <bit>
#include <ostream>

namespace veko {
namespace {

using Limbs = std::array<std::uint64_t, 4>;

constexpr std::uint64_t lo64(u128 v) { return static_cast<std::uint64_t>(v); }
constexpr std::uint64_t hi64(u128 v) { return static_cast<std::uint64_t>(v >> 64); }

// Number of limbs up to and including the most significant non-zero one.
int significant_limbs(const Limbs& l) {
  int n = 4;
  while (n > 0 && l[n - 1] == 0) --n;
  return n;
}

// Division by a single limb: schoolbook, one 128-by-64 step per limb.
U256DivMod divmod_small(const Limbs& u, int m, std::uint64_t d) {
  Limbs q{};
  std::uint64_t r = 0;
  for (int i = m - 1; i >= 0; --i) {
    u128 cur = (static_cast<u128>(r) << 64) | u[i];
    q[i] = lo64(cur / d);
    r = lo64(cur % d);
  }
  return {U256::from_limbs(q), U256(r)};
}

// Long division in base 2^64 with normalised divisor (Knuth, TAOCP vol. 2, 4.3.1, algorithm D).
// Preconditions: the divisor has n >= 2 significant limbs and the dividend m >= n.
U256DivMod divmod_long(const Limbs& u, int m, const Limbs& v, int n) {
  const int s = std::countl_zero(v[n - 1]);
  std::array<std::uint64_t, 4> vn{};
  std::array<std::uint64_t, 5> un{};
  if (s == 0) {
    std::copy_n(v.begin(), n, vn.begin());
    std::copy_n(u.begin(), m, un.begin());
    un[m] = 0;
  } else {
    for (int i = n - 1; i > 0; --i) vn[i] = (v[i] << s) | (v[i - 1] >> (64 - s));
    vn[0] = v[0] << s;
    un[m] = u[m - 1] >> (64 - s);
    for (int i = m - 1; i > 0; --i) un[i] = (u[i] << s) | (u[i - 1] >> (64 - s));
    un[0] = u[0] << s;
  }

  Limbs q{};
  constexpr u128 kBase = static_cast<u128>(1) << 64;
  for (int j = m - n; j >= 0; --j) {
    // Estimate the quotient limb from the top two limbs; after the correction it is at most one too
    // large.
    u128 num = (static_cast<u128>(un[j + n]) << 64) | un[j + n - 1];
    u128 qhat = num / vn[n - 1];
    u128 rhat = num % vn[n - 1];
    while (qhat >= kBase || qhat * vn[n - 2] > ((rhat << 64) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >= kBase) break;
    }

    // Multiply and subtract qhat * divisor from the current window.
    std::uint64_t mul_carry = 0;
    std::uint64_t borrow = 0;
    for (int i = 0; i < n; ++i) {
      u128 p = qhat * vn[i] + mul_carry;
      mul_carry = hi64(p);
      u128 diff = static_cast<u128>(un[i + j]) - lo64(p) - borrow;
      un[i + j] = lo64(diff);
      borrow = hi64(diff) != 0 ? 1 : 0;
    }
    u128 top = static_cast<u128>(un[j + n]) - mul_carry - borrow;
    un[j + n] = lo64(top);

    q[j] = lo64(qhat);
    if (hi64(top) != 0) {
      // The estimate was one too large: add the divisor back once.
      --q[j];
      std::uint64_t carry = 0;
      for (int i = 0; i < n; ++i) {
        u128 sum = static_cast<u128>(un[i + j]) + vn[i] + carry;
        un[i + j] = lo64(sum);
        carry = hi64(sum);
      }
      un[j + n] += carry;
    }
  }

  Limbs r{};
  if (s == 0) {
    std::copy_n(un.begin(), n, r.begin());
  } else {
    for (int i = 0; i < n; ++i) r[i] = (un[i] >> s) | (un[i + 1] << (64 - s));
  }
  return {U256::from_limbs(q), U256::from_limbs(r)};
}

}  // namespace

unsigned U256::bit_width() const {
  for (int i = 3; i >= 0; --i) {
    if (limbs_[i] != 0) return static_cast<unsigned>(64 * i) + std::bit_width(limbs_[i]);
  }
  return 0;
}

U256 U256::operator<<(unsigned n) const {
  if (n >= kBits) return {};
  const unsigned limb_shift = n / 64, bit_shift = n % 64;
  Limbs out{};
  for (int i = 3; i >= static_cast<int>(limb_shift); --i) {
    const int src = i - static_cast<int>(limb_shift);
    out[i] = limbs_[src] << bit_shift;
    if (bit_shift != 0 && src > 0) out[i] |= limbs_[src - 1] >> (64 - bit_shift);
  }
  return from_limbs(out);
}

U256 U256::operator>>(unsigned n) const {
  if (n >= kBits) return {};
  const unsigned limb_shift = n / 64, bit_shift = n % 64;
  Limbs out{};
  for (int i = 0; i + static_cast<int>(limb_shift) < 4; ++i) {
    const int src = i + static_cast<int>(limb_shift);
    out[i] = limbs_[src] >> bit_shift;
    if (bit_shift != 0 && src < 3) out[i] |= limbs_[src + 1] << (64 - bit_shift);
  }
  return from_limbs(out);
}

std::string U256::to_string() const {
  if (is_zero()) return "0";
  // Peel off 19 decimal digits at a time: 10^19 is the largest power of ten in one limb.
  constexpr std::uint64_t kChunk = 10'000'000'000'000'000'000ULL;
  std::string out;
  U256 v = *this;
  while (!v.is_zero()) {
    auto [q, r] = divmod_small(v.limbs_, significant_limbs(v.limbs_), kChunk);
    std::uint64_t chunk = r.limbs_[0];
    for (int i = 0; i < 19 && (chunk != 0 || !q.is_zero()); ++i) {
      out.push_back(static_cast<char>('0' + chunk % 10));
      chunk /= 10;
    }
    v = q;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<U256> U256::from_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  U256 v;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto times_ten = checked_mul(v, U256(10));
    if (!times_ten) return std::nullopt;
    auto next = checked_add(*times_ten, U256(static_cast<u128>(c - '0')));
    if (!next) return std::nullopt;
    v = *next;
  }
  return v;
}

std::optional<U256> checked_add(const U256& a, const U256& b) {
  Limbs out{};
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    u128 sum = static_cast<u128>(a.limbs()[i]) + b.limbs()[i] + carry;
    out[i] = lo64(sum);
    carry = hi64(sum);
  }
  if (carry != 0) return std::nullopt;
  return U256::from_limbs(out);
}

std::optional<U256> checked_sub(const U256& a, const U256& b) {
  if (a < b) return std::nullopt;
  Limbs out{};
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    u128 diff = static_cast<u128>(a.limbs()[i]) - b.limbs()[i] - borrow;
    out[i] = lo64(diff);
    borrow = hi64(diff) != 0 ? 1 : 0;
  }
  return U256::from_limbs(out);
}

std::optional<U256> checked_mul(const U256& a, const U256& b) {
  // Schoolbook over 64-bit limbs into an 8-limb product; anything in the upper half is overflow.
  std::array<std::uint64_t, 8> p{};
  const Limbs& x = a.limbs();
  const Limbs& y = b.limbs();
  for (int i = 0; i < 4; ++i) {
    if (x[i] == 0) continue;
    std::uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      u128 t = static_cast<u128>(x[i]) * y[j] + p[i + j] + carry;
      p[i + j] = lo64(t);
      carry = hi64(t);
    }
    p[i + 4] = carry;
  }
  if ((p[4] | p[5] | p[6] | p[7]) != 0) return std::nullopt;
  return U256::from_limbs({p[0], p[1], p[2], p[3]});
}

U256 mul_wide(u128 a, u128 b) {
  // (a1*2^64 + a0)(b1*2^64 + b0) cannot exceed 2^256 - 1, so the checked product always exists.
  return *checked_mul(U256(a), U256(b));
}

std::optional<U256DivMod> divmod(const U256& dividend, const U256& divisor) {
  if (divisor.is_zero()) return std::nullopt;
  if (dividend < divisor) return U256DivMod{U256(), dividend};
  const int n = significant_limbs(divisor.limbs());
  const int m = significant_limbs(dividend.limbs());
  if (n == 1) return divmod_small(dividend.limbs(), m, divisor.limbs()[0]);
  return divmod_long(dividend.limbs(), m, divisor.limbs(), n);
}

u128 isqrt(u128 a) {
  if (a < 2) return a;
  // Newton's iteration from a power of two at or above the root decreases strictly until it reaches
  // the floor of the root.
  const unsigned bits = hi64(a) != 0 ? 64 + static_cast<unsigned>(std::bit_width(hi64(a)))
                                      : static_cast<unsigned>(std::bit_width(lo64(a)));
  u128 x = static_cast<u128>(1) << ((bits + 1) / 2);
  while (true) {
    u128 y = (x + a / x) / 2;
    if (y >= x) return x;
    x = y;
  }
}

u128 isqrt(const U256& a) {
  if (a.fits_u128()) return isqrt(a.low_u128());
  // Same iteration in 256 bits. x stays at or above the root, so a / x <= x and x + a / x stays below
  // 2^130: no overflow.
  U256 x = U256(1) << ((a.bit_width() + 1) / 2);
  while (true) {
    U256 quotient = divmod(a, x)->quotient;
    U256 y = *checked_add(x, quotient) >> 1;
    if (y >= x) return x.low_u128();
    x = y;
  }
}

void PrintTo(const U256& v, std::ostream* os) { *os << v.to_string(); }

}  // namespace veko
