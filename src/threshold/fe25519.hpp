#pragma once
// Arithmetic modulo q = 2^255 - 19 for rebuilding threshold secrets. Every operation is constant-time:
// no branch and no memory access depends on the values, selections are done with masks. Inputs may
// hold any 256-bit value; results are always canonical (below q).

#include <array>
#include <cstdint>

#include "common/bytes.hpp"

namespace veko {

struct Fe25519 {
  std::array<std::uint64_t, 4> limbs{};  // little-endian 256-bit number, least significant limb first

  static Fe25519 from_u64(std::uint64_t v) { return Fe25519{{v, 0, 0, 0}}; }
  // 32 bytes little-endian, taken as they are (reduction happens in the operations).
  static Fe25519 from_bytes(const ByteArray<32>& b);
  // The canonical value as 32 bytes little-endian.
  ByteArray<32> to_bytes() const;
};

// The canonical form: bit 255 is replaced by an addition of 19, then q is subtracted once if the
// value is still q or more.
Fe25519 fe25519_reduce(const Fe25519& a);
Fe25519 fe25519_add(const Fe25519& a, const Fe25519& b);
Fe25519 fe25519_sub(const Fe25519& a, const Fe25519& b);
Fe25519 fe25519_mul(const Fe25519& a, const Fe25519& b);
// a^(q-2): the inverse of a non-zero a, and 0 for 0.
Fe25519 fe25519_invert(const Fe25519& a);
// Equality of the canonical forms.
bool fe25519_eq(const Fe25519& a, const Fe25519& b);

}  // namespace veko
