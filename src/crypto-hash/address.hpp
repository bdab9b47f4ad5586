#pragma once
// Address text: 128 hexadecimal digits (optionally led by 0x/0X) or bech32m with the part "veko".
// The system reads bech32m but always writes hexadecimal.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto-hash/hash512.hpp"

namespace veko {

[[nodiscard]] std::expected<Hash512, HashError> parse_address(std::string_view text);
[[nodiscard]] std::expected<Hash512, HashError> decode_bech32m_address(std::string_view text);

struct Bech32mDecoded {
  std::string hrp;  // lower case
  Bytes payload;
};
// Any fault gives InvalidHex.
[[nodiscard]] std::expected<Bech32mDecoded, HashError> bech32m_decode(std::string_view text);
[[nodiscard]] bool bech32m_verify_checksum(std::string_view hrp, std::span<const std::uint8_t> values);

}  // namespace veko
