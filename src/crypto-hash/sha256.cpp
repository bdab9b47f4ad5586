/*
 * Computes SHA-256 and HMAC-SHA256. Sha256 gathers input into 64-byte blocks and passes whole
 * blocks to sha256_compress, which uses resolve_path to pick either the SHA-extension routine or
 * the portable one. That choice lives in the shared atomic g_path: it is filled on the first
 * compression and can be overridden by sha256_force_path and sha256_reset_path. finalize pads a
 * copy of the state, and hmac_sha256 builds its inner and outer hashes from two Sha256 instances.
 * Schedules, padding and temporary state are wiped with secure_wipe after use.
 */
#include "crypto-hash/sha256.hpp"

#include <atomic>
#include <bit>
#include <cstring>

#include "common/secure.hpp"

#if defined(__x86_64__) || defined(__i386__)
// Marks builds where the CPUID probe and the intrinsic routine are compiled; elsewhere only the
// portable path exists.
#define VEKO_SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace veko {
namespace {

// Round constants, one per round index. The 16-byte alignment is required because compress_sha_ext
// reads them four at a time with the aligned _mm_load_si128.
alignas(16) constexpr std::uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// 255 = not yet known, 1 = SHA extensions, 0 = portable. Threads racing on the first call all store
// the same answer, so relaxed ordering is enough.
constexpr std::uint8_t kUnknown = 255;
std::atomic<std::uint8_t> g_path{kUnknown};

// Reads four bytes as a big-endian word, whatever the host byte order.
inline std::uint32_t load_be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

inline std::uint32_t big_sigma0(std::uint32_t x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
inline std::uint32_t big_sigma1(std::uint32_t x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
inline std::uint32_t small_sigma0(std::uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
inline std::uint32_t small_sigma1(std::uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }
inline std::uint32_t ch(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) ^ (~x & z); }
inline std::uint32_t maj(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) ^ (x & z) ^ (y & z); }

// One round; the caller rotates the roles of the eight variables instead of moving values.
#define VEKO_SHA256_ROUND(a, b, c, d, e, f, g, h, i)                      \
  do {                                                                    \
    const std::uint32_t t1 = h + big_sigma1(e) + ch(e, f, g) + kK[i] + w[i]; \
    const std::uint32_t t2 = big_sigma0(a) + maj(a, b, c);                \
    d += t1;                                                              \
    h = t1 + t2;                                                          \
  } while (0)

// Expands each block's 16 words into the full 64-word schedule, runs 64 rounds on copies of the
// state and adds them back. It does this block after block, so n blocks in one call give the same
// state as n single-block calls.
void compress_portable(Sha256State& state, const std::uint8_t* blocks, std::uint64_t n) {
  std::uint32_t w[64];
  for (std::uint64_t blk = 0; blk < n; ++blk) {
    const std::uint8_t* p = blocks + 64 * blk;
    for (int t = 0; t < 16; ++t) w[t] = load_be32(p + 4 * t);
    for (int t = 16; t < 64; ++t) w[t] = small_sigma1(w[t - 2]) + w[t - 7] + small_sigma0(w[t - 15]) + w[t - 16];
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 8
    // Eight rounds per pass: each round shifts the variable roles by one place, so after eight the
    // names line up with a..h again and the next pass can repeat the same call pattern.
    for (int i = 0; i < 64; i += 8) {
      VEKO_SHA256_ROUND(a, b, c, d, e, f, g, h, i);
      VEKO_SHA256_ROUND(h, a, b, c, d, e, f, g, i + 1);
      VEKO_SHA256_ROUND(g, h, a, b, c, d, e, f, i + 2);
      VEKO_SHA256_ROUND(f, g, h, a, b, c, d, e, i + 3);
      VEKO_SHA256_ROUND(e, f, g, h, a, b, c, d, i + 4);
      VEKO_SHA256_ROUND(d, e, f, g, h, a, b, c, i + 5);
      VEKO_SHA256_ROUND(c, d, e, f, g, h, a, b, i + 6);
      VEKO_SHA256_ROUND(b, c, d, e, f, g, h, a, i + 7);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
  // HMAC runs key-derived blocks through here.
  secure_wipe(w, sizeof(w));
}

#undef VEKO_SHA256_ROUND

#ifdef VEKO_SHA256_X86

bool cpu_has_sha_extensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Leaf 1 reports SSE2 in EDX bit 26 and SSSE3 and SSE4.1 in ECX bits 9 and 19. A processor that
  // does not support a leaf is treated as lacking the extensions.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool sse2 = (d >> 26) & 1, ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  // Leaf 7, subleaf 0, EBX bit 29 is the SHA extensions flag.
  const bool sha = (b >> 29) & 1;
  return sse2 && ssse3 && sse41 && sha;
}

// SHA256RNDS2 works on the state split as (A, B, E, F) and (C, D, G, H), highest lane first; each
// call does two rounds, and the register that held (A, B, E, F) becomes the next (C, D, G, H), so two
// calls bring both back to their roles.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_ext(Sha256State& state, const std::uint8_t* blocks,
                                                                   std::uint64_t n) {
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  const __m128i badc = _mm_shuffle_epi32(dcba, 0xB1);       // lanes b, a, d, c
  hgfe = _mm_shuffle_epi32(hgfe, 0x1B);                      // lanes h, g, f, e
  __m128i abef = _mm_alignr_epi8(badc, hgfe, 8);             // lanes f, e, b, a
  __m128i cdgh = _mm_blend_epi16(hgfe, badc, 0xF0);          // lanes h, g, d, c

  for (std::uint64_t blk = 0; blk < n; ++blk) {
    const std::uint8_t* p = blocks + 64 * blk;
    const __m128i abef_in = abef, cdgh_in = cdgh;
    __m128i m[4];
    for (int i = 0; i < 4; ++i)
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), bswap);
#pragma GCC unroll 16
    // Each pass does four rounds, using message words 4g..4g+3 from m[g & 3] plus the matching
    // four constants, so sixteen passes cover all 64 rounds.
    for (int g = 0; g < 16; ++g) {
      __m128i wk = _mm_add_epi32(m[g & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(&kK[4 * g])));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      // SHA256RNDS2 takes its two message-plus-constant words from the low lanes, so the upper
      // pair is moved down for the second call.
      wk = _mm_shuffle_epi32(wk, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
      // The last schedule words, 60..63, are produced at g = 11 and consumed at g = 15, so passes
      // 12 to 15 compute nothing new. For example, g = 0 overwrites m[0] with words 16..19, which
      // pass 4 reads.
      if (g < 12) {
        // Words 4g+16 .. 4g+19 replace words 4g .. 4g+3 in the rolling window.
        __m128i t = _mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]);
        t = _mm_add_epi32(t, _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4));
        m[g & 3] = _mm_sha256msg2_epu32(t, m[(g + 3) & 3]);
      }
    }
    // Feed-forward: the block's result is added to the state the block started from.
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
    for (auto& v : m) v = _mm_setzero_si128();
  }

  const __m128i a_b_e_f = _mm_shuffle_epi32(abef, 0x1B);    // lanes a, b, e, f
  const __m128i g_h_c_d = _mm_shuffle_epi32(cdgh, 0xB1);    // lanes g, h, c, d
  dcba = _mm_blend_epi16(a_b_e_f, g_h_c_d, 0xF0);           // lanes a, b, c, d
  hgfe = _mm_alignr_epi8(g_h_c_d, a_b_e_f, 8);              // lanes e, f, g, h
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), hgfe);
}

