#pragma once
// Byte buffers and views shared by every module.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace veko {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;
template <std::size_t N>
using ByteArray = std::array<std::uint8_t, N>;

// The bytes of a text, unchanged (no terminator).
inline ByteSpan as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Bytes to_bytes(std::string_view text) {
  ByteSpan s = as_bytes(text);
  return Bytes(s.begin(), s.end());
}

inline Bytes to_bytes(ByteSpan s) { return Bytes(s.begin(), s.end()); }

inline void append(Bytes& out, ByteSpan more) { out.insert(out.end(), more.begin(), more.end()); }

// Equality whose running time depends only on the lengths, for MACs and secrets.
[[nodiscard]] bool ct_equal(ByteSpan a, ByteSpan b);

}  // namespace veko
