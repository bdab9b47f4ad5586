// Byte forms of FriProof and AirQuotientProof: round trips and hostile encodings.
#include <gtest/gtest.h>

#include <random>

#include "common/le_codec.hpp"
#include "crypto-zk/stark/air.hpp"
#include "crypto-zk/stark/fri.hpp"

namespace veko {
namespace {

// Returns a hash whose 64 bytes all equal seed, so distinct seeds give distinct hashes that are
// easy to compare after a round trip.
Hash512 h(std::uint8_t seed) {
  Hash512 x;
  x.bytes.fill(seed);
  return x;
}

// Built for the byte form only, not for fri_verify. It mixes a full step, a step with no
// proof_pos, a repeated step and an empty query, and kGoldilocksP - 1 is the largest value that
// decode's reduction leaves unchanged. The encoding is 176 bytes of counts, roots and
// coefficients, plus 444, 224 and 4 bytes for the three queries, 848 in all.
FriProof sample_fri() {
  FriProof p;
  p.domain_size = 64;
  p.layer_roots = {h(1), h(2)};
  p.final_poly = {5, kGoldilocksP - 1, 0, 7};
  // Fields in order: index, value, paired, proof_pos, proof_neg.
  FriStep s1{3, 11, 12, {h(3), h(4)}, {h(5)}};
  FriStep s2{1, 13, 14, {}, {h(6), h(7), h(8)}};
  p.queries = {FriQuery{{s1, s2}}, FriQuery{{s2}}, FriQuery{}};
  return p;
}

AirQuotientProof sample_air() {
  AirQuotientProof a;
  a.trace_len = 16;
  a.trace_root = h(9);
  a.quotient_root = h(10);
  // The second, default opening encodes as zero values and empty paths.
  a.openings = {AirQueryOpening{1, 2, {h(11)}, {}, 3, 4, {h(12), h(13)}, {h(14)}}, AirQueryOpening{}};
  a.fri = sample_fri();
  return a;
}

TEST(FriProofCodec, RoundTripsAndIgnoresTrailingBytes) {
  const FriProof p = sample_fri();
  Bytes bytes = p.encode();
  EXPECT_EQ(p.encoded_size(), bytes.size());
  auto back = FriProof::decode(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, p);
  // One byte after the last query changes nothing, since decode stops reading there.
  bytes.push_back(0xAA);
  back = FriProof::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);

  // The smallest decodable proof: no roots, no coefficients, no queries.
  auto empty = FriProof::decode(Bytes(16, 0));
  ASSERT_TRUE(empty.has_value());
  // The 16 zero bytes read as domain 0 with no roots, coefficients or queries. Decoding accepts
  // that, and fri_verify refuses it at its first check because there are no layer roots.
  EXPECT_EQ(fri_verify(*empty, 8, 0).error().text(), "Estructura de prueba FRI inválida");
}

TEST(FriProofCodec, ReducesFieldElementsAndKeepsLow32BitsOfIndices) {
  ByteWriter w;
  // Domain 64, no roots, one coefficient equal to p that reduces to 0, then one query of one step.
  w.u32(64).u32(0).u32(1).u64(kGoldilocksP).u32(1).u32(1);
  // The step: index 7, then value p + 2, which reduces to 2. Then paired 2^64 - 1, which reduces
  // to 2^64 - 1 - p = 2^32 - 2 = 0xFFFFFFFE, and finally empty proof_pos and proof_neg.
  w.u32(7).u64(kGoldilocksP + 2).u64(0xFFFFFFFFFFFFFFFF).u32(0).u32(0);
  auto p = FriProof::decode(w.bytes());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->final_poly, std::vector<FieldElement>{0});
  EXPECT_EQ(p->queries[0].steps[0].index, 7u);
  EXPECT_EQ(p->queries[0].steps[0].value, 2u);
  EXPECT_EQ(p->queries[0].steps[0].paired, 0xFFFFFFFEu);
}

// One hostile input, its label for SCOPED_TRACE, and the exact error text decode must return.
struct Malformed {
  const char* name;
  Bytes bytes;
  const char* text;
};

