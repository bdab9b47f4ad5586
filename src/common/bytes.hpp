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

// g++ 12 at -O3 reports the growth of a vector it inlines from libstdc++ into a caller (the
// memmove, memcpy and memset on the new storage) as out of bounds, a false positive (GCC bugs
// 105746, 106199); these wrap the helpers below and in le_codec.hpp that append to byte buffers,
// which silences it in every caller they are inlined into and nowhere else.
#if defined(__GNUC__) && !defined(__clang__)
#define VEKO_BEGIN_VECTOR_GROWTH                                  \
  _Pragma("GCC diagnostic push")                                  \
  _Pragma("GCC diagnostic ignored \"-Warray-bounds\"")            \
  _Pragma("GCC diagnostic ignored \"-Wstringop-overflow\"")       \
  _Pragma("GCC diagnostic ignored \"-Wstringop-overread\"")
#define VEKO_END_VECTOR_GROWTH _Pragma("GCC diagnostic pop")
#else
#define VEKO_BEGIN_VECTOR_GROWTH
#define VEKO_END_VECTOR_GROWTH
#endif

VEKO_BEGIN_VECTOR_GROWTH
inline void append(Bytes& out, ByteSpan more) { out.insert(out.end(), more.begin(), more.end()); }
VEKO_END_VECTOR_GROWTH

// Equality whose running time depends only on the lengths, for MACs and secrets.
[[nodiscard]] bool ct_equal(ByteSpan a, ByteSpan b);

}  // namespace veko
