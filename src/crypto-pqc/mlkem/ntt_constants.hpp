#pragma once
// The twiddle factors of the ML-KEM transforms, shared by the portable and the vector code.

#include <array>
#include <cstdint>

namespace veko::mlkem_detail {

inline constexpr unsigned kQ = 3329;

constexpr unsigned bitrev7(unsigned i) {
  unsigned r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1u) << (6 - b);
  return r;
}
constexpr unsigned pow17(unsigned e) {
  unsigned r = 1;
  for (unsigned i = 0; i < e; ++i) r = r * 17 % kQ;
  return r;
}
// 17 is a primitive 256th root of unity mod q. kZetas[i] = 17^bitrev7(i) drives the butterflies;
// kGammas[i] = 17^(2 bitrev7(i) + 1) is the modulus X^2 - gamma of the i-th degree-one product.
inline constexpr std::array<std::uint16_t, 128> kZetas = [] {
  std::array<std::uint16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) z[i] = static_cast<std::uint16_t>(pow17(bitrev7(i)));
  return z;
}();
inline constexpr std::array<std::uint16_t, 128> kGammas = [] {
  std::array<std::uint16_t, 128> g{};
  for (unsigned i = 0; i < 128; ++i) g[i] = static_cast<std::uint16_t>(pow17(2 * bitrev7(i) + 1));
  return g;
}();
inline constexpr std::uint32_t kInvNttScale = 3303;  // 128^-1 mod q

}  // namespace veko::mlkem_detail
