// Golden values from an independent SHA-3 implementation (Python's hashlib) over inputs of byte
// (7i + 1) mod 256; lengths straddle the SHA3-256/SHAKE256 rate (136) and the SHAKE128 rate (168).
#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "crypto-pqc/keccak/keccak.hpp"

namespace veko {
namespace {

Bytes input(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + 1) % 256);
  return b;
}

struct Golden {
  std::size_t len;
  std::string_view sha3_256, sha3_512_prefix, shake128_tail, shake256_tail;
};
// shake128_tail: last 20 bytes of a 400-byte output; shake256_tail: last 20 bytes of 300 bytes.
constexpr Golden kGolden[] = {
    {0, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a", "a69f73cca23a9ac5c8b567dc185a756e",
     "1dd0b5e9d83c6d5e8ce803aa62b8d654db53d09b", "ed96d477ff96390bf9a66d1368b208e21f7c10d0"},
    {1, "2767f15c8af2f2c7225d5273fdd683edc714110a987d1054697c348aed4e6cc7", "c46af35fa4594a247543c33e52e17572",
     "675e764f4c9519ac74cb8267a3d94863ee5224d9", "af5b146dded6975a7b54eed7ab726f367c5e0632"},
    {135, "64ccd300c1cf3d3846046bd588a1613e5ba619c09d45d4b7cc9afa093af29e19", "3c1ac541af927d906b5b722ecac3ad4f",
     "77f0acf0b7b24ccddd163c94e9986336c30f586c", "5cb88464a90a73ae44525772c622a6bfb80378e0"},
    {136, "f106d1024a855c6a20d300bb53ec5472a1bae126fa630fee78219b51add7d768", "9be60e628febae576dd2cddb3ea62ab4",
     "47cd5754803e015c28590e15a6d316574d37d492", "47ff45b039c62bd99bd108f206e2e184b94805e9"},
    {137, "fa4d0b0141ec2c69a5dc314ed611a0819b920e95d13d586df89f370809e9465a", "844664dcf5f70b68e5ea229db10a24d2",
     "f2bd5c733acf2176a05543238e05dc3b106191b6", "e9654fc7cf0a4f0f220aa51d1396cbabc3e1e973"},
    {168, "540e671ba7be531582a34cc35331c4c18ff0d51e6320c1099f627b086e580780", "b5068a39e88a3558741b2a7ac4a714c2",
     "aa69a9e11eccbff423a49a6c83cce8091c40d537", "ba956a599f0a45e4cb02f425b9c905c5cf1d19a9"},
    {300, "4d1a6b334c009ba6ef8abe2080f061eb62985e0f02c5863ccfe0cec88b4098ed", "30e1c7bcdcc6ab0ca45832021ab25ede",
     "45b28ec113bce13aa1b57920f071fbffce9c567b", "744248af1b0aaa4fe6f535cfb87f0e4aba9cd2a7"},
    {1000, "f52bb9a061de5033072addecb5d5087c4025b22d80f64829998ac8254f59fa81", "5a2579e04d14f237802922f8cbe47bcb",
     "2d8b3f0bdfb9a4e4e54cb09b48c6f651224f4d72", "1980cb1a5c692fc376f6f2f7e2df12704da3db18"},
};

TEST(Keccak, MatchesIndependentDigests) {
  for (const auto& g : kGolden) {
    SCOPED_TRACE(g.len);
    Bytes in = input(g.len);
    EXPECT_EQ(hex_encode(sha3_256(in)), g.sha3_256);
    // Only the first 16 digest bytes (32 hex characters) are compared.
    EXPECT_EQ(hex_encode(sha3_512(in)).substr(0, 32), g.sha3_512_prefix);
    Bytes out128(400), out256(300);
    shake128(in, out128);
    shake256(in, out256);
    // Both tails lie past two full blocks: SHAKE128 bytes 380-399 fall in the third 168-byte block
    // (from 336), SHAKE256 bytes 280-299 in the third 136-byte block (from 272), so the
    // squeeze-side permutations are checked.
    EXPECT_EQ(hex_encode(ByteSpan(out128).last(20)), g.shake128_tail);
    EXPECT_EQ(hex_encode(ByteSpan(out256).last(20)), g.shake256_tail);
  }
}

// Absorbing and squeezing in equal pieces must reproduce the one-shot 400-byte SHAKE128 output for
// a 1000-byte input.
TEST(Keccak, IncrementalAbsorbAndSqueezeEqualOneShot) {
  Bytes in = input(1000);
  Bytes want(400);
  shake128(in, want);
  // Pieces of 1 and 7 exercise the byte paths, 8 the whole-lane squeeze path, 168 one whole block
  // per absorb call, and 135 and 169 calls that straddle block boundaries.
  for (std::size_t piece : {1, 7, 8, 135, 168, 169}) {
    SCOPED_TRACE(piece);
    Shake128 s;
    for (std::size_t off = 0; off < in.size(); off += piece) {
      // min trims the final piece; with piece 7, 1000 = 142 * 7 + 6 leaves a last piece of 6
      // bytes.
      s.absorb(ByteSpan(in).subspan(off, std::min(piece, in.size() - off)));
    }
    Bytes got(400);
    for (std::size_t off = 0; off < got.size(); off += piece) {
      s.squeeze(MutableByteSpan(got).subspan(off, std::min(piece, got.size() - off)));
    }
    EXPECT_EQ(got, want);
  }
  // Whole-block squeezing continues the same stream.
  Shake128 s;
  s.absorb(in);
  // Two blocks are 336 bytes, leaving 64 for the ordinary squeeze.
  Bytes blocks(2 * Shake128::kRate);
  s.squeeze_blocks(blocks.data(), 2);
  Bytes rest(400 - blocks.size());
  s.squeeze(rest);
  append(blocks, rest);
  EXPECT_EQ(blocks, want);
  // One block at a time, and whole blocks after a partial squeeze.
  Shake128 t;
  t.absorb(in);
  Bytes got(400);
  t.squeeze_blocks(got.data(), 1);
  t.squeeze_blocks(got.data() + Shake128::kRate, 1);
  // Ten bytes leave pos_ at 10, so the next squeeze_blocks takes the squeeze fallback and its 168
  // bytes continue the stream at byte 346.
  t.squeeze(MutableByteSpan(got).subspan(2 * Shake128::kRate, 10));
  Bytes tail(Shake128::kRate);
  t.squeeze_blocks(tail.data(), 1);
  // Only 400 - 336 - 10 = 54 of those bytes are needed to complete the 400-byte reference.
  std::copy(tail.begin(), tail.begin() + (400 - 2 * Shake128::kRate - 10), got.begin() + 2 * Shake128::kRate + 10);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace veko