#else

bool cpu_has_sha_extensions() { return false; }

#endif

Sha256Path resolve_path() {
  // Probes CPUID only while the byte is unknown. Later calls read the cached 0 or 1, or whatever
  // sha256_force_path stored.
  std::uint8_t v = g_path.load(std::memory_order_relaxed);
  if (v == kUnknown) {
    v = cpu_has_sha_extensions() ? 1 : 0;
    g_path.store(v, std::memory_order_relaxed);
  }
  return v == 1 ? Sha256Path::kShaExtensions : Sha256Path::kPortable;
}

}  // namespace

void sha256_compress(Sha256State& state, const std::uint8_t* blocks, std::uint64_t n) {
  // Returning before resolve_path means an empty call neither probes the processor nor reads the
  // blocks pointer.
  if (n == 0) return;
#ifdef VEKO_SHA256_X86
  if (resolve_path() == Sha256Path::kShaExtensions) {
    compress_sha_ext(state, blocks, n);
    return;
  }
#endif
  compress_portable(state, blocks, n);
}

bool sha256_cpu_has_sha_extensions() { return cpu_has_sha_extensions(); }

Sha256Path sha256_active_path() { return resolve_path(); }

bool sha256_force_path(Sha256Path path) {
  // Forcing kPortable always succeeds. Forcing the extensions is checked against the processor
  // itself, not against the cached byte.
  if (path == Sha256Path::kShaExtensions && !cpu_has_sha_extensions()) return false;
  g_path.store(static_cast<std::uint8_t>(path), std::memory_order_relaxed);
  return true;
}

