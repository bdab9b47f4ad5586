/*
 * Converts an Amount to and from VEKO decimal text, adds and subtracts Brenmar counts without
 * wrapping, and gives each AmountError a display text and a debug name. parse_amount trims the
 * text, splits it at the first point and checks both parts with read_digits before any arithmetic.
 * It then right-pads the fraction to 18 digits, scales the whole part by kBrenmarPerVeko and joins
 * the two with checked_add. to_string reverses this by splitting the count at kBrenmarPerVeko and
 * trimming the fraction's trailing zeros.
 */
#include "types/amount.hpp"

#include <algorithm>
#include <ostream>

#include "common/text.hpp"

namespace veko {
namespace {

// Matches the eighteen zeros of kBrenmarPerVeko, so parsing pads to it and printing always writes
// exactly this many digits before trimming.
constexpr std::size_t kFractionDigits = 18;

bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Non-empty ASCII digits read as a 128-bit count; too large or malformed is InvalidAmountString.
[[nodiscard]] std::expected<u128, AmountError> read_digits(std::string_view s) {
  // parse_u128 would also take a leading "+", which is not an amount.
  if (s.empty() || !all_ascii_digits(s)) return std::unexpected(AmountError::invalid_amount_string());
  auto v = parse_u128(s);
  if (!v) return std::unexpected(AmountError::invalid_amount_string());
  return *v;
}

}  // namespace

// Spanish text for users; only InvalidMonth carries a value, the stored month.
std::string AmountError::message() const {
  switch (kind_) {
    case Kind::kArithmeticOverflow:
      return "Desbordamiento aritmético detectado";
    case Kind::kArithmeticUnderflow:
      return "Subdesbordamiento aritmético detectado";
    case Kind::kDivisionByZero:
      return "División por cero no permitida";
    case Kind::kInvalidMonth:
      return fmt::format("El mes {} está fuera del rango permitido", month_);
    case Kind::kInvalidAmountString:
      return "La cadena no representa un monto de token válido";
  }
  // Reached only if kind_ holds a value outside the listed enumerators.
  return {};
}

std::string AmountError::debug() const {
  switch (kind_) {
    case Kind::kArithmeticOverflow:
      return "ArithmeticOverflow";
    case Kind::kArithmeticUnderflow:
      return "ArithmeticUnderflow";
    case Kind::kDivisionByZero:
      return "DivisionByZero";
    case Kind::kInvalidMonth:
      return fmt::format("InvalidMonth({})", month_);
    case Kind::kInvalidAmountString:
      return "InvalidAmountString";
  }
  return {};
}

std::expected<Amount, AmountError> Amount::checked_add(Amount other) const {
  // Comparing against kU128Max minus the other count keeps the test itself from wrapping: kU128Max
  // - 5 plus 5 passes exactly, and kU128Max plus 1 fails.
  if (brenmar > kU128Max - other.brenmar) return std::unexpected(AmountError::arithmetic_overflow());
  return Amount(brenmar + other.brenmar);
}

std::expected<Amount, AmountError> Amount::checked_sub(Amount other) const {
  // Equal counts give zero, not underflow.
  if (brenmar < other.brenmar) return std::unexpected(AmountError::arithmetic_underflow());
  return Amount(brenmar - other.brenmar);
}

std::string Amount::to_string() const {
  // For 1.5 VEKO (1.5·10^18 Brenmar), whole is 1 and fraction is 5·10^17.
  const u128 whole = brenmar / kBrenmarPerVeko;
  u128 fraction = brenmar % kBrenmarPerVeko;
  std::string out = format_u128(whole);
  if (fraction == 0) return out + ".00";
  std::string digits(kFractionDigits, '0');
  // Filling from the right keeps the fraction's leading zeros: a count of 1 becomes seventeen
  // zeros followed by "1".
  for (std::size_t i = kFractionDigits; i-- > 0;) {
    digits[i] = static_cast<char>('0' + static_cast<int>(fraction % 10));
    fraction /= 10;
  }
  std::size_t keep = digits.find_last_not_of('0') + 1;  // fraction != 0: some digit is not '0'
  // The floor of two turns 5·10^17 from "5" into "50", giving "1.50".
  digits.resize(std::max<std::size_t>(keep, 2));
  return out + "." + digits;
}

std::expected<Amount, AmountError> parse_amount(std::string_view text) {
  text = trim_unicode_whitespace(text);
  if (text.empty()) return std::unexpected(AmountError::invalid_amount_string());

  // Every malformed form is refused before any arithmetic, so an overflow is only ever reported for
  // a well-formed number.
  const std::size_t point = text.find('.');
  // With no point, substr(0, npos) is the whole text; an empty whole part, as in ".5", fails
  // read_digits.
  VEKO_TRY(u128 whole, read_digits(text.substr(0, point)));
  u128 fraction = 0;
  if (point != std::string_view::npos) {
    const std::string_view fraction_text = text.substr(point + 1);
    // A second point is not a digit: texts of three or more parts fail here.
    if (fraction_text.empty() || fraction_text.size() > kFractionDigits || !all_ascii_digits(fraction_text)) {
      return std::unexpected(AmountError::invalid_amount_string());
    }
    // Right-padding scales the fraction to Brenmar: "5" becomes "5" followed by seventeen zeros,
    // which is 5·10^17.
    std::string padded(fraction_text);
    padded.resize(kFractionDigits, '0');
    VEKO_TRY(fraction, read_digits(padded));
  }

  // The largest whole part that still fits is 340282366920938463463; the fraction can still
  // overflow in checked_add below.
  if (whole > kU128Max / kBrenmarPerVeko) return std::unexpected(AmountError::arithmetic_overflow());
  return Amount(whole * kBrenmarPerVeko).checked_add(Amount(fraction));
}

void PrintTo(const Amount& a, std::ostream* os) {
  *os << a.to_string() << " (" << format_u128(a.brenmar) << " Brenmar)";
}

}  // namespace veko
