// Byte codecs of Falcon keys and signatures. Every decoder accepts only the canonical encoding:
// unused trailing bits must be zero and forbidden values (-2^(bits-1), "-0") are refused.

#include "crypto-pqc/falcon/falcon_internal.hpp"

namespace veko::falcon {

// Packs each coefficient as 14 bits, most significant bit first. acc keeps shifting left, and only
// its low acc_len bits are pending; older bits fall off the 32-bit word harmlessly, because each
// output byte is read from acc >> acc_len.
std::size_t modq_encode(std::uint8_t* out, std::size_t max_out, const std::uint16_t* x) {
  std::size_t out_len = (kN * 14 + 7) >> 3;
  if (out_len > max_out) return 0;
  for (std::size_t u = 0; u < kN; u++) {
    if (x[u] >= kQ) return 0;
  }
  std::uint32_t acc = 0;
  unsigned acc_len = 0;
  std::size_t v = 0;
  for (std::size_t u = 0; u < kN; u++) {
    acc = (acc << 14) | x[u];
    acc_len += 14;
    while (acc_len >= 8) {
      acc_len -= 8;
      out[v++] = static_cast<std::uint8_t>(acc >> acc_len);
    }
  }
  // The final partial byte is zero-padded on the right. With 1024 × 14 = 14336 bits the output
  // ends on a byte boundary, so this never runs for kN.
  if (acc_len > 0) out[v++] = static_cast<std::uint8_t>(acc << (8 - acc_len));
  return v;
}

std::size_t modq_decode(std::uint16_t* x, const std::uint8_t* in, std::size_t max_in) {
  std::size_t in_len = (kN * 14 + 7) >> 3;
  if (in_len > max_in) return 0;
  std::uint32_t acc = 0;
  unsigned acc_len = 0;
  std::size_t u = 0;
  std::size_t v = 0;
  while (u < kN) {
    acc = (acc << 8) | in[v++];
    acc_len += 8;
    // Since 8 < 14, a byte completes at most one coefficient, so a single if suffices here.
    if (acc_len >= 14) {
      acc_len -= 14;
      std::uint32_t w = (acc >> acc_len) & 0x3FFF;
      if (w >= kQ) return 0;
      x[u++] = static_cast<std::uint16_t>(w);
    }
  }
  // Any leftover bits must be zero; otherwise two inputs would decode to the same key.
  if ((acc & ((std::uint32_t{1} << acc_len) - 1)) != 0) return 0;
  return in_len;
}

// The range is symmetric: with bits = 5 the coefficients must lie in -15..15. Each one is stored
// as the low bits of its two's complement; for example, -3 becomes 0xFD & 0x1F = 29.
std::size_t trim_i8_encode(std::uint8_t* out, std::size_t max_out, const std::int8_t* x, int bits) {
  int maxv = (1 << (bits - 1)) - 1;
  for (std::size_t u = 0; u < kN; u++) {
    if (x[u] < -maxv || x[u] > maxv) return 0;
  }
  std::size_t out_len = (kN * static_cast<std::size_t>(bits) + 7) >> 3;
  if (out_len > max_out) return 0;
  std::uint32_t acc = 0;
  int acc_len = 0;
  std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
  std::size_t v = 0;
  for (std::size_t u = 0; u < kN; u++) {
    acc = (acc << bits) | (static_cast<std::uint8_t>(x[u]) & mask);
    acc_len += bits;
    while (acc_len >= 8) {
      acc_len -= 8;
      out[v++] = static_cast<std::uint8_t>(acc >> acc_len);
    }
  }
  if (acc_len > 0) out[v++] = static_cast<std::uint8_t>(acc << (8 - acc_len));
  return out_len;
}

std::size_t trim_i8_decode(std::int8_t* x, int bits, const std::uint8_t* in, std::size_t max_in) {
  std::size_t in_len = (kN * static_cast<std::size_t>(bits) + 7) >> 3;
  if (in_len > max_in) return 0;
  std::uint32_t acc = 0;
  int acc_len = 0;
  std::uint32_t mask1 = (std::uint32_t{1} << bits) - 1;
  std::uint32_t mask2 = std::uint32_t{1} << (bits - 1);
  std::size_t u = 0;
  std::size_t v = 0;
  while (u < kN) {
    acc = (acc << 8) | in[v++];
    acc_len += 8;
    // With small widths a single byte can complete two values. The u < kN guard stops at the last
    // coefficient, so the remaining bits are treated as padding.
    while (acc_len >= bits && u < kN) {
      acc_len -= bits;
      std::uint32_t w = (acc >> acc_len) & mask1;
      if (w == mask2) return 0;  // -2^(bits-1) is never produced
      // This sign-extends the field. For example, with bits = 5, w = 29 has bit 16 set, so the
      // value is 29 - 31 - 1 = -3.
      int val = (w & mask2) ? static_cast<int>(w) - static_cast<int>(mask1) - 1 : static_cast<int>(w);
      x[u++] = static_cast<std::int8_t>(val);
    }
  }
  if ((acc & ((std::uint32_t{1} << acc_len) - 1)) != 0) return 0;
  return in_len;
}

// Each coefficient is written as a sign bit, the low 7 bits of |x|, and then the high part in
// unary: w zeros followed by a one. For example, -300 = -(2·128 + 44) becomes 1, 0101100, 001. At
// most 16 unary bits plus 8 bits, added to fewer than 8 pending bits, fit in acc.
std::size_t comp_encode(std::uint8_t* out, std::size_t max_out, const std::int16_t* x) {
  for (std::size_t u = 0; u < kN; u++) {
    if (x[u] < -2047 || x[u] > 2047) return 0;
  }
  std::uint32_t acc = 0;
  unsigned acc_len = 0;
  std::size_t v = 0;
  for (std::size_t u = 0; u < kN; u++) {
    acc <<= 1;
    int t = x[u];
    if (t < 0) {
      t = -t;
      acc |= 1;
    }
    auto w = static_cast<unsigned>(t);
    acc <<= 7;
    acc |= w & 127u;
    w >>= 7;
    acc_len += 8;
    acc <<= (w + 1);
    acc |= 1;
    acc_len += w + 1;
    while (acc_len >= 8) {
      acc_len -= 8;
      // Returning 0 when the buffer is full is what makes SigningKey::sign draw a new s2.
      if (v >= max_out) return 0;
      out[v++] = static_cast<std::uint8_t>(acc >> acc_len);
    }
  }
  if (acc_len > 0) {
    if (v >= max_out) return 0;
    out[v++] = static_cast<std::uint8_t>(acc << (8 - acc_len));
  }
  return v;
}

std::size_t comp_decode(std::int16_t* x, const std::uint8_t* in, std::size_t max_in) {
  std::uint32_t acc = 0;
  unsigned acc_len = 0;
  std::size_t v = 0;
  for (std::size_t u = 0; u < kN; u++) {
    if (v >= max_in) return 0;
    acc = (acc << 8) | in[v++];
    // acc_len is not advanced here: b's low 8 bits are the next 8 unread bits. Those become the
    // sign and the low magnitude, while acc_len leftover bits remain for the unary part.
    unsigned b = acc >> acc_len;
    unsigned s = b & 128;
    unsigned m = b & 127;
    for (;;) {
      if (acc_len == 0) {
        if (v >= max_in) return 0;
        acc = (acc << 8) | in[v++];
        acc_len = 8;
      }
      acc_len--;
      if (((acc >> acc_len) & 1) != 0) break;
      m += 128;
      // Allowing at most 15 zeros bounds the magnitude to 2047, which matches the encoder. It also
      // stops a run of zero bytes from being read forever.
      if (m > 2047) return 0;
    }
    if (s && m == 0) return 0;  // "-0" has no place in a canonical encoding
    x[u] = static_cast<std::int16_t>(s ? -static_cast<int>(m) : static_cast<int>(m));
  }
  if ((acc & ((1u << acc_len) - 1u)) != 0) return 0;
  // The function returns the number of bytes consumed, which VerifyingKey::verify requires to
  // equal the whole input.
  return v;
}

}  // namespace veko::falcon