// Head of a FRI encoding with `roots` copies of h(1) and coefficients 0 to coeffs - 1. It ends at
// the query count, so callers append the query bytes.
Bytes fri_prefix(std::uint32_t roots, std::uint32_t coeffs, std::uint32_t queries) {
  ByteWriter w;
  w.u32(64).u32(roots);
  for (std::uint32_t i = 0; i < roots; ++i) w.raw(h(1).bytes);
  w.u32(coeffs);
  for (std::uint32_t i = 0; i < coeffs; ++i) w.u64(i);
  w.u32(queries);
  return w.take();
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes le32(std::uint32_t v) { return ByteWriter().u32(v).take(); }

TEST(FriProofCodec, RefusesMalformedEncodings) {
  const Bytes good = sample_fri().encode();
  const Bytes step_head = ByteWriter().u32(0).u64(1).u64(2).take();  // index, value, paired
  // The cut offsets follow sample_fri's layout: 8 header bytes, 128 for two roots, 4 for the
  // coefficient count, then 32 for four coefficients. Cutting after 12 coefficient bytes, or right
  // after all 32, fails the same check, since that check also needs the 4-byte query count. A
  // proof_pos count of 0 with nothing after it still reports proof_pos, because that check covers
  // the proof_neg count that follows.
  const std::vector<Malformed> cases = {
      {"7 bytes", Bytes(7, 0), "FriProof truncado"},
      {"root cut short", concat(le32(64), concat(le32(1), Bytes(40, 0))), "Raíces FriProof truncadas"},
      {"huge root count", concat(le32(64), concat(le32(0xFFFFFFFF), Bytes(64, 0))), "Raíces FriProof truncadas"},
      {"cut inside coefficients", Bytes(good.begin(), good.begin() + 8 + 128 + 4 + 12),
       "Polinomio final FriProof truncado"},
      {"query count missing", Bytes(good.begin(), good.begin() + 8 + 128 + 4 + 32),
       "Polinomio final FriProof truncado"},
      {"huge query count", fri_prefix(1, 2, 0xFFFFFFFF), "Query FriProof truncada"},
      {"huge step count", concat(fri_prefix(1, 2, 1), le32(0xFFFFFFFF)), "Step FriProof truncado"},
      {"step cut in header", concat(fri_prefix(1, 2, 1), concat(le32(1), Bytes(23, 0))), "Step FriProof truncado"},
      {"huge proof_pos", concat(fri_prefix(1, 2, 1), concat(le32(1), concat(step_head, le32(0xFFFFFFFF)))),
       "proof_pos truncado"},
      {"proof_neg count missing", concat(fri_prefix(1, 2, 1), concat(le32(1), concat(step_head, le32(0)))),
       "proof_pos truncado"},
      {"huge proof_neg",
       concat(fri_prefix(1, 2, 1), concat(le32(1), concat(step_head, concat(le32(0), le32(0xFFFFFFFF))))),
       "proof_neg truncado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FriProof::decode(c.bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ZkError::Kind::kSerializationError);
    EXPECT_EQ(got.error().text(), c.text);
  }
  ByteWriter huge_c;
  // No roots, then a coefficient count of 2^32 - 1 with one coefficient present; the size check
  // fails before anything is reserved.
  huge_c.u32(64).u32(0).u32(0xFFFFFFFF).u64(1).u32(0);
  EXPECT_EQ(FriProof::decode(huge_c.bytes()).error().text(), "Polinomio final FriProof truncado");
  // Every proper prefix of a valid proof fails cleanly.
  for (std::size_t len = 0; len < good.size(); ++len) {
    // Trailing bytes are ignored, yet no byte of the encoding itself can be dropped: every prefix
    // leaves some count, field or hash short.
    ASSERT_FALSE(FriProof::decode(ByteSpan(good.data(), len)).has_value()) << len;
  }
}

TEST(AirQuotientProofCodec, RoundTripsAndIgnoresTrailingBytes) {
  const AirQuotientProof a = sample_air();
  Bytes bytes = a.encode();
  EXPECT_EQ(a.encoded_size(), bytes.size());
  auto back = AirQuotientProof::decode(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, a);
  bytes.insert(bytes.end(), 5, 0x77);
  back = AirQuotientProof::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, a);
}

// Head of an AIR encoding: trace_len 16, two 64-byte roots, then the opening count, 136 bytes in
// all.
Bytes air_head(std::uint32_t openings) {
  ByteWriter w;
  w.u32(16).raw(h(1).bytes).raw(h(2).bytes).u32(openings);
  return w.take();
}

TEST(AirQuotientProofCodec, RefusesMalformedEncodings) {
  const Bytes fri = sample_fri().encode();
  // Inside an AIR proof the FRI proof is carried as a u32 byte length followed by its bytes.
  const Bytes fri_field = concat(le32(static_cast<std::uint32_t>(fri.size())), fri);
  const Bytes values = ByteWriter().u64(1).u64(2).take();
  const Bytes no_paths = concat(le32(0), le32(0));
  // One 48-byte opening: two u64 values and two empty hash vectors, then the same again.
  const Bytes opening = concat(values, concat(no_paths, concat(values, no_paths)));
  // "no openings, empty FRI" and "FRI proof itself bad" give a FRI body of 0 or 7 bytes, which
  // FriProof::decode refuses with its own text. A length of 1000 with fewer bytes behind it gets
  // the AIR-level text instead. "path count missing" leaves only 2 bytes where a 4-byte count
  // belongs.
  const std::vector<Malformed> cases = {
      {"139 bytes", Bytes(139, 0), "AirQuotientProof truncado"},
      {"no openings, empty FRI", concat(air_head(0), le32(0)), "FriProof truncado"},
      {"huge opening count", concat(air_head(0xFFFFFFFF), le32(0)), "AirQueryOpening truncado"},
      {"path count missing", concat(air_head(1), concat(values, Bytes(2, 0))), "Vector de hashes truncado"},
      {"huge path count", concat(air_head(1), concat(values, le32(0xFFFFFFFF))), "Contenido de hashes truncado"},
      {"quotient values cut", concat(air_head(1), concat(values, concat(no_paths, Bytes(15, 0)))),
       "AirQueryOpening Q truncado"},
      {"FRI length missing", concat(air_head(1), opening), "Longitud FRI faltante en AirQuotientProof"},
      {"FRI length too large", concat(air_head(1), concat(opening, concat(le32(1000), fri))),
       "FriProof truncado en AirQuotientProof"},
      {"FRI proof itself bad", concat(air_head(0), concat(le32(7), Bytes(7, 0))), "FriProof truncado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = AirQuotientProof::decode(c.bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ZkError::Kind::kSerializationError);
    EXPECT_EQ(got.error().text(), c.text);
  }
  // The same pieces in the right order, with a matching FRI length, do decode.
  auto ok = AirQuotientProof::decode(concat(air_head(1), concat(opening, fri_field)));
  ASSERT_TRUE(ok.has_value());

  // An opening value of p + 1 reads as 1.
  Bytes big = concat(air_head(1), concat(ByteWriter().u64(kGoldilocksP + 1).u64(2).take(),
                                         concat(no_paths, concat(values, concat(no_paths, fri_field)))));
  auto reduced = AirQuotientProof::decode(big);
  ASSERT_TRUE(reduced.has_value());
  // trace_pos is the opening's first value, so p + 1 reduces to 1.
  EXPECT_EQ(reduced->openings[0].trace_pos, 1u);
}

}  // namespace
}  // namespace veko

