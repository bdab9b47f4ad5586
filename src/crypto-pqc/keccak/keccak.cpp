/*
 * Computes the Keccak-f[1600] permutation over 25 little-endian 64-bit lanes and runs byte-level
 * sponges on it for SHAKE128, SHAKE256, SHA3-256 and SHA3-512. On x86-64, keccak_f1600 uses the
 * active PQC path to choose between a BMI-targeted copy and a plain copy of one shared round body.
 * A sponge XORs input into the first rate bytes of its state and permutes whenever a block fills.
 * Its first squeeze pads the input and switches the sponge to output until reset. pos_ serves both
 * phases: bytes taken into the current block, then bytes read from it.
 */
#include "crypto-pqc/keccak/keccak.hpp"

#include <bit>
#include <cstring>

#include "common/le_codec.hpp"
#include "common/secure.hpp"
#include "crypto-pqc/pqc_path.hpp"

namespace veko {
namespace {

// One constant per round, XORed into lane 0 only after chi; each pass uses index round in its
// first half and round + 1 in its second.
constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// The permutation body, compiled twice: for any x86-64, and with the BMI instructions (and-not and
// three-operand rotates) that the vector paths' processors all have. Same instructions' meaning,
// same result.
__attribute__((always_inline)) inline void keccak_rounds(std::array<std::uint64_t, 25>& st) {
  // Fully unrolled over the lanes, two rounds per pass so that the two lane sets swap roles
  // without copies; theta's column parities, rho, pi, chi and iota are fused per plane.
  std::uint64_t a00 = st[0], a01 = st[1], a02 = st[2], a03 = st[3], a04 = st[4],
                a05 = st[5], a06 = st[6], a07 = st[7], a08 = st[8], a09 = st[9],
                a10 = st[10], a11 = st[11], a12 = st[12], a13 = st[13], a14 = st[14],
                a15 = st[15], a16 = st[16], a17 = st[17], a18 = st[18], a19 = st[19],
                a20 = st[20], a21 = st[21], a22 = st[22], a23 = st[23], a24 = st[24];
  // Second lane set: each pass writes all of e from a, then all of a from e, so no lane is read
  // after it is overwritten.
  std::uint64_t e00, e01, e02, e03, e04,
                e05, e06, e07, e08, e09,
                e10, e11, e12, e13, e14,
                e15, e16, e17, e18, e19,
                e20, e21, e22, e23, e24;
  // c holds column parities, d the theta term per column (d_x = c_{x-1} ^ rotl(c_{x+1}, 1),
  // indices mod 5, e.g. d0 = c4 ^ rotl(c1, 1)), b the five rotated lanes feeding one output plane.
  std::uint64_t c0, c1, c2, c3, c4, d0, d1, d2, d3, d4, b0, b1, b2, b3, b4;
  // Twelve passes of two rounds make the 24 rounds; the even count leaves the result in a.
  for (int round = 0; round < 24; round += 2) {
    c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    d0 = c4 ^ std::rotl(c1, 1);
    d1 = c0 ^ std::rotl(c2, 1);
    d2 = c1 ^ std::rotl(c3, 1);
    d3 = c2 ^ std::rotl(c4, 1);
    d4 = c3 ^ std::rotl(c0, 1);
    b0 = a00 ^ d0;
    b1 = std::rotl(a06 ^ d1, 44);
    b2 = std::rotl(a12 ^ d2, 43);
    b3 = std::rotl(a18 ^ d3, 21);
    b4 = std::rotl(a24 ^ d4, 14);
    // Chi over one plane: output x is b_x ^ (~b_{x+1} & b_{x+2}), wrapping mod 5; b is then reused
    // for the next plane.
    e00 = b0 ^ (~b1 & b2);
    e01 = b1 ^ (~b2 & b3);
    e02 = b2 ^ (~b3 & b4);
    e03 = b3 ^ (~b4 & b0);
    e04 = b4 ^ (~b0 & b1);
    b0 = std::rotl(a03 ^ d3, 28);
    b1 = std::rotl(a09 ^ d4, 20);
    b2 = std::rotl(a10 ^ d0, 3);
    b3 = std::rotl(a16 ^ d1, 45);
    b4 = std::rotl(a22 ^ d2, 61);
    e05 = b0 ^ (~b1 & b2);
    e06 = b1 ^ (~b2 & b3);
    e07 = b2 ^ (~b3 & b4);
    e08 = b3 ^ (~b4 & b0);
    e09 = b4 ^ (~b0 & b1);
    b0 = std::rotl(a01 ^ d1, 1);
    b1 = std::rotl(a07 ^ d2, 6);
    b2 = std::rotl(a13 ^ d3, 25);
    b3 = std::rotl(a19 ^ d4, 8);
    b4 = std::rotl(a20 ^ d0, 18);
    e10 = b0 ^ (~b1 & b2);
    e11 = b1 ^ (~b2 & b3);
    e12 = b2 ^ (~b3 & b4);
    e13 = b3 ^ (~b4 & b0);
    e14 = b4 ^ (~b0 & b1);
    b0 = std::rotl(a04 ^ d4, 27);
    b1 = std::rotl(a05 ^ d0, 36);
    b2 = std::rotl(a11 ^ d1, 10);
    b3 = std::rotl(a17 ^ d2, 15);
    b4 = std::rotl(a23 ^ d3, 56);
    e15 = b0 ^ (~b1 & b2);
    e16 = b1 ^ (~b2 & b3);
    e17 = b2 ^ (~b3 & b4);
    e18 = b3 ^ (~b4 & b0);
    e19 = b4 ^ (~b0 & b1);
    b0 = std::rotl(a02 ^ d2, 62);
    b1 = std::rotl(a08 ^ d3, 55);
    b2 = std::rotl(a14 ^ d4, 39);
    b3 = std::rotl(a15 ^ d0, 41);
    b4 = std::rotl(a21 ^ d1, 2);
    e20 = b0 ^ (~b1 & b2);
    e21 = b1 ^ (~b2 & b3);
    e22 = b2 ^ (~b3 & b4);
    e23 = b3 ^ (~b4 & b0);
    e24 = b4 ^ (~b0 & b1);
    e00 ^= kRoundConstants[round];
    c0 = e00 ^ e05 ^ e10 ^ e15 ^ e20;
    c1 = e01 ^ e06 ^ e11 ^ e16 ^ e21;
    c2 = e02 ^ e07 ^ e12 ^ e17 ^ e22;
    c3 = e03 ^ e08 ^ e13 ^ e18 ^ e23;
    c4 = e04 ^ e09 ^ e14 ^ e19 ^ e24;
    d0 = c4 ^ std::rotl(c1, 1);
    d1 = c0 ^ std::rotl(c2, 1);
    d2 = c1 ^ std::rotl(c3, 1);
    d3 = c2 ^ std::rotl(c4, 1);
    d4 = c3 ^ std::rotl(c0, 1);
    b0 = e00 ^ d0;
    b1 = std::rotl(e06 ^ d1, 44);
    b2 = std::rotl(e12 ^ d2, 43);
    b3 = std::rotl(e18 ^ d3, 21);
    b4 = std::rotl(e24 ^ d4, 14);
    a00 = b0 ^ (~b1 & b2);
    a01 = b1 ^ (~b2 & b3);
    a02 = b2 ^ (~b3 & b4);
    a03 = b3 ^ (~b4 & b0);
    a04 = b4 ^ (~b0 & b1);
    b0 = std::rotl(e03 ^ d3, 28);
    b1 = std::rotl(e09 ^ d4, 20);
    b2 = std::rotl(e10 ^ d0, 3);
    b3 = std::rotl(e16 ^ d1, 45);
    b4 = std::rotl(e22 ^ d2, 61);
    a05 = b0 ^ (~b1 & b2);
    a06 = b1 ^ (~b2 & b3);
    a07 = b2 ^ (~b3 & b4);
    a08 = b3 ^ (~b4 & b0);
    a09 = b4 ^ (~b0 & b1);
    b0 = std::rotl(e01 ^ d1, 1);
    b1 = std::rotl(e07 ^ d2, 6);
    b2 = std::rotl(e13 ^ d3, 25);
    b3 = std::rotl(e19 ^ d4, 8);
    b4 = std::rotl(e20 ^ d0, 18);
    a10 = b0 ^ (~b1 & b2);
    a11 = b1 ^ (~b2 & b3);
    a12 = b2 ^ (~b3 & b4);
    a13 = b3 ^ (~b4 & b0);
    a14 = b4 ^ (~b0 & b1);
    b0 = std::rotl(e04 ^ d4, 27);
    b1 = std::rotl(e05 ^ d0, 36);
    b2 = std::rotl(e11 ^ d1, 10);
    b3 = std::rotl(e17 ^ d2, 15);
    b4 = std::rotl(e23 ^ d3, 56);
    a15 = b0 ^ (~b1 & b2);
    a16 = b1 ^ (~b2 & b3);
    a17 = b2 ^ (~b3 & b4);
    a18 = b3 ^ (~b4 & b0);
    a19 = b4 ^ (~b0 & b1);
    b0 = std::rotl(e02 ^ d2, 62);
    b1 = std::rotl(e08 ^ d3, 55);
    b2 = std::rotl(e14 ^ d4, 39);
    b3 = std::rotl(e15 ^ d0, 41);
    b4 = std::rotl(e21 ^ d1, 2);
    a20 = b0 ^ (~b1 & b2);
    a21 = b1 ^ (~b2 & b3);
    a22 = b2 ^ (~b3 & b4);
    a23 = b3 ^ (~b4 & b0);
    a24 = b4 ^ (~b0 & b1);
    a00 ^= kRoundConstants[round + 1];
  }
  st[0] = a00;
  st[1] = a01;
  st[2] = a02;
  st[3] = a03;
  st[4] = a04;
  st[5] = a05;
  st[6] = a06;
  st[7] = a07;
  st[8] = a08;
  st[9] = a09;
  st[10] = a10;
  st[11] = a11;
  st[12] = a12;
  st[13] = a13;
  st[14] = a14;
  st[15] = a15;
  st[16] = a16;
  st[17] = a17;
  st[18] = a18;
  st[19] = a19;
  st[20] = a20;
  st[21] = a21;
  st[22] = a22;
  st[23] = a23;
  st[24] = a24;
}

#if defined(__x86_64__)
// Calling the always-inline body from a BMI-targeted function gives a separate copy of the rounds
// that may use those instructions.
__attribute__((target("bmi,bmi2"))) void keccak_rounds_bmi(std::array<std::uint64_t, 25>& st) { keccak_rounds(st); }
#endif

}  // namespace

void keccak_f1600(std::array<std::uint64_t, 25>& st) {
#if defined(__x86_64__)
  // Every non-portable path takes the BMI copy; the portable path and non-x86-64 builds use the
  // plain body.
  if (pqc_active_path() != PqcPath::kPortable) return keccak_rounds_bmi(st);
#endif
  keccak_rounds(st);
}

KeccakSponge::~KeccakSponge() { secure_wipe(s_.data(), sizeof(s_)); }

void KeccakSponge::reset() {
  secure_wipe(s_.data(), sizeof(s_));
  pos_ = 0;
  squeezing_ = false;
}

// Three steps: top up a partly filled block, XOR whole blocks lane-wise, keep any remainder
// pending. On exit pos_ < rate_, because a filled block is permuted at once.
KeccakSponge& KeccakSponge::absorb(ByteSpan data) {
  if (squeezing_) return *this;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // Finish a partial block byte by byte.
  while (n > 0 && pos_ != 0) {
    // Block byte k goes into lane k / 8 at bit 8 * (k % 8), so lanes are little-endian; for pos_ =
    // 13 the byte is shifted 40 bits into s_[1].
    s_[pos_ / 8] ^= static_cast<std::uint64_t>(*p++) << (8 * (pos_ % 8));
    --n;
    if (++pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
  }
  // Whole blocks a lane at a time.
  while (n >= rate_) {
    // load_le64 uses the byte loop's order, so both paths place data identically; with the rates
    // used here (168, 136, 72) rate_ / 8 covers the whole block.
    for (std::size_t i = 0; i < rate_ / 8; ++i) s_[i] ^= load_le64(p + 8 * i);
    keccak_f1600(s_);
    p += rate_;
    n -= rate_;
  }
  // Reached with pos_ == 0 or n == 0, and n < rate_, so this tail never fills a block.
  for (std::size_t i = 0; i < n; ++i) {
    s_[pos_ / 8] ^= static_cast<std::uint64_t>(p[i]) << (8 * (pos_ % 8));
    ++pos_;
  }
  return *this;
}

void KeccakSponge::finish_absorb() {
  // The domain byte goes at the first free position and 0x80 into the last rate byte; when pos_ ==
  // rate_ - 1 both land in one byte, e.g. SHA3-256 with 135 pending gives 0x06 ^ 0x80 = 0x86 in
  // byte 7 of s_[16].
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
    // The permutation is deferred until more output is wanted, so a squeeze ending on a block
    // boundary leaves pos_ == rate_.
    if (pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
    // Whole-lane path when aligned on a lane with at least eight bytes wanted; otherwise single
    // bytes from the same little-endian position.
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
  // With pos_ == 0 each block is copied and then permuted, so pos_ stays 0 and a later squeeze
  // continues at the next block.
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
  // Rate 136 is 200 bytes minus twice the 32-byte digest; the digest fits in one block, so no
  // further permutation runs.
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
