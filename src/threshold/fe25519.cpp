#include "threshold/fe25519.hpp"

#include "common/secure.hpp"

namespace veko {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr std::array<u64, 4> kQ = {0xffffffffffffffedULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL,
                                   0x7fffffffffffffffULL};

// Subtracts q when x >= q; x must be below 2q.
std::array<u64, 4> sub_q_if_ge(const std::array<u64, 4>& x) {
  std::array<u64, 4> y;
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = static_cast<u128>(x[i]) - kQ[i] - borrow;
    y[i] = static_cast<u64>(d);
    borrow = static_cast<u64>(d >> 64) & 1;
  }
  // No borrow means x >= q: take y.
  const u64 take_y = borrow - 1;  // all ones when borrow == 0
  std::array<u64, 4> r;
  for (int i = 0; i < 4; ++i) r[i] = (y[i] & take_y) | (x[i] & ~take_y);
  return r;
}

std::array<u64, 4> canonical(const std::array<u64, 4>& in) {
  std::array<u64, 4> x = in;
  const u64 top = x[3] >> 63;
  x[3] &= 0x7fffffffffffffffULL;
  u128 c = static_cast<u128>(x[0]) + 19 * top;
  x[0] = static_cast<u64>(c);
  for (int i = 1; i < 4; ++i) {
    c = static_cast<u128>(x[i]) + static_cast<u64>(c >> 64);
    x[i] = static_cast<u64>(c);
  }
  // Now x < 2^255 + 19 < 2q, so one conditional subtraction suffices.
  return sub_q_if_ge(x);
}

// x + 38 * carry, where 2^256 = 38 (mod q); the result may still be any 256-bit value.
std::array<u64, 4> fold(const std::array<u64, 4>& x, u64 carry) {
  std::array<u64, 4> r;
  u128 c = static_cast<u128>(x[0]) + static_cast<u128>(38) * carry;
  r[0] = static_cast<u64>(c);
  for (int i = 1; i < 4; ++i) {
    c = static_cast<u128>(x[i]) + static_cast<u64>(c >> 64);
    r[i] = static_cast<u64>(c);
  }
  // A carry out of the top limb means the sum wrapped to a value below 38 * carry, so adding 38 once
  // more cannot wrap again.
  r[0] += 38 * static_cast<u64>(c >> 64);
  return r;
}

}  // namespace

Fe25519 Fe25519::from_bytes(const ByteArray<32>& b) {
  Fe25519 f;
  for (int i = 0; i < 4; ++i) {
    u64 v = 0;
    for (int j = 7; j >= 0; --j) v = (v << 8) | b[8 * i + j];
    f.limbs[i] = v;
  }
  return f;
}

ByteArray<32> Fe25519::to_bytes() const {
  const std::array<u64, 4> c = canonical(limbs);
  ByteArray<32> out;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<std::uint8_t>(c[i] >> (8 * j));
  return out;
}

Fe25519 fe25519_reduce(const Fe25519& a) { return Fe25519{canonical(a.limbs)}; }

Fe25519 fe25519_add(const Fe25519& a, const Fe25519& b) {
  const auto x = canonical(a.limbs), y = canonical(b.limbs);
  // Both below 2^255, so the sum fits in 256 bits.
  std::array<u64, 4> s;
  u128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c = static_cast<u128>(x[i]) + y[i] + static_cast<u64>(c >> 64);
    s[i] = static_cast<u64>(c);
  }
  return Fe25519{canonical(s)};
}

Fe25519 fe25519_sub(const Fe25519& a, const Fe25519& b) {
  const auto x = canonical(a.limbs), y = canonical(b.limbs);
  // x + q - y lies in (0, 2q) and fits in 256 bits.
  std::array<u64, 4> s;
  u128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c = static_cast<u128>(x[i]) + kQ[i] + static_cast<u64>(c >> 64);
    s[i] = static_cast<u64>(c);
  }
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = static_cast<u128>(s[i]) - y[i] - borrow;
    s[i] = static_cast<u64>(d);
    borrow = static_cast<u64>(d >> 64) & 1;
  }
  return Fe25519{canonical(s)};
}

Fe25519 fe25519_mul(const Fe25519& a, const Fe25519& b) {
  const auto x = canonical(a.limbs), y = canonical(b.limbs);
  u64 w[8] = {};
  for (int i = 0; i < 4; ++i) {
    u64 carry = 0;
    for (int j = 0; j < 4; ++j) {
      const u128 t = static_cast<u128>(x[i]) * y[j] + w[i + j] + carry;
      w[i + j] = static_cast<u64>(t);
      carry = static_cast<u64>(t >> 64);
    }
    w[i + 4] = carry;
  }
  // low + 38 * high, then the small carry folded once more.
  std::array<u64, 4> r;
  u128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c = static_cast<u128>(w[i + 4]) * 38 + w[i] + static_cast<u64>(c >> 64);
    r[i] = static_cast<u64>(c);
  }
  const auto folded = fold(r, static_cast<u64>(c >> 64));
  secure_wipe(w, sizeof(w));
  return Fe25519{canonical(folded)};
}

Fe25519 fe25519_invert(const Fe25519& a) {
  // q - 2 = 2^255 - 21: bits 254..5 are all set, and bits 4..0 are 01011. The exponent is public, so
  // the walk over its bits may branch.
  const Fe25519 base = fe25519_reduce(a);
  Fe25519 r = Fe25519::from_u64(1);
  for (int bit = 254; bit >= 0; --bit) {
    r = fe25519_mul(r, r);
    const bool set = bit >= 5 || ((0x0BU >> bit) & 1U);
    if (set) r = fe25519_mul(r, base);
  }
  return r;
}

bool fe25519_eq(const Fe25519& a, const Fe25519& b) {
  const auto x = canonical(a.limbs), y = canonical(b.limbs);
  u64 diff = 0;
  for (int i = 0; i < 4; ++i) diff |= x[i] ^ y[i];
  return diff == 0;
}

}  // namespace veko
