#pragma once
// The daemon's console: one line at a time on standard output, flushed at once, so that an operator
// (or a supervisor) reading the log sees each step when it happens. Internal to daemon/.

#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "node/cluster/daemon/daemon.hpp"

namespace veko::daemon_detail {

template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(format, std::forward<Args>(args)...);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The last lines of a run: the notice of Ctrl+C when it was one, then the closing line.
inline void print_stop(bool interrupted) {
  if (interrupted) say("\n{}", kInterruptNotice);
  say("{}", kClosingLine);
}

}  // namespace veko::daemon_detail
