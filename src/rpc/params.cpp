/*
 * Reads method parameters from their texts: hex byte strings, block heights in decimal or prefixed
 * hex, a boolean flag and a count. The hex and height readers first trim Unicode white space and
 * share has_hex_prefix. read_digits checks every character itself before calling std::from_chars,
 * so it can tell an overflow apart from a bad digit. Failures are returned as Spanish detail
 * texts.
 */
#include "rpc/params.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/int_parse.hpp"
#include "common/text.hpp"

namespace veko {
namespace {

// The detail of a height past 64 bits: "number too large to fit in target type".
std::string overflow_text() { return IntParseError(IntParseError::Kind::kTooLarge).message(); }

bool has_hex_prefix(std::string_view text) {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Digits of the given base only, at least one. Overflow is reported apart from a bad character.
enum class DigitsOutcome { kOk, kInvalid, kOverflow };
// Checking each character first means a sign, a blank or a letter outside the base (such as 'a' in
// base 10) is kInvalid before from_chars runs. A long run of valid digits can then fail only by
// overflow.
DigitsOutcome read_digits(std::string_view text, int base, std::uint64_t& out) {
  if (text.empty()) return DigitsOutcome::kInvalid;
  for (char c : text) {
    const int v = hex_digit_value(c);
    if (v < 0 || v >= base) return DigitsOutcome::kInvalid;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  // Only all-digit runs reach from_chars, so out_of_range means the value is past 64 bits, as with
  // "18446744073709551616".
  if (ec == std::errc::result_out_of_range) return DigitsOutcome::kOverflow;
  if (ec != std::errc() || end != text.data() + text.size()) return DigitsOutcome::kInvalid;
  return DigitsOutcome::kOk;
}

}  // namespace

std::optional<std::string_view> param_at(RpcParams params, std::size_t index) {
  if (index >= params.size()) return std::nullopt;
  return std::string_view(params[index]);
}

std::expected<Bytes, std::string> decode_hex_param(std::string_view text) {
  text = trim_unicode_whitespace(text);
  if (has_hex_prefix(text)) text.remove_prefix(2);
  // The limit is checked before the digits, so an over-long text of bad characters reports its
  // length, not a bad digit.
  if (text.size() > kMaxHexParamChars) {
    return std::unexpected(std::string("Longitud hexadecimal excede el límite máximo permitido (2 MB)"));
  }
  for (char c : text) {
    if (hex_digit_value(c) < 0) return std::unexpected(std::string("Carácter hexadecimal inválido"));
  }
  // Parity is checked last, so "abz" reports its bad digit rather than its odd length.
  if (text.size() % 2 != 0) return std::unexpected(std::string("Longitud impar"));
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The even character gives the high nibble and the odd one the low nibble: "0f" becomes 0x0F.
    out[i] = static_cast<std::uint8_t>(hex_digit_value(text[2 * i]) << 4 | hex_digit_value(text[2 * i + 1]));
  }
  return out;
}

std::expected<std::uint64_t, std::string> parse_height_param(std::string_view text) {
  text = trim_unicode_whitespace(text);
  std::uint64_t value = 0;
  // Only one prefix is dropped. "0x" alone leaves an empty run, which read_digits reports as
  // invalid.
  if (has_hex_prefix(text)) {
    switch (read_digits(text.substr(2), 16, value)) {
      case DigitsOutcome::kOk:
        return value;
      case DigitsOutcome::kInvalid:
        return std::unexpected(std::string("Altura hex inválida"));
      case DigitsOutcome::kOverflow:
        return std::unexpected(fmt::format("Altura hex inválida: {}", overflow_text()));
    }
  }
  // Without a prefix, the whole trimmed text must be decimal digits, so "+5", "1 2" and "2a" are
  // all invalid.
  switch (read_digits(text, 10, value)) {
    case DigitsOutcome::kOk:
      return value;
    case DigitsOutcome::kInvalid:
      return std::unexpected(std::string("Altura decimal inválida"));
    case DigitsOutcome::kOverflow:
      break;
  }
  return std::unexpected(fmt::format("Altura decimal inválida: {}", overflow_text()));
}

// Exact comparison, with no trimming or case folding.
bool parse_include_txs_flag(std::string_view text) { return text == "1" || text == "true"; }

// parse_unsigned's rules decide what counts; the tests show it takes a leading '+' and refuses
// blanks.
std::optional<std::uint64_t> parse_count_param(std::string_view text) {
  auto value = parse_unsigned(text);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace veko
