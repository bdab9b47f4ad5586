/*
 * Tests address parsing against an encoder defined in this file. It covers every accepted hex and
 * bech32m form, malformed inputs with their exact HashError, non-zero padding bits, structural
 * faults, and fixed vectors. encode_bech32 takes the checksum constant as a parameter, so it can
 * also emit classic bech32 (constant 1). It can also leave out padding or drop values to build bad
 * data parts.
 */
#include <gtest/gtest.h>

#include "crypto-hash/address.hpp"
#include "common/hex.hpp"

namespace veko {
namespace {

// Independent bech32/bech32m encoder for the tests (the system itself never writes bech32m).
std::string encode_bech32(std::string_view hrp, ByteSpan payload, std::uint32_t constant,
                          bool pad = true, std::size_t drop_values = 0) {
  static constexpr std::string_view kAlpha = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  std::vector<std::uint8_t> values;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : payload) {
    // Packs bytes into an accumulator and emits 5-bit groups from the top as soon as 5 bits are
    // available.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      values.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  // Padding shifts the last partial group up, so its low bits are zero.
  if (bits > 0 && pad) values.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
  // Values are dropped before the checksum, so the result still carries a valid checksum.
  values.resize(values.size() - drop_values);
  auto polymod = [](const std::vector<std::uint8_t>& v) {
    const std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::uint32_t chk = 1;
    for (auto x : v) {
      std::uint32_t top = chk >> 25;
      chk = ((chk & 0x1ffffff) << 5) ^ x;
      for (int i = 0; i < 5; ++i)
        if ((top >> i) & 1) chk ^= gen[i];
    }
    return chk;
  };
  std::vector<std::uint8_t> expanded;
  for (char c : hrp) expanded.push_back(static_cast<std::uint8_t>(c) >> 5);
  expanded.push_back(0);
  for (char c : hrp) expanded.push_back(c & 31);
  expanded.insert(expanded.end(), values.begin(), values.end());
  // Six zero values reserve room for the checksum; the XOR with the constant below then yields the
  // checksum values.
  for (int i = 0; i < 6; ++i) expanded.push_back(0);
  std::uint32_t mod = polymod(expanded) ^ constant;
  // Emits six 5-bit groups of the checksum, highest first.
  for (int i = 0; i < 6; ++i) values.push_back(static_cast<std::uint8_t>((mod >> (5 * (5 - i))) & 31));
  std::string out(hrp);
  out += '1';
  for (auto v : values) out += kAlpha[v];
  return out;
}

// Same value the decoder compares against, so strings built with kM pass its checksum test.
constexpr std::uint32_t kM = 0x2bc830a3;

Hash512 sample() {
  Hash512 h;
  // Gives each of the 64 bytes a distinct value, i * 7 + 3 wrapped to a byte.
  for (int i = 0; i < 64; ++i) h.bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return h;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ParseAddress, AcceptsEveryWrittenForm) {
  Hash512 h = sample();
  std::string bech = encode_bech32("veko", h.bytes, kM);
  // 114 = 4 hrp characters + separator + 103 data values (512 bits padded to 515) + 6 checksum
  // characters.
  ASSERT_EQ(bech.size(), 114u);
  const std::string forms[] = {
      h.to_hex(), "0x" + h.to_hex(), "0X" + h.to_hex(), upper(h.to_hex()), "  " + h.to_hex() + "\n",
      "0x  " + h.to_hex(), bech, upper(bech), "\t" + bech + " ",
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f);
    auto got = parse_address(f);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, h);
  }
}

