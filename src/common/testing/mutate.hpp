#pragma once
// Test support only: random damage to a valid encoding, for decoders that face bytes from peers,
// clients or files. Each call applies one of: truncation, a flipped bit, a random byte, a hostile
// 32-bit count written over four bytes, bytes cut out of the middle, bytes inserted, or a piece of
// another valid encoding spliced in.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>

#include "common/bytes.hpp"
#include "common/le_codec.hpp"

namespace veko::test_support {

inline Bytes mutate(const Bytes& good, std::mt19937_64& rng, const Bytes& donor = {}) {
  Bytes b = good;
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  switch (rng() % 7) {
    case 0:
      b.resize(pick(b.size()));
      break;
    case 1:
      if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      break;
    case 2:
      if (!b.empty()) b[pick(b.size())] = static_cast<std::uint8_t>(rng());
      break;
    case 3: {
      static constexpr std::uint32_t kCounts[] = {0, 1, 2, 0x40, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
      if (b.size() < 4) break;
      const std::size_t at = pick(b.size() - 3);
      const std::uint32_t v = kCounts[rng() % std::size(kCounts)];
      store_le32(b.data() + at, v);
      break;
    }
    case 4: {
      const std::size_t at = pick(b.size());
      const std::size_t n = std::min<std::size_t>(b.size() - at, 1 + pick(64));
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
      break;
    }
    case 5: {
      const std::size_t at = pick(b.size() + 1);
      Bytes extra(1 + pick(64));
      for (auto& x : extra) x = static_cast<std::uint8_t>(rng());
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
      break;
    }
    default: {
      if (donor.empty() || b.empty()) break;
      const std::size_t from = pick(donor.size());
      const std::size_t n = std::min<std::size_t>(donor.size() - from, 1 + pick(256));
      const std::size_t at = pick(b.size());
      const std::size_t keep = std::min(n, b.size() - at);
      std::copy_n(donor.begin() + static_cast<std::ptrdiff_t>(from), keep, b.begin() + static_cast<std::ptrdiff_t>(at));
      break;
    }
  }
  return b;
}

}  // namespace veko::test_support
