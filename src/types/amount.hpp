#pragma once
// The chain's one representation of value: an unsigned count of Brenmar, the smallest unit.
// 1 VEKO = 10^6 Pavune = 10^12 Dorle = 10^18 Brenmar. Money arithmetic is integer arithmetic on the
// count and never wraps.

#include <compare>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/u128.hpp"

namespace veko {

inline constexpr u128 kBrenmarPerDorle = 1'000'000;
inline constexpr u128 kBrenmarPerPavune = 1'000'000'000'000;
inline constexpr u128 kBrenmarPerVeko = 1'000'000'000'000'000'000;

class AmountError {
 public:
  enum class Kind : std::uint8_t {
    kArithmeticOverflow,
    kArithmeticUnderflow,
    kDivisionByZero,
    kInvalidMonth,
    kInvalidAmountString,
  };
  static AmountError arithmetic_overflow() { return AmountError(Kind::kArithmeticOverflow); }
  static AmountError arithmetic_underflow() { return AmountError(Kind::kArithmeticUnderflow); }
  static AmountError division_by_zero() { return AmountError(Kind::kDivisionByZero); }
  static AmountError invalid_month(std::uint32_t month) { return AmountError(Kind::kInvalidMonth, month); }
  static AmountError invalid_amount_string() { return AmountError(Kind::kInvalidAmountString); }

  Kind kind() const { return kind_; }
  std::uint32_t month() const { return month_; }  // InvalidMonth
  std::string message() const;
  // The variant's name, with the month for InvalidMonth: "InvalidMonth(300)".
  std::string debug() const;
  bool operator==(const AmountError&) const = default;

 private:
  explicit AmountError(Kind k, std::uint32_t month = 0) : kind_(k), month_(month) {}
  Kind kind_;
  std::uint32_t month_;
};

struct Amount {
  u128 brenmar = 0;

  constexpr Amount() = default;
  constexpr explicit Amount(u128 count) : brenmar(count) {}
  static constexpr Amount max() { return Amount(kU128Max); }

  [[nodiscard]] std::expected<Amount, AmountError> checked_add(Amount other) const;
  [[nodiscard]] std::expected<Amount, AmountError> checked_sub(Amount other) const;

  // Whole VEKO, a point and the 18-digit fraction without trailing zeros, but never fewer than two
  // fraction digits: 0.00, 1.50, 0.000000000000000001. No grouping, sign or unit.
  std::string to_string() const;

  friend constexpr auto operator<=>(const Amount&, const Amount&) = default;
};

// Digits, optionally a point and 1 to 18 further digits, read as VEKO; Unicode white space around
// the number is ignored. Too many digits for 128 bits is InvalidAmountString; a number that fits but
// overflows once scaled to Brenmar is ArithmeticOverflow.
[[nodiscard]] std::expected<Amount, AmountError> parse_amount(std::string_view text);

// Test failure messages show the VEKO text and the Brenmar count.
void PrintTo(const Amount& a, std::ostream* os);

}  // namespace veko

// Prints the VEKO text unchanged: width, fill and alignment are accepted and ignored, so that a
// caller that wants columns pads the finished text itself.
template <>
struct fmt::formatter<veko::Amount, char> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <typename Ctx>
  auto format(const veko::Amount& a, Ctx& ctx) const {
    std::string text = a.to_string();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
