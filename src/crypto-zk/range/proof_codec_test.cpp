// Byte forms of RangeProof and ExcessSignature.
#include <gtest/gtest.h>

#include "common/le_codec.hpp"
#include "crypto-zk/range/proof.hpp"

namespace veko {
namespace {

// A minimal inner proof with a 16-row trace, a 64-point FRI domain, recognisable root bytes and no
// openings. It is only for byte forms and is not meant to verify.
AirQuotientProof small_air() {
  AirQuotientProof a;
  a.trace_len = 16;
  a.trace_root.bytes.fill(1);
  a.quotient_root.bytes.fill(2);
  a.fri.domain_size = 64;
  return a;
}

TEST(RangeProofCodec, RoundTripDropsIgnoredTail) {
  RangeProof p;
  p.bits = 64;
  p.binding.bytes.fill(0x5A);
  p.proof = small_air();
  const Bytes bytes = p.encode();
  // Outer header of 72 bytes plus the inner encoding.
  ASSERT_EQ(bytes.size(), 72 + p.proof.encode().size());
  EXPECT_EQ(p.encoded_size(), bytes.size());
  Bytes with_tail = bytes;
  // Three trailing bytes must be ignored by decode and vanish on re-encode.
  with_tail.insert(with_tail.end(), {1, 2, 3});
  auto back = RangeProof::decode(with_tail);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, p);
  EXPECT_EQ(back->encode(), bytes);
}

TEST(RangeProofCodec, RefusesMalformedEncodings) {
  const Bytes inner = small_air().encode();
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  };
  // Each case fails at a different point. The first is one byte short of the header. The second
  // declares 10 inner bytes with none present. The third declares 2^32-1 bytes, more than remain
  // even though a whole inner proof follows. The fourth declares and supplies 139 zero bytes, so
  // the outer check passes and the inner decoder refuses with its own text.
  const std::vector<Case> cases = {
      {"71 bytes", Bytes(71, 0), "Longitud insuficiente para RangeProof STARK"},
      {"declared 10, none present", ByteWriter().u32(8).raw(Bytes(64, 0)).u32(10).take(),
       "AirQuotientProof truncado en RangeProof"},
      {"declared 2^32-1", ByteWriter().u32(8).raw(Bytes(64, 0)).u32(0xFFFFFFFF).raw(inner).take(),
       "AirQuotientProof truncado en RangeProof"},
      {"inner proof short", ByteWriter().u32(8).raw(Bytes(64, 0)).u32(139).raw(Bytes(139, 0)).take(),
       "AirQuotientProof truncado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RangeProof::decode(c.bytes);
    ASSERT_FALSE(got.has_value());
    // Every decode failure, outer or inner, is a serialization error.
    EXPECT_EQ(got.error().kind(), ZkError::Kind::kSerializationError);
    EXPECT_EQ(got.error().text(), c.text);
  }
}

TEST(ExcessSignatureCodec, RoundTripAndMalformed) {
  ExcessSignature s;
  s.binding.bytes.fill(0x33);
  s.proof = small_air();
  const Bytes bytes = s.encode();
  EXPECT_EQ(s.encoded_size(), bytes.size());
  Bytes with_tail = bytes;
  // One extra byte after the declared proof is ignored, as for RangeProof.
  with_tail.push_back(9);
  auto back = ExcessSignature::decode(with_tail);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(back->encode(), bytes);

  // 67 bytes is one short of the 68-byte header.
  EXPECT_EQ(ExcessSignature::decode(Bytes(67, 0)).error().text(), "ExcessSignature STARK truncado");
  // Dropping the last byte leaves the declared inner length one byte longer than what remains.
  Bytes cut(bytes.begin(), bytes.end() - 1);
  EXPECT_EQ(ExcessSignature::decode(cut).error().text(), "AirQuotientProof truncado en ExcessSignature");
}

}  // namespace
}  // namespace veko