namespace veko {
namespace {

// Hostile counts in the middle of a real proof: overwrite four bytes at a random place with a count
// a sender might choose. Nothing may crash or over-allocate (this runs under the sanitizers too), and
// any proof that still decodes but differs from the original must be refused.
TEST(AirQuotientProofCodec, OverwrittenCountsNeverCrashAndAreRefused) {
  std::vector<FieldElement> trace(16, 9);
  // A real proof, so each overwrite lands in the counts, hashes and values of a well-formed
  // encoding.
  const auto proof = air_prove(trace, 8, 24, 16, 9).value();
  const Bytes good = proof.encode();
  std::mt19937_64 rng(17);
  // Small counts, counts far beyond any remaining length, and one with only the top byte set.
  const std::uint32_t values[] = {0, 1, 2, 3, 31, 0x7FFFFFFF, 0xFFFFFFFF, 0x01000000};
  for (int n = 0; n < 400; ++n) {
    Bytes bytes = good;
    // at stops 3 bytes short of the end so the four overwritten bytes always fit.
    const std::size_t at = rng() % (bytes.size() - 3);
    const std::uint32_t v = values[rng() % std::size(values)];
    // Writes v little-endian, the way the codec reads counts.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    // In one run out of four, the bytes after the overwrite are dropped as well.
    if (rng() % 4 == 0) bytes.resize(at + 4);
    auto decoded = AirQuotientProof::decode(bytes);
    // Refusal by decode is an accepted outcome, and an overwrite that wrote back the same bytes is
    // skipped.
    if (!decoded || bytes == good) continue;
    if (*decoded == proof) continue;  // only ignored trailing bytes changed
    // A decoded proof that differs from the proven one must fail the boundary check, which is
    // given the decoded trace_len.
    EXPECT_FALSE(air_verify_boundary(*decoded, 8, 24, decoded->trace_len, 9).has_value()) << "at " << at;
  }
}

}  // namespace
}  // namespace veko
