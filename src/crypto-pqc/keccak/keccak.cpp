#include "crypto-pqc/keccak/keccak.hpp"

#include <cstring>

#include "common/secure.hpp"

namespace veko {
namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

inline std::uint64_t rotl(std::uint64_t x, unsigned n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

}  // namespace

// Lanes live in 25 local variables (index x + 5y) so that the compiler keeps them in registers as far
// as it can; each round is written out: theta, rho and pi into b.., chi back into a.., iota.
void keccak_f1600(std::array<std::uint64_t, 25>& st) {
  std::uint64_t a00 = st[0], a01 = st[1], a02 = st[2], a03 = st[3], a04 = st[4];
  std::uint64_t a05 = st[5], a06 = st[6], a07 = st[7], a08 = st[8], a09 = st[9];
  std::uint64_t a10 = st[10], a11 = st[11], a12 = st[12], a13 = st[13], a14 = st[14];
  std::uint64_t a15 = st[15], a16 = st[16], a17 = st[17], a18 = st[18], a19 = st[19];
  std::uint64_t a20 = st[20], a21 = st[21], a22 = st[22], a23 = st[23], a24 = st[24];
  for (int round = 0; round < 24; ++round) {
    // theta
    const std::uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    const std::uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    const std::uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    const std::uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    const std::uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    const std::uint64_t d0 = c4 ^ rotl(c1, 1), d1 = c0 ^ rotl(c2, 1), d2 = c1 ^ rotl(c3, 1);
    const std::uint64_t d3 = c2 ^ rotl(c4, 1), d4 = c3 ^ rotl(c0, 1);
    // rho and pi: lane (x, y) moves to (y, 2x + 3y) rotated by its offset.
    const std::uint64_t b00 = a00 ^ d0;
    const std::uint64_t b10 = rotl(a01 ^ d1, 1);
    const std::uint64_t b20 = rotl(a02 ^ d2, 62);
    const std::uint64_t b05 = rotl(a03 ^ d3, 28);
    const std::uint64_t b15 = rotl(a04 ^ d4, 27);
    const std::uint64_t b16 = rotl(a05 ^ d0, 36);
    const std::uint64_t b01 = rotl(a06 ^ d1, 44);
    const std::uint64_t b11 = rotl(a07 ^ d2, 6);
    const std::uint64_t b21 = rotl(a08 ^ d3, 55);
    const std::uint64_t b06 = rotl(a09 ^ d4, 20);
    const std::uint64_t b07 = rotl(a10 ^ d0, 3);
    const std::uint64_t b17 = rotl(a11 ^ d1, 10);
    const std::uint64_t b02 = rotl(a12 ^ d2, 43);
    const std::uint64_t b12 = rotl(a13 ^ d3, 25);
    const std::uint64_t b22 = rotl(a14 ^ d4, 39);
    const std::uint64_t b23 = rotl(a15 ^ d0, 41);
    const std::uint64_t b08 = rotl(a16 ^ d1, 45);
    const std::uint64_t b18 = rotl(a17 ^ d2, 15);
    const std::uint64_t b03 = rotl(a18 ^ d3, 21);
    const std::uint64_t b13 = rotl(a19 ^ d4, 8);
    const std::uint64_t b14 = rotl(a20 ^ d0, 18);
    const std::uint64_t b24 = rotl(a21 ^ d1, 2);
    const std::uint64_t b09 = rotl(a22 ^ d2, 61);
    const std::uint64_t b19 = rotl(a23 ^ d3, 56);
    const std::uint64_t b04 = rotl(a24 ^ d4, 14);
    // chi, row by row
    a00 = b00 ^ (~b01 & b02);
    a01 = b01 ^ (~b02 & b03);
    a02 = b02 ^ (~b03 & b04);
    a03 = b03 ^ (~b04 & b00);
    a04 = b04 ^ (~b00 & b01);
    a05 = b05 ^ (~b06 & b07);
    a06 = b06 ^ (~b07 & b08);
    a07 = b07 ^ (~b08 & b09);
    a08 = b08 ^ (~b09 & b05);
    a09 = b09 ^ (~b05 & b06);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
    // iota
    a00 ^= kRoundConstants[round];
  }
  st[0] = a00, st[1] = a01, st[2] = a02, st[3] = a03, st[4] = a04;
  st[5] = a05, st[6] = a06, st[7] = a07, st[8] = a08, st[9] = a09;
  st[10] = a10, st[11] = a11, st[12] = a12, st[13] = a13, st[14] = a14;
  st[15] = a15, st[16] = a16, st[17] = a17, st[18] = a18, st[19] = a19;
  st[20] = a20, st[21] = a21, st[22] = a22, st[23] = a23, st[24] = a24;
}

KeccakSponge::~KeccakSponge() { secure_wipe(s_.data(), sizeof(s_)); }

void KeccakSponge::reset() {
  secure_wipe(s_.data(), sizeof(s_));
  pos_ = 0;
  squeezing_ = false;
}

KeccakSponge& KeccakSponge::absorb(ByteSpan data) {
  if (squeezing_) return *this;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // Finish a partial block byte by byte.
  while (n > 0 && pos_ != 0) {
    s_[pos_ / 8] ^= static_cast<std::uint64_t>(*p++) << (8 * (pos_ % 8));
    --n;
    if (++pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
  }
  // Whole blocks a lane at a time.
  while (n >= rate_) {
    for (std::size_t i = 0; i < rate_ / 8; ++i) s_[i] ^= load_le64(p + 8 * i);
    keccak_f1600(s_);
    p += rate_;
    n -= rate_;
  }
  for (std::size_t i = 0; i < n; ++i) {
    s_[pos_ / 8] ^= static_cast<std::uint64_t>(p[i]) << (8 * (pos_ % 8));
    ++pos_;
  }
  return *this;
}

void KeccakSponge::finish_absorb() {
  s_[pos_ / 8] ^= static_cast<std::uint64_t>(domain_) << (8 * (pos_ % 8));
  s_[(rate_ - 1) / 8] ^= static_cast<std::uint64_t>(0x80) << (8 * ((rate_ - 1) % 8));
  keccak_f1600(s_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(MutableByteSpan out) {
  if (!squeezing_) finish_absorb();
  std::uint8_t* o = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    if (pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
    if (pos_ % 8 == 0 && n >= 8 && rate_ - pos_ >= 8) {
      store_le64(o, s_[pos_ / 8]);
      o += 8;
      n -= 8;
      pos_ += 8;
      continue;
    }
    *o++ = static_cast<std::uint8_t>(s_[pos_ / 8] >> (8 * (pos_ % 8)));
    --n;
    ++pos_;
  }
}

void KeccakSponge::squeeze_blocks(std::uint8_t* out, std::size_t blocks) {
  if (!squeezing_) finish_absorb();
  if (pos_ != 0 && pos_ != rate_) {  // keep the stream continuous after a partial squeeze
    squeeze(MutableByteSpan(out, blocks * rate_));
    return;
  }
  // The permutation runs only when the next block is wanted, never after the last one.
  for (std::size_t b = 0; b < blocks; ++b) {
    if (pos_ == rate_) keccak_f1600(s_);
    for (std::size_t i = 0; i < rate_ / 8; ++i) store_le64(out + 8 * i, s_[i]);
    out += rate_;
    pos_ = rate_;
  }
}

void shake128(ByteSpan in, MutableByteSpan out) {
  Shake128 s;
  s.absorb(in);
  s.squeeze(out);
}

void shake256(ByteSpan in, MutableByteSpan out) {
  Shake256 s;
  s.absorb(in);
  s.squeeze(out);
}

ByteArray<32> sha3_256(ByteSpan in) {
  KeccakSponge s(136, 0x06);
  s.absorb(in);
  ByteArray<32> out;
  s.squeeze(out);
  return out;
}

ByteArray<64> sha3_512(ByteSpan in) {
  KeccakSponge s(72, 0x06);
  s.absorb(in);
  ByteArray<64> out;
  s.squeeze(out);
  return out;
}

}  // namespace veko
