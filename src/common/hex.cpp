/*
 * Turns each byte into two lower-case hex digits and back again. The decoder first trims white
 * space and byte-order marks at both ends of the text, then checks every character, and only then
 * checks the length.
 */
#include "common/hex.hpp"

#include "common/text.hpp"

namespace veko {

std::string HexError::message() const {
  switch (kind_) {
    case Kind::kInvalidCharacter:
      return "Carácter hexadecimal inválido";
    case Kind::kOddLength:
      return "Longitud hexadecimal impar";
  }
  // Reached only when kind_ holds a value outside the enum, and gives an empty message.
  return {};
}

std::string hex_encode(ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::expected<Bytes, HexError> hex_decode(std::string_view text) {
  text = trim_unicode_whitespace(text);
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  for (char c : text) {
    if (hex_digit_value(c) < 0) return std::unexpected(HexError(HexError::Kind::kInvalidCharacter));
  }
  // Digits are checked before the length, so "abz" reports an invalid character rather than an odd
  // length, while "abc" reports an odd length.
  if (text.size() % 2 != 0) return std::unexpected(HexError(HexError::Kind::kOddLength));
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(hex_digit_value(text[2 * i]) << 4 | hex_digit_value(text[2 * i + 1]));
  }
  return out;
}

}  // namespace veko
