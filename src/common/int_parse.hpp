#pragma once
// Unsigned decimal text with a reason for each refusal. Endpoint ports and committee weights quote
// the reason in their own messages, so the three texts below are part of what operators see.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace veko {

class IntParseError {
 public:
  enum class Kind : std::uint8_t { kEmpty, kInvalidDigit, kTooLarge };
  explicit IntParseError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // "cannot parse integer from empty string", "invalid digit found in string",
  // "number too large to fit in target type".
  std::string message() const;
  bool operator==(const IntParseError&) const = default;

 private:
  Kind kind_;
};

// An optional leading "+", then one or more ASCII digits (leading zeros allowed), at most `max`.
// Digits are read left to right and the first fault met decides: "99999999999999999999x" is too
// large, "x9" has an invalid digit; an empty text or a lone "+" are empty and invalid respectively.
[[nodiscard]] std::expected<std::uint64_t, IntParseError> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);

}  // namespace veko
