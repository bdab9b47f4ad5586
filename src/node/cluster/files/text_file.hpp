#pragma once
// What the node's own text files (configuration, committee) share: whole-file UTF-8 reads, the line
// discipline, and the plain in-place write. Errors are the operating system's own wording, which
// the callers insert into their Spanish sentences.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace veko {

// Drops every U+FEFF (byte-order mark) at the start of the text.
std::string_view skip_byte_order_marks(std::string_view text);

// The whole file as text; the error is the system's text, or "stream did not contain valid UTF-8".
[[nodiscard]] std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `text` to it. Not atomic: a reader can see a partial file,
// which is why only files the operator can rewrite by hand go through here (never a key).
[[nodiscard]] std::expected<void, std::string> write_file_in_place(const std::filesystem::path& path, std::string_view text);

// Calls fn(line) for every line that carries content: lines split at "\n", trimmed of Unicode white
// space (so a "\r" before the "\n" goes too), then stripped of leading U+FEFF; empty lines and lines
// that begin with "#" or "//" are skipped. Leading byte-order marks of the file go first.
template <typename F>
void for_each_content_line(std::string_view text, F&& fn) {
  text = skip_byte_order_marks(text);
  while (true) {
    const std::size_t nl = text.find('\n');
    std::string_view line = skip_byte_order_marks(trim_unicode_whitespace(text.substr(0, nl)));
    if (!line.empty() && !line.starts_with('#') && !line.starts_with("//")) fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace veko
