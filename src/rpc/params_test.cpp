/*
 * Tests the parameter readers table by table. decode_hex_param cases give the expected bytes as
 * lower-case hex, or the exact error text. parse_height_param cases compare the whole expected
 * value or error. The flag and count readers are checked against exact accepted and rejected
 * texts. The cases pin down the order of the checks as well as their results.
 */
#include "rpc/params.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/hex.hpp"

namespace veko {
namespace {

// An empty want_error means success is expected, and want_hex is the decoded bytes re-encoded by
// hex_encode.
struct HexCase {
  std::string_view name;
  std::string input;
  std::string want_hex;    // when want_error is empty
  std::string want_error;
};

TEST(DecodeHexParam, TrimsOnePrefixThenChecksLengthDigitsParity) {
  // 4,194,306 invalid characters, two past kMaxHexParamChars, so the length error must win over
  // the digit error.
  const std::string too_long(4'194'306, 'z');
  // The largest cases hold exactly 4,194,304 digits with or without a prefix, showing that the
  // limit counts only what follows the prefix. "0x0x00" shows that a second prefix is treated as
  // bad digits.
  const HexCase cases[] = {
      {"0x alone", "0x", "", ""},
      {"empty", "", "", ""},
      {"mixed case", "0xABcd", "abcd", ""},
      {"upper prefix, blanks", " \t0X00ff\xE2\x80\x83", "00ff", ""},
      {"largest", std::string(4'194'304, 'a'), std::string(4'194'304, 'a'), ""},
      {"largest after prefix", "0x" + std::string(4'194'304, '0'), std::string(4'194'304, '0'), ""},
      {"odd", "abc", "", "Longitud impar"},
      {"bad digit before parity", "abz", "", "Carácter hexadecimal inválido"},
      {"prefix dropped once", "0x0x00", "", "Carácter hexadecimal inválido"},
      {"inner blank", "ab cd", "", "Carácter hexadecimal inválido"},
      {"length before digits", too_long, "", "Longitud hexadecimal excede el límite máximo permitido (2 MB)"},
      {"one past the limit", std::string(4'194'305, 'a'), "",
       "Longitud hexadecimal excede el límite máximo permitido (2 MB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_hex_param(c.input);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(hex_encode(*got), c.want_hex);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.want_error);
    }
  }
}

TEST(ParseHeightParam, DecimalOrPrefixedHexWithinSixtyFourBits) {
  // The overflow detail appended after the colon; params.cpp takes it from IntParseError's
  // kTooLarge message.
  const std::string overflow = "number too large to fit in target type";
  struct Case {
    std::string_view input;
    // Holds either the value or the exact error text, so one EXPECT_EQ checks both outcomes.
    std::expected<std::uint64_t, std::string> want;
  };
  // "0x00000000000000001" has 17 digits yet reads as 1, so leading zeros do not cause overflow.
  // "0x+1" and "+5" show that neither base takes a sign.
  const Case cases[] = {
      {" 42 ", 42},
      {"0x2A", 42},
      {"0X2a", 42},
      {"0x00000000000000001", 1},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"0xffffffffffffffff", UINT64_MAX},
      {"0x", std::unexpected("Altura hex inválida")},
      {"0xg", std::unexpected("Altura hex inválida")},
      {"0x+1", std::unexpected("Altura hex inválida")},
      {"0x10000000000000000", std::unexpected("Altura hex inválida: " + overflow)},
      {"+5", std::unexpected("Altura decimal inválida")},
      {"-5", std::unexpected("Altura decimal inválida")},
      {"", std::unexpected("Altura decimal inválida")},
      {"1 2", std::unexpected("Altura decimal inválida")},
      {"2a", std::unexpected("Altura decimal inválida")},
      {"18446744073709551616", std::unexpected("Altura decimal inválida: " + overflow)},
      {"99999999999999999999999", std::unexpected("Altura decimal inválida: " + overflow)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_height_param(c.input), c.want);
  }
}

TEST(ParseFlagsAndCounts, ExactTexts) {
  for (std::string_view yes : {"true", "1"}) EXPECT_TRUE(parse_include_txs_flag(yes)) << yes;
  // Matching is exact, so case variants, a leading blank and the empty text are all false.
  for (std::string_view no : {"false", "0", "TRUE", "True", "yes", " 1", ""}) {
    EXPECT_FALSE(parse_include_txs_flag(no)) << no;
  }
  EXPECT_EQ(parse_count_param("+7"), 7u);
  EXPECT_EQ(parse_count_param("1000"), 1000u);
  EXPECT_EQ(parse_count_param("18446744073709551615"), UINT64_MAX);
  // Counts are not trimmed and take no hex prefix or fraction. One past UINT64_MAX gives none, not
  // a wrapped value.
  for (std::string_view bad : {" 7", "7 ", "-1", "+", "", "0x10", "18446744073709551616", "1.0"}) {
    EXPECT_EQ(parse_count_param(bad), std::nullopt) << bad;
  }
  const std::string list[] = {"a", "b"};
  // Index 1 of a two-element list is "b"; index 2 is past the end and gives none.
  EXPECT_EQ(param_at(list, 1), "b");
  EXPECT_EQ(param_at(list, 2), std::nullopt);
}

}  // namespace
}  // namespace veko
