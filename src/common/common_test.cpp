/*
 * Unit tests for the shared helpers: hex decoding and encoding, Unicode white-space trimming and
 * splitting, strict and lossy UTF-8 handling, decimal parsing, the little-endian reader and
 * writer, wiping and constant-time comparison, OS randomness and the poisoning rules of Cell. Most
 * tests are tables of cases walked in a loop, each check wrapped in SCOPED_TRACE with the case's
 * name or input so a failure names the case it came from. No test shares state with another.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "common/cell.hpp"
#include "common/hex.hpp"
#include "common/le_codec.hpp"
#include "common/os_random.hpp"
#include "common/secure.hpp"
#include "common/text.hpp"
#include "common/u128.hpp"

namespace veko {
namespace {

TEST(HexDecode, AcceptsTrimmedTextAndByteOrderMarks) {
  struct Case {
    std::string_view name, input;
    Bytes want;
  };
  // Surrounding white space, including the non-ASCII kinds, and leading byte-order marks are
  // dropped before decoding; input that is empty after trimming decodes to no bytes.
  const Case cases[] = {
      {"mixed case with blanks and line feed", " \tABcd\n ", {0xAB, 0xCD}},
      {"byte-order mark", "\xEF\xBB\xBF" "00ff", {0x00, 0xFF}},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" "01", {0x01}},
      {"empty", "", {}},
      {"blank only", "  \n\t ", {}},
      {"no-break space around", "\xC2\xA0" "0a" "\xE3\x80\x80", {0x0A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = hex_decode(c.input);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(HexDecode, RefusesMalformedText) {
  struct Case {
    std::string_view name, input, want;
  };
  // The bad-character case with odd length shows the character check is reported before the length
  // parity; white space is only trimmed at the ends, never skipped inside.
  constexpr Case cases[] = {
      {"0x prefix", "0x00ff", "Carácter hexadecimal inválido"},
      {"odd digits", "abc", "Longitud hexadecimal impar"},
      {"odd with bad char: character first", "abz", "Carácter hexadecimal inválido"},
      {"blank inside", "ab cd", "Carácter hexadecimal inválido"},
      {"non-ascii", "ab\xC3\xA9", "Carácter hexadecimal inválido"},
      {"invalid utf-8", "ab\xFF", "Carácter hexadecimal inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = hex_decode(c.input);
    ASSERT_FALSE(got.has_value());
    // The error is compared through its fmt formatting, so the formatter's text is what callers
    // see.
    EXPECT_EQ(fmt::format("{}", got.error()), c.want);
  }
}

TEST(HexEncode, LowerCaseAndRoundTrip) {
  Bytes b{0x00, 0x0A, 0xFF};
  EXPECT_EQ(hex_encode(b), "000aff");
  // Encoding is lower case and decodes back to the same bytes; no bytes encode to an empty string.
  EXPECT_EQ(*hex_decode(hex_encode(b)), b);
  EXPECT_EQ(hex_encode({}), "");
}

TEST(TrimUnicodeWhitespace, StripsEveryWhiteSpaceCharacterButNotInvalidBytes) {
  struct Case {
    std::string_view name, input, want;
  };
  // Only white-space characters are stripped: the zero-width space and byte-order mark stay, and
  // invalid or truncated bytes are kept as they are rather than removed.
  constexpr Case cases[] = {
      {"ascii controls and space", "\t\n\v\f\r x \r\n", "x"},
      {"next line and nbsp", "\xC2\x85\xC2\xA0x\xC2\xA0", "x"},
      {"ogham space", "\xE1\x9A\x80x", "x"},
      {"en quad and hair space", "\xE2\x80\x80x\xE2\x80\x8A", "x"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"narrow nbsp, math space, ideographic", "\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},
      {"inside kept", " a b ", "a b"},
      {"zero-width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"byte-order mark is not white space", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"lone continuation byte kept", "\x80 ", "\x80"},
      {"truncated sequence kept", " \xE2\x80", "\xE2\x80"},
      {"all blank", " \xE3\x80\x80 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_unicode_whitespace(c.input), c.want);
  }
}

TEST(SplitUnicodeWhitespace, SplitsAtEveryWhiteSpaceRunAndDropsEmptyPieces) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view name, input;
    V want;
  };
  // Runs of any white space separate pieces and empty pieces are dropped; a multi-byte letter or
  // an invalid byte stays inside its word.
  const Case cases[] = {
      {"empty", "", V{}},
      {"blank only", " \t\n", V{}},
      {"tabs, line feeds, no-break and ideographic space",
       "\tuno\n\ndos\xC2\xA0" "tres\xE3\x80\x80" "cuatro ", V{"uno", "dos", "tres", "cuatro"}},
      {"accented letters stay inside a word", "\xC3\xA1rbol  b", V{"\xC3\xA1rbol", "b"}},
      {"invalid byte is not a separator", "a\xFF" "b c", V{"a\xFF" "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_unicode_whitespace(c.input), c.want);
  }
  // Counts characters, not bytes: six bytes in three two-byte sequences give 3.
  EXPECT_EQ(utf8_char_count("\xC3\xB1\xC3\xB1\xC3\xB1"), 3u);
  EXPECT_EQ(utf8_char_count("abcd"), 4u);
}

TEST(Utf8, ValidatesStrictly) {
  EXPECT_TRUE(is_valid_utf8("año €"));
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  // Where the first bad sequence starts, counted in bytes.
  EXPECT_EQ(utf8_valid_prefix("año €"), 8u);
  EXPECT_EQ(utf8_valid_prefix("añ\xFFo"), 3u);
  // A truncated sequence at the end also stops the prefix at its first byte.
  EXPECT_EQ(utf8_valid_prefix("ab\xE2\x82"), 2u);
  EXPECT_EQ(utf8_valid_prefix("\xED\xA0\x80x"), 0u);
}

// Expected texts from Python's bytes.decode("utf-8", "replace"), which substitutes maximal subparts.
TEST(Utf8Lossy, ReplacesEachMaximalSubpartOnce) {
  struct Case {
    std::string_view input, want;
  };
  // Each maximal ill-formed subpart becomes exactly one replacement character, valid input passes
  // through unchanged, and every output must itself be valid UTF-8.
  const Case cases[] = {
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD" "d"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong lead
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong 3-byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                    // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},             // truncated at the end
      {"\xE2\x82z", "\xEF\xBF\xBDz"},           // broken by an ASCII byte, which is kept
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // well-formed input unchanged
      {"a\xC3\xB1o \xE2\x82\xAC", "a\xC3\xB1o \xE2\x82\xAC"},
      {std::string_view("\0x", 2), std::string_view("\0x", 2)},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The trace shows the input as hex, since the raw bytes are not printable.
    SCOPED_TRACE(hex_encode(ByteSpan(reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size())));
    std::string got = utf8_lossy(c.input);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

// A leading plus and leading zeros are accepted; a minus, blanks, trailing text and a hex prefix
// are refused, and one past the maximum overflows to nullopt.
TEST(Decimal, StrictParsing) {
  EXPECT_EQ(parse_u64("0"), 0u);
  EXPECT_EQ(parse_u64("+42"), 42u);
  EXPECT_EQ(parse_u64("007"), 7u);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_u64("18446744073709551616"), std::nullopt);
  for (std::string_view bad : {"", "+", "-1", " 1", "1 ", "1a", "++1", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_u64(bad), std::nullopt);
  }
  // The same bounds hold for 128 bits: its maximum parses and formats back, one more is refused.
  EXPECT_EQ(parse_u128("340282366920938463463374607431768211455"), kU128Max);
  EXPECT_EQ(parse_u128("340282366920938463463374607431768211456"), std::nullopt);
  EXPECT_EQ(format_u128(kU128Max), "340282366920938463463374607431768211455");
  EXPECT_EQ(format_u64(0), "0");
}

TEST(LeCodec, RoundTripsEveryWidth) {
  ByteWriter w;
  w.u8(0xAB).u16(0x1234).u32(0xDEADBEEF).u64(0x0102030405060708ULL);
  u128 big = (static_cast<u128>(0x1122334455667788ULL) << 64) | 0x99AABBCCDDEEFF00ULL;
  w.u128v(big).var_bytes(to_bytes("hola"));
  Bytes b = w.take();
  // Fixed widths total 31 bytes, and var_bytes adds a 4-byte length prefix before the 4 payload
  // bytes.
  ASSERT_EQ(b.size(), 1u + 2 + 4 + 8 + 16 + 4 + 4);
  // The u16 follows the single byte, and its low byte 0x34 comes first.
  EXPECT_EQ(b[1], 0x34);  // little-endian
  ByteReader r(b);
  EXPECT_EQ(*r.u8(), 0xAB);
  EXPECT_EQ(*r.u16(), 0x1234);
  EXPECT_EQ(*r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(*r.u64(), 0x0102030405060708ULL);
  EXPECT_TRUE(*r.u128v() == big);
  auto s = r.var_bytes();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(Bytes(s->begin(), s->end()), to_bytes("hola"));
  EXPECT_TRUE(r.at_end());
}

TEST(LeCodec, TruncationNamesTheValueAndOffset) {
  Bytes b{1, 2, 3, 4, 5, 6};
  ByteReader r(b);
  ASSERT_TRUE(r.u16().has_value());
  // After the u16 only 4 bytes remain, too few for a u64; the message names the type and the
  // offset 2 where the read began.
  auto e = r.u64();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "Bytes insuficientes para leer u64 en offset 2");
  EXPECT_EQ(r.offset(), 2u);  // a failed read consumes nothing
  // A caller-supplied label replaces the type name in the message.
  auto h = r.array<64>("Hash512");
  EXPECT_EQ(h.error().message(), "Bytes insuficientes para leer Hash512 en offset 2");
}

TEST(LeCodec, HostileLengthNeverReadsPastTheInput) {
  Bytes b{0xFF, 0xFF, 0xFF, 0xFF, 1, 2};
  ByteReader r(b);
  // The length prefix claims far more than the 2 bytes left; the error names the payload offset 4,
  // yet the reader is back at 0, so not even the prefix is consumed.
  auto v = r.var_bytes("firma");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "Bytes insuficientes para leer firma en offset 4");
  EXPECT_EQ(r.offset(), 0u);
}

TEST(LeCodec, RawLoadsAndStoresMatchTheStreamForm) {
  // Byte order fixed by hand rather than by the writer under test.
  const Bytes want{0xEF, 0xBE, 0xAD, 0xDE, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  Bytes out;
  append_le32(out, 0xDEADBEEFu);
  append_le64(out, 0x0102030405060708ULL);
  EXPECT_EQ(out, want);
  // The raw append helpers produce the same bytes as the stream writer.
  EXPECT_EQ(out, ByteWriter().u32(0xDEADBEEFu).u64(0x0102030405060708ULL).take());
  EXPECT_EQ(load_le32(want.data()), 0xDEADBEEFu);
  EXPECT_EQ(load_le64(want.data() + 4), 0x0102030405060708ULL);
  std::uint8_t buf[12] = {};
  store_le32(buf, 0xDEADBEEFu);
  store_le64(buf + 4, 0x0102030405060708ULL);
  EXPECT_EQ(Bytes(buf, buf + 12), want);
}

TEST(Secure, WipeAndConstantTimeEquality) {
  SecretArray<32> s;
  s.bytes.fill(0x5A);
  // secure_wipe leaves every byte zero.
  secure_wipe(s.data(), s.size());
  for (auto v : s.bytes) EXPECT_EQ(v, 0);
  EXPECT_TRUE(ct_equal(to_bytes("abc"), to_bytes("abc")));
  EXPECT_FALSE(ct_equal(to_bytes("abc"), to_bytes("abd")));
  // Inputs of different lengths compare unequal.
  EXPECT_FALSE(ct_equal(to_bytes("abc"), to_bytes("ab")));

  SecureString a("contraseña muy larga para salir del búfer corto");
  SecureString b(std::move(a));
  // A moved-from SecureString is empty, and the new one holds the full text.
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), "contraseña muy larga para salir del búfer corto");
  SecureBuffer buf(to_bytes("semilla"));
  buf.append(to_bytes("!"));
  // Seven bytes plus the appended one give 8.
  EXPECT_EQ(buf.size(), 8u);
  buf.clear();
  EXPECT_TRUE(buf.empty());
}

TEST(OsRandom, FillsLargeRequests) {
  Bytes a(100000), b(100000);
  ASSERT_TRUE(os_random(a).has_value());
  ASSERT_TRUE(os_random(b).has_value());
  // Two independent 100000-byte fills are expected to differ.
  EXPECT_NE(a, b);
}


TEST(Cell, UnwindingHolderPoisonsTheCellForGood) {
  auto cell = make_shared_cell<std::vector<int>>(std::vector<int>{1, 2});
  {
    // A holder that leaves its scope normally does not poison the cell.
    auto held = cell->lock();
    ASSERT_TRUE(held.has_value());
    (*held)->push_back(3);
  }
  ASSERT_FALSE(cell->poisoned());
  try {
    auto held = cell->lock();
    ASSERT_TRUE(held.has_value());
    (*held)->push_back(4);
    // The guard is destroyed during unwinding, sees more uncaught exceptions than when it locked,
    // and marks the cell poisoned.
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(cell->poisoned());
  EXPECT_FALSE(cell->lock().has_value());
  // Poisoning is permanent: every later lock fails.
  EXPECT_FALSE(cell->lock().has_value());  // never cleared
}

TEST(Cell, LockTakenDuringAnotherUnwindIsNotBlamedForIt) {
  auto cell = make_shared_cell<int>(0);
  struct LocksInDestructor {
    SharedCell<int> cell;
    // This lock is taken while another exception is already unwinding; the guard records that
    // count at lock time, so it poisons nothing and the increment stays.
    ~LocksInDestructor() {
      auto held = cell->lock();
      if (held) **held += 1;
    }
  };
  try {
    LocksInDestructor probe{cell};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(cell->poisoned());
  auto held = cell->lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(**held, 1);
}

}  // namespace
}  // namespace veko
