/*
 * Round-trips the certificate record and checks each decode refusal by its exact message,
 * including both edges of the count bound.
 */
#include <gtest/gtest.h>

#include "common/le_codec.hpp"
#include "consensus-types/records.hpp"

namespace veko {
namespace {

QuorumCertificate sample_qc() {
  QuorumCertificate qc;
  qc.block_hash = hash512("bloque");
  qc.view = 0x0102030405060708ull;
  qc.height = 42;
  qc.signatures.push_back({hash512("a"), Bytes(4627, 0xAB)});
  qc.signatures.push_back({hash512("b"), Bytes{}});  // an empty signature is a valid entry here
  qc.signatures.push_back({hash512("a"), Bytes{1, 2, 3}});  // repeats are kept as collected
  return qc;
}

TEST(QcRecord, GenesisIs84ZeroBytesAndRoundTrips) {
  Bytes enc = encode_qc(QuorumCertificate::genesis());
  EXPECT_EQ(enc, Bytes(84, 0));
  auto back = decode_qc(enc);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->is_genesis());
  EXPECT_TRUE(back->signatures.empty());
}

TEST(QcRecord, RoundTripsByteForByte) {
  QuorumCertificate qc = sample_qc();
  Bytes enc = encode_qc(qc);
  // 84 header bytes, then entries of 4695, 68 and 71 bytes: 4918 in all.
  EXPECT_EQ(enc.size(), 84u + (68 + 4627) + 68 + (68 + 3));
  // Layout: block hash, view, height, count, then the entries.
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 64), to_bytes(qc.block_hash.span()));
  // The view is little-endian at offset 64, so its lowest byte, 0x08, comes first.
  EXPECT_EQ(enc[64], 0x08);
  // The count sits at offset 80, after hash, view and height.
  EXPECT_EQ(enc[80], 3);
  auto back = decode_qc(enc);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, qc);
  EXPECT_EQ(encode_qc(*back), enc);
}

TEST(QcRecord, RefusesMalformedRecords) {
  Bytes good = encode_qc(sample_qc());
  // 80 zero bytes give a zero hash, view 0 and height 0, followed by the count and `extra` zero
  // padding.
  auto with_count = [](std::uint32_t count, std::size_t extra) {
    ByteWriter w;
    w.raw(Bytes(80, 0)).u32(count).raw(Bytes(extra, 0));
    return w.take();
  };
  Bytes trailing = good;
  trailing.push_back(0);
  // One entry declaring 100 signature bytes with 10 present.
  Bytes short_sig = with_count(1, 0);
  {
    ByteWriter w;
    // After the count, 64 + 4 + 10 = 78 bytes remain, enough for the count bound, so the failure
    // comes from the declared length of 100.
    w.raw(short_sig).raw(Bytes(64, 7)).u32(100).raw(Bytes(10, 0));
    short_sig = w.take();
  }
  // Two entries fit the count bound, but the first one's long signature leaves 8 bytes for the second.
  Bytes cut_entry_id;
  {
    ByteWriter w;
    // After the count, 136 bytes remain and 136 / 68 = 2, so the bound passes; the second
    // identifier would start at 84 + 64 + 4 + 60 = 212, with only 8 bytes left.
    w.raw(with_count(2, 0)).raw(Bytes(64, 7)).u32(60).raw(Bytes(60, 0)).raw(Bytes(8, 0));
    cut_entry_id = w.take();
  }

  struct Case {
    std::string name;
    Bytes input;
    std::string want;
  };
  const Case cases[] = {
      {"empty", {}, "Bytes insuficientes para leer Hash512 en offset 0"},
      {"cut in view", Bytes(70, 0), "Bytes insuficientes para leer u64 en offset 64"},
      {"cut in height", Bytes(79, 0), "Bytes insuficientes para leer u64 en offset 72"},
      {"no count", Bytes(80, 0), "Bytes insuficientes para leer u32 en offset 80"},
      {"count 1 with no bytes for it", with_count(1, 0), "Conteo de firmas en QC excede el tamaño físico restante del payload"},
      {"count 2 with room for one", with_count(2, 68 * 2 - 1), "Conteo de firmas en QC excede el tamaño físico restante del payload"},
      {"count 10001 whatever the length", with_count(10001, 68 * 10001), "Conteo de firmas en QC excede el tamaño físico restante del payload"},
      {"signature body cut", short_sig, "Cuerpo de firma de QC truncado"},
      {"second entry identifier cut", cut_entry_id, "Bytes insuficientes para leer Hash512 en offset 212"},
      {"byte after the last signature", trailing, "Bytes excedentes inesperados al final de QuorumCertificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_qc(c.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The count bound is exact: 10,000 empty-signature entries decode.
  auto full = decode_qc(with_count(10000, 68 * 10000));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->signatures.size(), 10000u);
}

}  // namespace
}  // namespace veko
