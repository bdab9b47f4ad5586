#pragma once
// 128-bit unsigned integers and strict decimal text for 64- and 128-bit counts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veko {

using u128 = unsigned __int128;

inline constexpr u128 kU128Max = ~static_cast<u128>(0);

std::string format_u64(std::uint64_t v);
std::string format_u128(u128 v);

// Strict decimal: an optional leading "+", then at least one ASCII digit and nothing else; no white
// space, no sign "-", no overflow. Leading zeros are accepted.
[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view text);
[[nodiscard]] std::optional<u128> parse_u128(std::string_view text);

}  // namespace veko
