#pragma once
// Console prompts of the interactive commands: the prompt without a line end, then one line of
// standard input, trimmed of Unicode white space.

#include <string_view>

#include "common/secure.hpp"

namespace veko {

// A failed read is not an error: whatever was read (possibly nothing) is the answer. A line that is
// not UTF-8 text is answered as empty.
SecureString prompt_line(std::string_view prompt);

// prompt_line for passwords: when standard input is a terminal its echo is off while the line is
// typed, so the password never appears on screen. The terminal's settings come back on every way
// out, a signal that ends the process at the prompt (Ctrl+C) included.
SecureString prompt_password(std::string_view prompt);

}  // namespace veko
