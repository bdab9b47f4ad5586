#pragma once
// Console conventions shared by the command handlers, and the writer of the node's console lines,
// which every part of the daemon uses.

#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace veko {

// A console line of the node: the text and its line break in one write, flushed at once, so that
// lines from the event loop, the worker, admission and the serving tasks never interleave and
// appear in the order they happen. Lines a peer's input causes go through the event handler's
// limiter (events/peer_lines.hpp).
template <typename... Args>
void line_out(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stdout, "{}\n", fmt::format(format, std::forward<Args>(args)...));
  std::fflush(stdout);
}
template <typename... Args>
void line_err(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stderr, "{}\n", fmt::format(format, std::forward<Args>(args)...));
  std::fflush(stderr);
}

// The rule under titles and between sections: 80 hyphen-minus characters.
inline constexpr std::string_view kRule =
    "--------------------------------------------------------------------------------";
static_assert(kRule.size() == 80);

}  // namespace veko
