#include "node/cluster/events/node_clock.hpp"

#include "common/async/deadline.hpp"

namespace veko {

std::uint64_t system_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

NodeClock NodeClock::system() {
  NodeClock clock;
  clock.unix_seconds = system_unix_seconds;
  clock.monotonic = [] { return std::chrono::steady_clock::now(); };
  clock.sleep_secs = [](std::uint64_t secs) -> Task<void> {
    // A tick longer than the steady clock can represent is capped at a year: the pacemaker never
    // asks for anything near that, and the cap keeps the timer arithmetic in range.
    constexpr std::uint64_t kMaxSleep = 365ULL * 24 * 3600;
    co_await sleep_for(std::chrono::seconds(secs > kMaxSleep ? kMaxSleep : secs));
  };
  clock.pause = [](std::chrono::milliseconds d) -> Task<void> { co_await sleep_for(d); };
  return clock;
}

}  // namespace veko
