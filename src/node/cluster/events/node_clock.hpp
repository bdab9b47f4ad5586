#pragma once
// The clocks the event handler and the pacemaker read, as one value so that tests can run them on
// a fake clock: wall-clock seconds for consensus operations (block timestamps, mempool arrival), a
// monotonic instant for pacing requests, the pacemaker's sleep between ticks and its short waits
// within one. The daemon uses `NodeClock::system()`.

#include <chrono>
#include <cstdint>
#include <functional>

#include "common/async/wait_node.hpp"

namespace veko {

struct NodeClock {
  // Whole seconds since the Unix epoch; 0 when the clock reads earlier.
  std::function<std::uint64_t()> unix_seconds;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // Suspends the caller for the given number of seconds.
  std::function<Task<void>(std::uint64_t)> sleep_secs;
  // Suspends the caller for a short while inside a tick (the pacemaker's wait for a certificate).
  // Left empty, such waits are not made.
  std::function<Task<void>(std::chrono::milliseconds)> pause;

  static NodeClock system();
};

// The system clock's reading as whole Unix seconds (0 before the epoch).
std::uint64_t system_unix_seconds();

}  // namespace veko