// Sets kUnknown so that the next sha256_compress or sha256_active_path call probes again.
void sha256_reset_path() { g_path.store(kUnknown, std::memory_order_relaxed); }

// Wipes the chaining state and the buffered bytes. Sha256 is copyable, so each copy wipes its own.
Sha256::~Sha256() {
  secure_wipe(h_.data(), sizeof(h_));
  secure_wipe(buf_, sizeof(buf_));
}

// Tops up a partial block first, then compresses every whole block straight from the caller's data
// and keeps the remainder of 0 to 63 bytes in buf_, so buffered_ stays below 64 between calls.
// Example: with 10 bytes buffered and 150 new, 54 complete the block, one whole block of the
// remaining 96 is compressed directly, and 32 are buffered.
Sha256& Sha256::update(ByteSpan data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // An empty span may carry a null pointer, which memcpy must never be given.
  if (n == 0) return *this;
  if (buffered_ > 0) {
    const std::size_t take = std::min(n, 64 - buffered_);
    std::memcpy(buf_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    // Not enough to complete the block: the bytes stay buffered and nothing is compressed.
    if (buffered_ < 64) return *this;
    sha256_compress(h_, buf_, 1);
    ++blocks_;
    buffered_ = 0;
  }
  const std::size_t whole = n / 64;
  sha256_compress(h_, p, whole);
  blocks_ += whole;
  p += 64 * whole;
  n -= 64 * whole;
  std::memcpy(buf_, p, n);
  buffered_ = n;
  return *this;
}

// Pads a copy of the state, so the object is left unchanged and update can continue after
// finalize.
ByteArray<32> Sha256::finalize() const {
  Sha256State h = h_;
  std::uint8_t tail[128] = {};
  std::memcpy(tail, buf_, buffered_);
  tail[buffered_] = 0x80;
  // 55 bytes or fewer leave room for the 8-byte length in the same block; 56 or more need a second.
  const std::size_t tail_blocks = buffered_ <= 55 ? 1 : 2;
  // Total message length in bits, written big-endian into the last eight bytes of the final tail
  // block. For example, "abc" gives buffered_ 3, one tail block, and the value 24 in tail[63].
  const std::uint64_t bits = (blocks_ * 64 + buffered_) * 8;
  for (int i = 0; i < 8; ++i) tail[64 * tail_blocks - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  sha256_compress(h, tail, tail_blocks);
  ByteArray<32> out;
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(h[i] >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(h[i] >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(h[i] >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(h[i]);
  }
  secure_wipe(tail, sizeof(tail));
  secure_wipe(h.data(), sizeof(h));
  return out;
}

ByteArray<32> sha256(ByteSpan data) { return Sha256().update(data).finalize(); }

// Keys up to 64 bytes are copied as they are; longer keys are replaced by their 32-byte digest. An
// empty key skips the memcpy because its data pointer may be null.
ByteArray<32> hmac_sha256(ByteSpan key, ByteSpan message) {
  SecretArray<64> k;
  if (key.size() > 64) {
    SecretArray<32> hashed;
    hashed.bytes = sha256(key);
    std::memcpy(k.data(), hashed.data(), 32);
  } else if (!key.empty()) {
    std::memcpy(k.data(), key.data(), key.size());
  }
  SecretArray<64> pad;
  // The inner hash covers the key XORed byte by byte with 0x36, followed by the message. pad is
  // then reused for the outer key with 0x5c, which is hashed ahead of the inner digest.
  for (int i = 0; i < 64; ++i) pad.bytes[i] = k.bytes[i] ^ 0x36;
  SecretArray<32> inner;
  inner.bytes = Sha256().update(pad.span()).update(message).finalize();
  for (int i = 0; i < 64; ++i) pad.bytes[i] = k.bytes[i] ^ 0x5c;
  return Sha256().update(pad.span()).update(inner.span()).finalize();
}

}  // namespace veko
