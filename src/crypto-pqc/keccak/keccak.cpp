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

void keccak_f1600(std::array<std::uint64_t, 25>& st) {
  std::uint64_t a[25];
  std::memcpy(a, st.data(), sizeof(a));
  for (int round = 0; round < 24; ++round) {
    // theta
    std::uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
    std::uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
    std::uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
    std::uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
    std::uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
    std::uint64_t d0 = c4 ^ rotl(c1, 1), d1 = c0 ^ rotl(c2, 1), d2 = c1 ^ rotl(c3, 1);
    std::uint64_t d3 = c2 ^ rotl(c4, 1), d4 = c3 ^ rotl(c0, 1);
    for (int y = 0; y < 25; y += 5) {
      a[y] ^= d0;
      a[y + 1] ^= d1;
      a[y + 2] ^= d2;
      a[y + 3] ^= d3;
      a[y + 4] ^= d4;
    }
    // rho and pi: b[y][2x+3y] = rot(a[x][y], r[x][y]), lane index x + 5y
    std::uint64_t b[25];
    b[0] = a[0];
    b[10] = rotl(a[1], 1);
    b[20] = rotl(a[2], 62);
    b[5] = rotl(a[3], 28);
    b[15] = rotl(a[4], 27);
    b[16] = rotl(a[5], 36);
    b[1] = rotl(a[6], 44);
    b[11] = rotl(a[7], 6);
    b[21] = rotl(a[8], 55);
    b[6] = rotl(a[9], 20);
    b[7] = rotl(a[10], 3);
    b[17] = rotl(a[11], 10);
    b[2] = rotl(a[12], 43);
    b[12] = rotl(a[13], 25);
    b[22] = rotl(a[14], 39);
    b[23] = rotl(a[15], 41);
    b[8] = rotl(a[16], 45);
    b[18] = rotl(a[17], 15);
    b[3] = rotl(a[18], 21);
    b[13] = rotl(a[19], 8);
    b[14] = rotl(a[20], 18);
    b[24] = rotl(a[21], 2);
    b[9] = rotl(a[22], 61);
    b[19] = rotl(a[23], 56);
    b[4] = rotl(a[24], 14);
    // chi
    for (int y = 0; y < 25; y += 5) {
      for (int x = 0; x < 5; ++x) a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    }
    // iota
    a[0] ^= kRoundConstants[round];
  }
  std::memcpy(st.data(), a, sizeof(a));
  secure_wipe(a, sizeof(a));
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
  if (pos_ != 0) {  // keep the stream continuous after a partial squeeze
    squeeze(MutableByteSpan(out, blocks * rate_));
    return;
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < rate_ / 8; ++i) store_le64(out + 8 * i, s_[i]);
    out += rate_;
    keccak_f1600(s_);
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
