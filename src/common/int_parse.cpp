/*
 * Supplies the three refusal texts and a decimal reader that refuses any value above `max` before
 * it can wrap.
 */
#include "common/int_parse.hpp"

namespace veko {

std::string IntParseError::message() const {
  switch (kind_) {
    case Kind::kEmpty:
      return "cannot parse integer from empty string";
    case Kind::kInvalidDigit:
      return "invalid digit found in string";
    case Kind::kTooLarge:
      return "number too large to fit in target type";
  }
  // Reached only for a kind_ outside the enum, and gives an empty message.
  return {};
}

std::expected<std::uint64_t, IntParseError> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected(IntParseError(IntParseError::Kind::kEmpty));
  if (text.front() == '+') {
    text.remove_prefix(1);
    // A sign with nothing after it is a malformed number, not an empty one.
    if (text.empty()) return std::unexpected(IntParseError(IntParseError::Kind::kInvalidDigit));
  }
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(IntParseError(IntParseError::Kind::kInvalidDigit));
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The limit is tested before multiplying, so v*10+d never wraps. With max 255, v 25 and d 6,
    // (255-6)/10 is 24, which is less than 25, so "256" is refused. The d > max test keeps max - d
    // from underflowing.
    if (d > max || v > (max - d) / 10) return std::unexpected(IntParseError(IntParseError::Kind::kTooLarge));
    v = v * 10 + d;
  }
  return v;
}

}  // namespace veko
