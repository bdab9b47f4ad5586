#pragma once
// Text helpers that never assume valid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veko {

// Removes leading and trailing characters of the Unicode White_Space property (ASCII tab to
// carriage return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Works on bytes: invalid UTF-8 is left in place, never stripped.
std::string_view trim_unicode_whitespace(std::string_view text);

// The runs of `text` between white-space characters (those trim_unicode_whitespace removes); no
// empty runs.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// Number of characters of well-formed UTF-8 (bytes that do not continue a sequence).
std::size_t utf8_char_count(std::string_view text);

// True when the text is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Length in bytes of the longest well-formed prefix: where the first invalid sequence starts, or the
// whole length when there is none.
std::size_t utf8_valid_prefix(std::string_view text);

// Bytes from outside read as text: every ill-formed sequence becomes U+FFFD, one replacement per
// maximal subpart (the longest start of a well-formed sequence, or else one byte), so the result
// is well-formed UTF-8 and well-formed input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace veko
