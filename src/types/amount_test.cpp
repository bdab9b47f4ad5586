/*
 * Tests Amount's text form, the fmt formatter, the accepted and refused inputs of parse_amount,
 * the round trip from text back to count, checked arithmetic and the error texts. Most tests walk
 * a table of named cases, and SCOPED_TRACE adds the failing case's name to the report.
 */
#include <gtest/gtest.h>

#include <random>

#include "types/amount.hpp"

namespace veko {
namespace {

constexpr u128 kVeko = kBrenmarPerVeko;

TEST(AmountText, ShowsWholeVekoAndAtLeastTwoFractionDigits) {
  struct Case {
    std::string_view name;
    u128 brenmar;
    std::string_view want;
  };
  // Each divisor splits kVeko exactly; for example kVeko / 8 is 125·10^15, so "1.125" is exact.
  const Case cases[] = {
      {"zero", 0, "0.00"},
      {"one Brenmar", 1, "0.000000000000000001"},
      {"one VEKO", kVeko, "1.00"},
      {"one and a half", kVeko + kVeko / 2, "1.50"},
      {"1.25", kVeko + kVeko / 4, "1.25"},
      {"1.125", kVeko + kVeko / 8, "1.125"},
      {"1.05", kVeko + 5 * kVeko / 100, "1.05"},
      {"1.000000000000000001", kVeko + 1, "1.000000000000000001"},
      {"a tenth", kVeko / 10, "0.10"},
      {"a hundredth", kVeko / 100, "0.01"},
      {"no grouping", 123456789 * kVeko, "123456789.00"},
      {"largest amount", kU128Max, "340282366920938463463.374607431768211455"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Amount(c.brenmar).to_string(), c.want);
    // The formatter must give the same text as to_string.
    EXPECT_EQ(fmt::format("{}", Amount(c.brenmar)), c.want);
  }
}

TEST(AmountText, FormatterIgnoresWidthAndAlignment) {
  // If width and fill were honoured, these would come out padded to 14 and 10 characters.
  EXPECT_EQ(fmt::format("[{:>14}]", Amount(0)), "[0.00]");
  EXPECT_EQ(fmt::format("[{:*<10}]", Amount(kVeko)), "[1.00]");
}

TEST(ParseAmount, AcceptsDigitsWithOptionalFractionAndSurroundingWhiteSpace) {
  struct Case {
    std::string_view name, text;
    u128 want;
  };
  // "largest whole VEKO" expects the whole part times 10^18 with no fraction; "largest amount"
  // adds the fraction .374607431768211455 to reach kU128Max.
  const Case cases[] = {
      {"zero", "0", 0},
      {"double zero", "00", 0},
      {"zero point zero", "0.0", 0},
      {"whole", "7", 7 * kVeko},
      {"leading zeros", "0001.5", kVeko + kVeko / 2},
      {"one fraction digit", "1.5", kVeko + kVeko / 2},
      {"1.05", "1.05", kVeko + 5 * kVeko / 100},
      {"eighteen fraction digits", "0.000000000000000001", 1},
      {"eighteen digits ending in zero", "2.100000000000000000", 2 * kVeko + kVeko / 10},
      {"spaces and tab", " \t1.25  ", kVeko + kVeko / 4},
      {"line breaks", "\r\n3\n", 3 * kVeko},
      {"no-break spaces", "\xC2\xA0" "4" "\xC2\xA0", 4 * kVeko},
      {"ideographic space", "\xE3\x80\x80" "5", 5 * kVeko},
      {"largest whole VEKO", "340282366920938463463", (kU128Max / kVeko) * kVeko},
      {"largest amount", "340282366920938463463.374607431768211455", kU128Max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_amount(c.text);
    // ASSERT ends the test on the first failure, so got is never dereferenced without a value.
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->brenmar, c.want);
  }
}

TEST(ParseAmount, RefusesEveryOtherForm) {
  using K = AmountError::Kind;
  struct Case {
    std::string_view name, text;
    K want;
  };
  // The forty-digit texts do not fit in 128 bits and so are malformed. The 39-digit "largest u128
  // as VEKO" fits but overflows once scaled. "overflowing whole with malformed fraction" checks
  // that a malformed form is reported before an overflow.
  const Case cases[] = {
      {"empty", "", K::kInvalidAmountString},
      {"white space only", " \t\n", K::kInvalidAmountString},
      {"point first", ".5", K::kInvalidAmountString},
      {"point last", "5.", K::kInvalidAmountString},
      {"point alone", ".", K::kInvalidAmountString},
      {"two points", "1.2.3", K::kInvalidAmountString},
      {"adjacent points", "1..2", K::kInvalidAmountString},
      {"comma as decimal mark", "1,5", K::kInvalidAmountString},
      {"plus sign", "+1", K::kInvalidAmountString},
      {"minus sign", "-1", K::kInvalidAmountString},
      {"exponent", "1e5", K::kInvalidAmountString},
      {"space between digit groups", "1 000", K::kInvalidAmountString},
      {"space after the point", "1. 5", K::kInvalidAmountString},
      {"thousands separator", "1.000,00", K::kInvalidAmountString},
      {"unit word", "1 VEKO", K::kInvalidAmountString},
      {"hexadecimal", "0x10", K::kInvalidAmountString},
      {"non-ASCII digit", "\xD9\xA1", K::kInvalidAmountString},
      {"invalid UTF-8", "1\xFF", K::kInvalidAmountString},
      {"nineteen fraction digits", "1.0000000000000000000", K::kInvalidAmountString},
      {"forty-digit whole part", "1234567890123456789012345678901234567890", K::kInvalidAmountString},
      {"forty-digit whole part with fraction", "1234567890123456789012345678901234567890.5",
       K::kInvalidAmountString},
      {"overflowing whole with malformed fraction", "340282366920938463464.x", K::kInvalidAmountString},
      {"one VEKO past the largest whole", "340282366920938463464", K::kArithmeticOverflow},
      {"one Brenmar past the largest amount", "340282366920938463463.374607431768211456", K::kArithmeticOverflow},
      {"largest u128 as VEKO", "340282366920938463463374607431768211455", K::kArithmeticOverflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_amount(c.text);
    // This guard makes the error() call below valid.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.want);
  }
}

TEST(ParseAmount, ReadsBackEveryDisplayedAmount) {
  // A fixed seed makes every run draw the same values.
  std::mt19937_64 rng(11);
  // Boundary counts around one VEKO and the top of the range are always tested.
  std::vector<u128> values{0, 1, kVeko - 1, kVeko, kVeko + 1, kU128Max, kU128Max - 1};
  for (int i = 0; i < 2000; ++i) {
    u128 v = (static_cast<u128>(rng()) << 64) | rng();
    // Two 64-bit draws fill all 128 bits, and a right shift of 0 to 127 bits spreads the values
    // over every magnitude.
    values.push_back(v >> (rng() % 128));
  }
  for (u128 v : values) {
    const std::string text = Amount(v).to_string();
    auto back = parse_amount(text);
    ASSERT_TRUE(back.has_value()) << text;
    // The text must parse back to exactly the same count, because to_string drops only trailing
    // zeros.
    ASSERT_EQ(back->brenmar, v) << text;
  }
}

TEST(AmountArithmetic, AdditionAndSubtractionNeverWrap) {
  // A std::expected compares equal to a plain Amount when it holds that value.
  EXPECT_EQ(Amount::max().checked_add(Amount(0)), Amount::max());
  EXPECT_EQ(Amount(kU128Max - 5).checked_add(Amount(5)), Amount::max());
  auto over = Amount::max().checked_add(Amount(1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), AmountError::Kind::kArithmeticOverflow);
  EXPECT_EQ(Amount(5).checked_sub(Amount(5)), Amount(0));
  auto under = Amount(4).checked_sub(Amount(5));
  ASSERT_FALSE(under.has_value());
  EXPECT_EQ(under.error().kind(), AmountError::Kind::kArithmeticUnderflow);
}

TEST(AmountError, DisplayAndDebugTexts) {
  struct Case {
    AmountError error;
    std::string_view message, debug;
  };
  // The month 300 must appear in both the message and the debug name.
  const Case cases[] = {
      {AmountError::arithmetic_overflow(), "Desbordamiento aritmético detectado", "ArithmeticOverflow"},
      {AmountError::arithmetic_underflow(), "Subdesbordamiento aritmético detectado", "ArithmeticUnderflow"},
      {AmountError::division_by_zero(), "División por cero no permitida", "DivisionByZero"},
      {AmountError::invalid_month(300), "El mes 300 está fuera del rango permitido", "InvalidMonth(300)"},
      {AmountError::invalid_amount_string(), "La cadena no representa un monto de token válido",
       "InvalidAmountString"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    // Formatting with "{}" is expected to give the message text.
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace veko
