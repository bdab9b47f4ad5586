// Inner Merkle nodes sixteen at a time. node(a, b) is the tagged hash of a || b: BLAKE3 over 155
// bytes (the tag's length as 8 little-endian bytes, the 19-byte tag, a, b), which is one chunk of
// three blocks whose last is compressed as the root, and whose first 64 output bytes are that
// compression's whole output. The nodes of one level are independent, so each BLAKE3 state word
// below holds the same word of sixteen different nodes, one per lane, and one pass of the
// compression function serves all of them. The compiler builds the function once per instruction
// set (AVX-512, AVX2, baseline on x86-64) and the loader picks the one the processor runs.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/le_codec.hpp"
#include "crypto-hash/merkle.hpp"

namespace veko {
namespace {

constexpr std::size_t kLanes = 16;
using Lanes = std::uint32_t __attribute__((vector_size(4 * kLanes)));

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kRoot = 8;

// The message bytes of one node: 8 + 19 + 128 = 155, in three blocks, the last zero-padded.
constexpr std::size_t kPrefixLen = 8 + kMerkleNodeTag.size();
constexpr std::size_t kInputLen = kPrefixLen + 2 * Hash512::kSize;
constexpr std::size_t kBlocks = 3;
constexpr std::uint32_t kLastBlockLen = kInputLen - 2 * 64;
static_assert(kInputLen > 128 && kInputLen <= 192);

// Vectors are only passed by reference: by value, their calling convention would depend on the
// instruction set each copy of node_lanes is built for.
[[gnu::always_inline]] inline void rotate_right(Lanes& x, int n) { x = (x >> n) | (x << (32 - n)); }

// The quarter-round G, in its two halves: each adds a message word and rotates by its own pair.
[[gnu::always_inline]] inline void g_half(Lanes* v, int a, int b, int c, int d, const Lanes& m, int r1, int r2) {
  v[a] = v[a] + v[b] + m;
  v[d] = v[d] ^ v[a];
  rotate_right(v[d], r1);
  v[c] = v[c] + v[d];
  v[b] = v[b] ^ v[c];
  rotate_right(v[b], r2);
}

[[gnu::always_inline]] inline void g(Lanes* v, int a, int b, int c, int d, const Lanes& mx, const Lanes& my) {
  g_half(v, a, b, c, d, mx, 16, 12);
  g_half(v, a, b, c, d, my, 8, 7);
}

// One compression of every lane: chaining value cv, message m, counter 0. On return v holds the
// state after the seven rounds (not yet folded with cv).
[[gnu::always_inline]] inline void compress(const Lanes* cv, const Lanes* m_in, std::uint32_t block_len,
                                            std::uint32_t flags, Lanes* v) {
  Lanes m[16];
  for (int i = 0; i < 16; ++i) m[i] = m_in[i];
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  for (int i = 0; i < 4; ++i) v[8 + i] = Lanes{} + kIv[i];
  v[12] = Lanes{};
  v[13] = Lanes{};
  v[14] = Lanes{} + block_len;
  v[15] = Lanes{} + flags;
  for (int round = 0; round < 7; ++round) {
    g(v, 0, 4, 8, 12, m[0], m[1]);
    g(v, 1, 5, 9, 13, m[2], m[3]);
    g(v, 2, 6, 10, 14, m[4], m[5]);
    g(v, 3, 7, 11, 15, m[6], m[7]);
    g(v, 0, 5, 10, 15, m[8], m[9]);
    g(v, 1, 6, 11, 12, m[10], m[11]);
    g(v, 2, 7, 8, 13, m[12], m[13]);
    g(v, 3, 4, 9, 14, m[14], m[15]);
    if (round == 6) break;
    Lanes permuted[16];
    for (int i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
    for (int i = 0; i < 16; ++i) m[i] = permuted[i];
  }
}

// Up to kLanes nodes: parents[i] = node(children[2i], children[2i + 1]) for i < count. Every child
// is read before any parent is written, so parents may overwrite the front of children.
// Not under ThreadSanitizer: its runtime is not set up yet when the clones' resolver runs at load,
// which then crashes; the portable clone computes the same parents.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define VEKO_NODE_LANES_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VEKO_NODE_LANES_CLONES
#endif

VEKO_NODE_LANES_CLONES void node_lanes(const Hash512* children, std::size_t count, Hash512* parents) {
  // The message words, block by block, lane by lane. An unused lane repeats the first node.
  alignas(64) std::uint8_t input[kLanes][kBlocks * 64] = {};
  std::uint8_t prefix[kPrefixLen];
  store_le64(prefix, kMerkleNodeTag.size());
  std::memcpy(prefix + 8, kMerkleNodeTag.data(), kMerkleNodeTag.size());
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    const std::size_t node = lane < count ? lane : 0;
    std::memcpy(input[lane], prefix, kPrefixLen);
    std::memcpy(input[lane] + kPrefixLen, children[2 * node].bytes.data(), Hash512::kSize);
    std::memcpy(input[lane] + kPrefixLen + Hash512::kSize, children[2 * node + 1].bytes.data(), Hash512::kSize);
  }
  Lanes m[kBlocks][16];
  for (std::size_t block = 0; block < kBlocks; ++block) {
    for (std::size_t word = 0; word < 16; ++word) {
      Lanes w;
      for (std::size_t lane = 0; lane < kLanes; ++lane) w[lane] = load_le32(input[lane] + 64 * block + 4 * word);
      m[block][word] = w;
    }
  }

  Lanes cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = Lanes{} + kIv[i];
  Lanes v[16];
  compress(cv, m[0], 64, kChunkStart, v);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
  compress(cv, m[1], 64, 0, v);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
  compress(cv, m[2], kLastBlockLen, kChunkEnd | kRoot, v);
  Lanes out[16];
  for (int i = 0; i < 8; ++i) {
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
  for (std::size_t lane = 0; lane < count; ++lane) {
    for (int i = 0; i < 16; ++i) store_le32(parents[lane].bytes.data() + 4 * i, out[i][lane]);
  }
}

}  // namespace

void merkle_nodes(const Hash512* children, std::size_t count, Hash512* parents) {
  for (std::size_t done = 0; done < count; done += kLanes) {
    node_lanes(children + 2 * done, std::min(kLanes, count - done), parents + done);
  }
}

}  // namespace veko