TEST(ParseAddress, RefusesMalformedText) {
  Hash512 h = sample();
  std::string hex = h.to_hex();
  std::string bech = encode_bech32("veko", h.bytes, kM);
  std::string case_flip = bech;
  // Position 20 lies in the data part; a digit there is unchanged by toupper, so position 21 is
  // tried instead.
  case_flip[20] = static_cast<char>(std::toupper(static_cast<unsigned char>(case_flip[20])));
  if (case_flip == bech) case_flip[21] = static_cast<char>(std::toupper(static_cast<unsigned char>(case_flip[21])));
  // The "bc" string lacks the veko1 prefix, so it goes to the hex parser, which reports the whole
  // text's length.
  std::string other_hrp = encode_bech32("bc", h.bytes, kM);
  // Constant 1 gives a checksum that fails the bech32m test, so the result is InvalidHex.
  std::string bech32_classic = encode_bech32("veko", h.bytes, 1);
  std::string short_payload = encode_bech32("veko", ByteSpan(h.bytes).first(32), kM);
  std::string no_data = encode_bech32("veko", {}, kM);
  Bytes p65(65, 0);
  std::string payload65 = encode_bech32("veko", p65, kM);
  // 102 values are 510 bits, which give 63 bytes with 6 bits left over. Since 6 exceeds 4, this is
  // InvalidHex.
  std::string not_padded = encode_bech32("veko", h.bytes, kM, /*pad=*/false);  // 102 data chars
  // 104 data chars: last group carries non-zero leftover bits when the payload ends in 0xff.
  Bytes p64ff(64, 0xff);
  std::string leftover = encode_bech32("veko", p64ff, kM, true, 0);
  // The hrp "veko1x" starts with veko1, so it takes the bech32m path. The separator is found after
  // it, and "veko1x" is not "veko".
  std::string longer_hrp = encode_bech32("veko1x", h.bytes, kM);
  // 95 bytes become 152 values; with 5 prefix characters and 6 checksum characters that makes 163,
  // above the 160 limit.
  std::string too_long = encode_bech32("veko", Bytes(95, 1), kM);

  struct Case {
    std::string name, input;
    HashError want;
  };
  // "veko1 prefix then hex" takes the bech32m path and fails there. "empty" and "blank" trim to
  // nothing and reach the hex parser with length 0.
  const Case cases[] = {
      {"0x and 127 digits", "0x" + hex.substr(1), HashError::invalid_length(128, 127)},
      {"130 digits", hex + "00", HashError::invalid_length(128, 130)},
      {"case flipped bech32m", case_flip, HashError::invalid_hex()},
      {"other hrp goes to hex", other_hrp, HashError::invalid_length(128, other_hrp.size())},
      {"bech32 checksum", bech32_classic, HashError::invalid_hex()},
      {"32-byte payload", short_payload, HashError::invalid_length(64, 32)},
      {"no data characters", no_data, HashError::invalid_length(64, 0)},
      {"65-byte payload", payload65, HashError::invalid_length(64, 65)},
      {"102 data characters", not_padded, HashError::invalid_hex()},
      {"longer hrp", longer_hrp, HashError::invalid_hex()},
      {"veko1 prefix then hex", "veko1" + hex.substr(5), HashError::invalid_hex()},
      {"over 160 characters", too_long, HashError::invalid_hex()},
      {"empty", "", HashError::invalid_length(128, 0)},
      {"blank", "   ", HashError::invalid_length(128, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_address(c.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want) << got.error().message();
  }
  (void)leftover;
}

TEST(Bech32mDecode, LeftoverBitsMustBeZero) {
  Hash512 h = sample();
  std::string ok = encode_bech32("veko", h.bytes, kM);
  // Re-encode with the last data value's low (padding) bits set, checksum recomputed.
  static constexpr std::string_view kAlpha = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  // Takes the 103 data characters, leaving out "veko1" and the checksum.
  std::string body = ok.substr(5, 103);
  auto idx = kAlpha.find(body.back());
  // Setting bit 0 of the last value sets one of its 3 padding bits.
  body.back() = kAlpha[idx | 1];
  // Decode the 5-bit values back to bytes without the check, then re-encode through values.
  std::vector<std::uint8_t> values;
  for (char c : body) values.push_back(static_cast<std::uint8_t>(kAlpha.find(c)));
  // Build checksum over these values.
  std::vector<std::uint8_t> ex{3, 3, 3, 3, 0, 'v' & 31, 'e' & 31, 'k' & 31, 'o' & 31};
  ex.insert(ex.end(), values.begin(), values.end());
  for (int i = 0; i < 6; ++i) ex.push_back(0);
  const std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (auto x : ex) {
    std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ x;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  chk ^= kM;
  std::string bad = "veko1" + body;
  for (int i = 0; i < 6; ++i) bad += kAlpha[(chk >> (5 * (5 - i))) & 31];
  // The checksum is valid, so only the leftover-bits rule can reject this string.
  EXPECT_FALSE(bech32m_decode(bad).has_value());
  EXPECT_EQ(parse_address(bad).error(), HashError::invalid_hex());
  EXPECT_TRUE(bech32m_decode(ok).has_value());
}

TEST(Bech32mDecode, StructuralFaults) {
  // Cases in order: too few characters after the separator, an empty hrp, no separator, a
  // character outside the alphabet, and a non-ASCII byte.
  for (std::string_view bad : {"veko1qqq", "1qqqqqqqq", "vekoqqqqqqqq", "veko1qqqqqb", "ve\xC3\xA9ko1qqqqqqqq"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(bech32m_decode(bad).has_value());
  }
  auto d = bech32m_decode(encode_bech32("abc", Bytes{1, 2, 3}, kM));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->hrp, "abc");
  EXPECT_EQ(d->payload, (Bytes{1, 2, 3}));
}

// The published BIP-350 test vectors: valid bech32m strings whose data regroups into whole bytes,
// valid checksums whose data leaves non-zero bits (the checksum alone is tested), and invalid strings.
TEST(Bech32mDecode, PublishedVectors) {
  struct Valid {
    std::string_view text, hrp, payload_hex;
  };
  const Valid valid[] = {
      {"A1LQFN3A", "a", ""},
      {"a1lqfn3a", "a", ""},
      {"an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11sg7hg6",
       "an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber1", ""},
      {"abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx", "abcdef", "ffbbcdeb38bdab49ca307b9ac5a928398a418820"},
      {"split1checkupstagehandshakeupstreamerranterredcaperredlc445v", "split",
       "c5f38b70305f519bf66d85fb6cf03058f3dde463ecd7918f2dc743918f2d"},
      {"?1v759aa", "?", ""},
  };
  for (const auto& v : valid) {
    SCOPED_TRACE(v.text);
    auto d = bech32m_decode(v.text);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->hrp, v.hrp);
    EXPECT_EQ(hex_encode(d->payload), v.payload_hex);
  }

  // 82 data values of 31: the checksum holds, but 2 set bits are left over after the bytes.
  const std::string ones = "11llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllludsr8";
  std::vector<std::uint8_t> values;
  for (char c : ones.substr(2)) {
    values.push_back(static_cast<std::uint8_t>(std::string_view("qpzry9x8gf2tvdw0s3jn54khce6mua7l").find(c)));
  }
  // Checks the checksum directly, because bech32m_decode rejects the string; 2 leftover bits pass
  // the width limit, so only the non-zero test refuses it.
  EXPECT_TRUE(bech32m_verify_checksum("1", values));
  EXPECT_FALSE(bech32m_decode(ones).has_value());

  for (std::string_view bad : {"qyrz8wqd2c9m", "1qyrz8wqd2c9m", "y1b0jsk6g", "lt1igcx5c0",
                               "in1muywd", "mm1crxm3i", "au1s5cgom", "M1VUXWEZ", "16plkw9", "1p2gdwpf",
                               "A1G7SGD8"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(bech32m_decode(bad).has_value());
  }
}

}  // namespace
}  // namespace veko
