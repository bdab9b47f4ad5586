/*
 * Trims and splits UTF-8 text on Unicode white space, counts characters, and validates or repairs
 * UTF-8. Trim and split rest on whitespace_at, which recognizes one white-space character by its
 * bytes, and whitespace_before, which reuses it backwards. Validation decodes each sequence, while
 * the lossy copy reaches the same limits through the second byte's range.
 */
#include "common/text.hpp"

#include <cstddef>
#include <cstdint>

namespace veko {
namespace {

// Length of the white-space character that starts at `pos`, or 0.
std::size_t whitespace_at(std::string_view t, std::size_t pos) {
  // pos must be below t.size(); the first byte is read unchecked.
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(t[pos + i]); };
  std::size_t left = t.size() - pos;
  std::uint8_t c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (left >= 3) {
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80) {
      std::uint8_t d = b(2);
      // These are U+2000 to U+200A, U+2028, U+2029 and U+202F.
      if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space character that ends just before `end`, or 0.
std::size_t whitespace_before(std::string_view t, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    // Cutting the view at end stops a match from running past end; a match counts only if its
    // length is exactly len, so a trailing space gives 1.
    if (whitespace_at(t.substr(0, end), end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t n = whitespace_at(text, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t n = whitespace_before(text, end);
    // Refusing a match that would begin before start keeps end at or after start.
    if (n == 0 || end - n < start) break;
    end -= n;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0, pos = 0;
  while (pos < text.size()) {
    std::size_t n = whitespace_at(text, pos);
    if (n == 0) {
      ++pos;
      continue;
    }
    // A word is pushed only when pos > start, so runs of white space yield no empty words: " a  b
    // " gives "a" and "b".
    if (pos > start) words.push_back(text.substr(start, pos - start));
    pos += n;
    start = pos;
  }
  if (pos > start) words.push_back(text.substr(start, pos - start));
  return words;
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::size_t utf8_valid_prefix(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  while (i < n) {
    std::uint8_t c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      // C0, C1, F5 to FF and stray continuation bytes end the prefix here.
      return i;
    }
    if (n - i < len) return i;
    for (std::size_t k = 1; k < len; ++k) {
      std::uint8_t d = byte(i + k);
      if ((d & 0xC0) != 0x80) return i;
      cp = cp << 6 | (d & 0x3F);
    }
    // Overlong three- and four-byte forms and values above U+10FFFF are refused; two-byte
    // overlongs are already excluded by the C2 lower bound.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return i;
    if (cp >= 0xD800 && cp <= 0xDFFF) return i;
    i += len;
  }
  return n;
}

bool is_valid_utf8(std::string_view text) { return utf8_valid_prefix(text) == text.size(); }

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Sequence length and the range of the second byte, which alone excludes overlongs,
    // surrogates and values above U+10FFFF; later bytes are plain continuation bytes.
    std::size_t len = 0;
    // For ED the second byte must be at most 9F, so the surrogate ED A0 80 fails there.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t good = 1;  // bytes of the sequence seen to be well-formed so far
    // len stays 0 for a byte that cannot start a sequence, so that byte alone becomes one
    // replacement.
    while (len != 0 && good < len && i + good < n) {
      const std::uint8_t d = byte(i + good);
      const bool ok = good == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (len != 0 && good == len) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    // Advancing by good rather than len lets the byte that broke a sequence start the next one: E2
    // 82 41 gives one U+FFFD and then 'A'.
    i += good;
  }
  return out;
}

}  // namespace veko
