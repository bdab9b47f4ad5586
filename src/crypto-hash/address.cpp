/*
 * Parses address text into a Hash512. parse_address trims the text, sends anything that starts
 * with "veko1" in either case to the bech32m path, and otherwise strips an optional 0x/0X and
 * reads hexadecimal. bech32m_decode checks length, ASCII, single case, separator and alphabet. It
 * verifies the checksum with the polymod steps, then regroups the 5-bit values into bytes.
 * decode_bech32m_address then requires the "veko" part and a payload of Hash512::kSize bytes.
 */
#include "crypto-hash/address.hpp"

#include <array>

#include "common/text.hpp"

namespace veko {
namespace {

// Character i of this string encodes the 5-bit value i.
constexpr std::string_view kAlphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::uint32_t kBech32mConst = 0x2bc830a3;
constexpr std::array<std::uint32_t, 5> kGenerator = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};

// One checksum step: shifts the 5-bit value in and folds the five bits pushed out above bit 24
// back in through the generator words.
std::uint32_t polymod_step(std::uint32_t chk, std::uint8_t v) {
  std::uint32_t b = chk >> 25;
  chk = ((chk & 0x1ffffff) << 5) ^ v;
  for (int i = 0; i < 5; ++i)
    if ((b >> i) & 1) chk ^= kGenerator[i];
  return chk;
}

// Maps an ASCII code to its value, or -1 for characters outside the alphabet. 128 entries suffice
// because non-ASCII bytes are rejected before lookup.
constexpr std::array<std::int8_t, 128> make_reverse() {
  std::array<std::int8_t, 128> r{};
  for (auto& x : r) x = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) r[static_cast<std::size_t>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return r;
}
constexpr auto kReverse = make_reverse();

// Lowers only ASCII letters and leaves every other byte unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool bech32m_verify_checksum(std::string_view hrp, std::span<const std::uint8_t> values) {
  std::uint32_t chk = 1;
  // The hrp is fed as each character's top three bits, then a zero, then each character's low five
  // bits.
  for (char c : hrp) chk = polymod_step(chk, static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) >> 5));
  chk = polymod_step(chk, 0);
  for (char c : hrp) chk = polymod_step(chk, static_cast<std::uint8_t>(c & 0x1f));
  for (std::uint8_t v : values) chk = polymod_step(chk, v);
  return chk == kBech32mConst;
}

std::expected<Bech32mDecoded, HashError> bech32m_decode(std::string_view text) {
  const auto fail = [] { return std::unexpected(HashError::invalid_hex()); };
  text = trim_unicode_whitespace(text);
  // The minimum of 8 is a 1-character hrp, the separator and 6 checksum characters.
  if (text.size() < 8 || text.size() > 160) return fail();
  bool lower = false, upper = false;
  for (char c : text) {
    auto u = static_cast<std::uint8_t>(c);
    if (u >= 0x80) return fail();
    lower |= (c >= 'a' && c <= 'z');
    upper |= (c >= 'A' && c <= 'Z');
  }
  // Mixed case is refused; a single-case text is lowered before the alphabet lookup.
  if (lower && upper) return fail();
  std::string s(text);
  for (char& c : s) c = ascii_lower(c);
  // rfind takes the last '1', so the hrp may itself contain '1', as in "veko1x".
  std::size_t sep = s.rfind('1');
  if (sep == std::string::npos || sep == 0 || s.size() - sep - 1 < 6) return fail();
  std::string hrp = s.substr(0, sep);
  std::vector<std::uint8_t> values;
  values.reserve(s.size() - sep - 1);
  for (std::size_t i = sep + 1; i < s.size(); ++i) {
    std::int8_t v = kReverse[static_cast<std::uint8_t>(s[i])];
    if (v < 0) return fail();
    values.push_back(static_cast<std::uint8_t>(v));
  }
  if (!bech32m_verify_checksum(hrp, values)) return fail();
  // Drops the six checksum values before regrouping.
  values.resize(values.size() - 6);
  Bytes payload;
  payload.reserve(values.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t v : values) {
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      payload.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // At most 4 padding bits may remain, and all must be zero. For example, 103 values (515 bits)
  // give 64 bytes with 3 zero bits left over.
  if (bits > 4 || acc != 0) return fail();
  return Bech32mDecoded{std::move(hrp), std::move(payload)};
}

std::expected<Hash512, HashError> decode_bech32m_address(std::string_view text) {
  auto d = bech32m_decode(text);
  // Every decode fault, whatever its cause, is reported as InvalidHex.
  if (!d) return std::unexpected(HashError::invalid_hex());
  if (d->hrp != "veko") return std::unexpected(HashError::invalid_hex());
  if (d->payload.size() != Hash512::kSize) {
    return std::unexpected(HashError::invalid_length(Hash512::kSize, d->payload.size()));
  }
  return Hash512::from_slice(d->payload);
}

std::expected<Hash512, HashError> parse_address(std::string_view text) {
  text = trim_unicode_whitespace(text);
  if (text.size() >= 5) {
    bool prefix = true;
    constexpr std::string_view kPrefix = "veko1";
    // The prefix is compared case-insensitively, matching the upper-case bech32m form.
    for (std::size_t i = 0; i < 5; ++i) prefix &= ascii_lower(text[i]) == kPrefix[i];
    if (prefix) return decode_bech32m_address(text);
  }
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  return Hash512::from_hex(text);
}

}  // namespace veko
