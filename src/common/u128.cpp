/*
 * Converts unsigned 64- and 128-bit integers to and from strict decimal text, and the 64-bit forms
 * go through the 128-bit ones.
 */
#include "common/u128.hpp"

#include <algorithm>

namespace veko {

std::string format_u128(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    // Digits come out least significant first, which is why the string is reversed at the end.
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string format_u64(std::uint64_t v) { return format_u128(v); }

std::optional<u128> parse_u128(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  u128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // The next value v * 10 + d fits exactly when v <= floor((max - d) / 10), and testing it
    // before multiplying keeps the check itself from wrapping.
    if (v > (kU128Max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  auto v = parse_u128(text);
  if (!v || *v > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

}  // namespace veko
