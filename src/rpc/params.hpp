#pragma once
// The parameter readers every method shares. Failures are the Spanish detail texts that the
// methods wrap as "Invalid params: {}".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "rpc/dispatch.hpp"

namespace veko {

// 4,194,304 hexadecimal characters: 2 MiB once decoded.
inline constexpr std::size_t kMaxHexParamChars = 4'194'304;

// The parameter at `index`, or none when the list is shorter.
std::optional<std::string_view> param_at(RpcParams params, std::size_t index);

// Trimmed, one "0x"/"0X" prefix dropped; then the length limit, the digits, the parity, in that
// order. An empty remainder is no bytes.
[[nodiscard]] std::expected<Bytes, std::string> decode_hex_param(std::string_view text);

// Trimmed; "0x"/"0X" and one or more hexadecimal digits, or one or more decimal digits (no sign);
// 64 bits at most.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_height_param(std::string_view text);

// True exactly for "1" and "true". A method whose flag is absent uses true.
bool parse_include_txs_flag(std::string_view text);

// A count parameter: untrimmed, an optional "+" and one or more decimal digits within 64 bits;
// none otherwise, and the method then uses its default.
std::optional<std::uint64_t> parse_count_param(std::string_view text);

}  // namespace veko
