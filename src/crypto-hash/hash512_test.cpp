/*
 * Pins the tagged-hash framing against hand-built prefixes and incremental hashing against
 * one-shot. It also checks hex parsing with its trimming and error order, slice lengths, error
 * texts, and reading a hash from a record.
 */
#include <gtest/gtest.h>

#include "crypto-hash/hash512.hpp"

namespace veko {
namespace {

std::string digits(std::size_t n, char c = 'a') { return std::string(n, c); }

TEST(Hash512Tagged, IsPlainHashOfLengthPrefixedTag) {
  Bytes data = to_bytes("datos");
  // 19 is the length of the tag below, written as 8 little-endian bytes.
  Bytes pre{19, 0, 0, 0, 0, 0, 0, 0};
  append(pre, as_bytes("VEKO-MERKLE-NODE-V1"));
  append(pre, data);
  EXPECT_EQ(hash512_tagged("VEKO-MERKLE-NODE-V1", data), hash512(pre));

  Bytes zero_prefix(8, 0);
  append(zero_prefix, data);
  EXPECT_EQ(hash512_tagged("", data), hash512(zero_prefix));
  // The eight zero bytes of an empty tag still change the digest.
  EXPECT_NE(hash512_tagged("", data), hash512(data));
}

TEST(Hash512Tagged, IncrementalFormEqualsOneShot) {
  auto h = hash512_begin_tagged("VEKO-TEST-V1");
  h.update("ab").update("c");
  Hash512 first = hash512_finalize(h);
  // Finalizing twice gives the same digest, since finalize leaves the state alone.
  EXPECT_EQ(first, hash512_finalize(h));
  EXPECT_EQ(first, hash512_tagged("VEKO-TEST-V1", as_bytes("abc")));
  auto once = hash512_begin_tagged("VEKO-TEST-V1");
  once.update("abc");
  EXPECT_EQ(first, once.finalize());
}

TEST(Hash512FromHex, AcceptsBlanksAndAnyCase) {
  std::string lower = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                      "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
  Hash512 want;
  for (int i = 0; i < 64; ++i) want.bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(want.to_hex(), lower);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string mixed = lower;
  // Index 21 is the second digit of byte 10, so this turns 0a into 0A.
  mixed[21] = 'A';
  // The outer blanks and the leading multi-byte sequence must all be trimmed away before the 128
  // digits are read.
  for (const std::string& text : {lower, upper, mixed, " \t" + lower + "\r\n", "\xE3\x80\x80" + lower}) {
    SCOPED_TRACE(text);
    auto got = Hash512::from_hex(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ(fmt::format("{}", want), lower);
}

TEST(Hash512FromHex, RefusesMalformedText) {
  struct Case {
    std::string name, input;
    HashError want;
  };
  // Length is checked after trimming and before digits: the 0x case fails on 130 characters, while
  // the e-acute case and the inner blank are exactly 128 bytes and so fail as invalid hex.
  const Case cases[] = {
      {"127 digits", digits(127), HashError::invalid_length(128, 127)},
      {"129 digits", digits(129), HashError::invalid_length(128, 129)},
      {"0x prefix", "0x" + digits(128), HashError::invalid_length(128, 130)},
      {"g among digits", digits(60) + "g" + digits(67), HashError::invalid_hex()},
      {"126 digits and e-acute", digits(126) + "\xC3\xA9", HashError::invalid_hex()},
      {"inner blank", digits(64) + " " + digits(63), HashError::invalid_hex()},
      {"empty", "", HashError::invalid_length(128, 0)},
      {"blank", " \n\t ", HashError::invalid_length(128, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Hash512::from_hex(c.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(Hash512, SliceLengthsTextsAndDebugForm) {
  EXPECT_EQ(Hash512::from_slice(Bytes(63)).error(), HashError::invalid_length(64, 63));
  EXPECT_EQ(Hash512::from_slice(Bytes(65)).error(), HashError::invalid_length(64, 65));
  EXPECT_TRUE(Hash512::from_slice(Bytes(64)).has_value());
  EXPECT_EQ(Hash512{}.debug(), "Hash512(" + std::string(128, '0') + ")");

  struct Case {
    HashError e;
    std::string_view text;
  };
  const Case texts[] = {
      {HashError::invalid_length(64, 63), "Longitud de hash inválida: se esperaban 64 bytes, se encontraron 63"},
      {HashError::invalid_hex(), "Cadena hexadecimal no válida"},
      {HashError::empty_tree(), "No se puede construir un árbol de Merkle sin hojas"},
      {HashError::leaf_index_out_of_range(5, 5), "Índice de hoja 5 fuera de rango (total de hojas: 5)"},
      {HashError::proof_mismatch(), "La prueba de Merkle no coincide con la raíz calculada"},
  };
  // Formatting a HashError is expected to give its message text, numbers included.
  for (const auto& t : texts) EXPECT_EQ(fmt::format("{}", t.e), t.text);
}

TEST(Hash512, ReadFromRecordConsumesSixtyFourBytesOrNamesTheTruncation) {
  Bytes rec(70);
  for (std::size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<std::uint8_t>(i);
  ByteReader r(rec);
  // Skipping one byte makes the hash start at offset 1, so it holds bytes 1 through 64 and leaves
  // the reader at 65.
  ASSERT_TRUE(r.u8().has_value());
  auto h = read_hash512(r);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->bytes[0], 1);
  EXPECT_EQ(h->bytes[63], 64);
  EXPECT_EQ(r.offset(), 65u);
  // Only 5 of the 70 bytes remain, so this read fails, names block_hash at offset 65, and consumes
  // nothing.
  auto cut = read_hash512(r, "block_hash");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "Bytes insuficientes para leer block_hash en offset 65");
  EXPECT_EQ(r.offset(), 65u);
}

}  // namespace
}  // namespace veko
