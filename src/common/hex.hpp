#pragma once
// Lower-case hexadecimal text of byte strings.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace veko {

class HexError {
 public:
  enum class Kind : std::uint8_t { kInvalidCharacter, kOddLength };
  explicit HexError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const;  // "Carácter hexadecimal inválido" / "Longitud hexadecimal impar"

 private:
  Kind kind_;
};

// Two lower-case digits per byte, high nibble first.
std::string hex_encode(ByteSpan bytes);

// Trims Unicode white space at both ends, skips leading byte-order marks (U+FEFF), then reads pairs
// of digits (either case). No prefix, no separators; an empty text is no bytes.
[[nodiscard]] std::expected<Bytes, HexError> hex_decode(std::string_view text);

// The value of one ASCII hexadecimal digit, or -1.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace veko
