#pragma once
// Fixed-width unsigned 256-bit integers for exact intermediates of 128-bit money arithmetic (squares of
// the supply cap, stake-weighted ratios). Every operation that could lose bits says so in its result:
// nothing here wraps silently except the explicit shifts.

#include <array>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "common/u128.hpp"

namespace veko {

class U256 {
 public:
  static constexpr unsigned kBits = 256;

  constexpr U256() = default;
  // Widening from 128 bits is lossless, so it is implicit.
  constexpr U256(u128 v)  // NOLINT(google-explicit-constructor)
      : limbs_{static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v >> 64), 0, 0} {}
  // Least significant limb first.
  static constexpr U256 from_limbs(const std::array<std::uint64_t, 4>& limbs) {
    U256 r;
    r.limbs_ = limbs;
    return r;
  }
  static constexpr U256 max() { return from_limbs({~0ULL, ~0ULL, ~0ULL, ~0ULL}); }

  constexpr const std::array<std::uint64_t, 4>& limbs() const { return limbs_; }
  constexpr bool is_zero() const { return (limbs_[0] | limbs_[1] | limbs_[2] | limbs_[3]) == 0; }
  constexpr bool fits_u128() const { return (limbs_[2] | limbs_[3]) == 0; }
  // The low 128 bits; the caller has checked fits_u128() or wants the truncation.
  constexpr u128 low_u128() const { return (static_cast<u128>(limbs_[1]) << 64) | limbs_[0]; }
  [[nodiscard]] std::optional<u128> to_u128() const {
    if (!fits_u128()) return std::nullopt;
    return low_u128();
  }
  // Number of significant bits: 0 for zero, 256 for values of 2^255 and above.
  unsigned bit_width() const;

  // Bits shifted out are dropped; a shift of 256 or more gives zero.
  U256 operator<<(unsigned n) const;
  U256 operator>>(unsigned n) const;

  friend constexpr bool operator==(const U256&, const U256&) = default;
  friend constexpr std::strong_ordering operator<=>(const U256& a, const U256& b) {
    for (int i = 3; i >= 0; --i) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] <=> b.limbs_[i];
    }
    return std::strong_ordering::equal;
  }

  // Decimal text without sign or grouping.
  std::string to_string() const;
  // Strict decimal: ASCII digits only (at least one), nothing else, no value above 2^256 - 1.
  [[nodiscard]] static std::optional<U256> from_decimal(std::string_view text);

 private:
  std::array<std::uint64_t, 4> limbs_{};  // least significant first
};

struct U256DivMod {
  U256 quotient;
  U256 remainder;
};

// Exact results, or nullopt when the true result is not in 0 .. 2^256 - 1.
[[nodiscard]] std::optional<U256> checked_add(const U256& a, const U256& b);
[[nodiscard]] std::optional<U256> checked_sub(const U256& a, const U256& b);
[[nodiscard]] std::optional<U256> checked_mul(const U256& a, const U256& b);

// The full product of two 128-bit values; it always fits.
U256 mul_wide(u128 a, u128 b);

// Truncating division with remainder; nullopt for a zero divisor.
[[nodiscard]] std::optional<U256DivMod> divmod(const U256& dividend, const U256& divisor);

// Floor of the square root: the largest r with r * r <= a. The root of any 256-bit value fits in
// 128 bits.
u128 isqrt(const U256& a);
u128 isqrt(u128 a);

// Test failure messages show the decimal value.
void PrintTo(const U256& v, std::ostream* os);

}  // namespace veko
